/*
 * Serves the app's custom URI scheme to WebKit from the compiled page set. register_page_scheme
 * installs serve as the scheme handler, with the AppContext as its data, so that context must
 * outlive every request. It also marks the scheme secure and CORS-enabled. serve looks each
 * request's path up through serve_page and answers 200 with the page, or 404 with the error
 * sentence as plain text. finish moves the bytes into a heap vector that GLib frees once the
 * response stream lets go of them.
 */
#include "app/host/page_scheme.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/host/page_set.h"

namespace tarnwick_host {

namespace {

// This is the free function paired with the heap vector made in finish. GLib calls it when the
// last reference to that GBytes goes.
void release_buffer(gpointer buffer) { delete static_cast<std::vector<std::uint8_t>*>(buffer); }

std::string content_type_header(const std::string& mime_type) {
  // Text types gain a charset: "text/html" becomes "text/html; charset=utf-8", while "image/png"
  // is sent unchanged.
  const bool text = mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "image/svg+xml";
  return text ? mime_type + "; charset=utf-8" : mime_type;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* reason, ServedPage page) {
  // The size is read before the bytes are moved out of the page.
  const gsize size = page.bytes.size();
  auto* owned = new std::vector<std::uint8_t>(std::move(page.bytes));
  // The GBytes points into the vector's storage and does not copy it. The vector stays alive until
  // release_buffer runs, so the stream never reads freed memory.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, release_buffer, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The explicit header carries the charset, while set_content_type above got the bare type.
  soup_message_headers_append(headers, "Content-Type", content_type_header(page.mime_type).c_str());
  if (!page.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These calls drop only the references taken in this function, after the response has been
  // handed to the request.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Shown as a document, should a frame or the window ever get there, so it runs under the pages' policy.
ServedPage no_page(const PageSet& set, const std::string& path, const std::string& why) {
  return ServedPage{std::vector<std::uint8_t>(why.begin(), why.end()), "text/plain",
                    content_security_policy(set, path)};
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* given = webkit_uri_scheme_request_get_path(request);
  // A null path becomes empty, which matches no page and so ends in a 404.
  const std::string path = given ? given : "";
  auto page = serve_page(*context->pages, path);
  // The body is the error sentence, for example "no page at /missing.html".
  if (!page) return finish(request, 404, "Not Found", no_page(*context->pages, path, page.error()));
  finish(request, 200, "OK", std::move(*page));
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, const AppContext& context) {
  webkit_web_context_register_uri_scheme(web_context, context.scheme.c_str(), serve, const_cast<AppContext*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, context.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context.scheme.c_str());
}

}  // namespace tarnwick_host
