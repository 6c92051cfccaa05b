#include "app/host/page_scheme.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/host/page_set.h"

namespace tarnwick_host {

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void release_buffer(gpointer buffer) { delete static_cast<std::vector<std::uint8_t>*>(buffer); }

std::string content_type_header(const std::string& mime_type) {
  const bool text = mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "image/svg+xml";
  return text ? mime_type + "; charset=utf-8" : mime_type;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = serve_page(*context->pages, path ? path : "");
  if (!page) return finish_not_found(request, page.error());

  const gsize size = page->bytes.size();
  auto* owned = new std::vector<std::uint8_t>(std::move(page->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, release_buffer, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type_header(page->mime_type).c_str());
  if (!page->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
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
