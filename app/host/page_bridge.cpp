#include "app/host/page_bridge.h"

#include <memory>
#include <string_view>
#include <utility>

#include "app/host/bridge_protocol.h"
#include "app/host/bridge_script.h"
#include "app/host/main_loop.h"
#include "app/shell/dispatch.h"

namespace tarnwick_host {

namespace {

using tarnwick_app::Reply;

// One page call waiting for its answer; released on the main loop whichever thread drops it last.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    on_main_loop([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main loop only. The envelope goes as JSON text: objects handed over as values lose their key order.
  void answer(const Reply& reply) {
    const std::string envelope = reply_envelope(reply);
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

tarnwick_app::Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  return [pending](Reply answer) { on_main_loop([pending, answer = std::move(answer)] { pending->answer(answer); }); };
}

std::string message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  char* text = jsc_value_to_string(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

PageBridge::PageBridge(tarnwick_app::AppState& state, WindowHost& host, ExitService exit)
    : state_(state), host_(host), exit_(std::move(exit)) {}

void PageBridge::install(WebKitUserContentManager* manager, const AppContext& context) {
  context_ = &context;
  const std::string script(bridge_script);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  const std::string name(message_handler_name);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

// A new document starts without listeners.
void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageBridge*>(self)->listened_.clear();
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  auto respond = responder_for(reply, jsc_value_get_context(message));
  const char* uri = bridge->view_ ? webkit_web_view_get_uri(bridge->view_) : nullptr;
  if (!uri || !bridge->context_ || !bridge->context_->is_own_page(uri)) {
    respond(Reply{Reply::Kind::refused, std::string(foreign_page_text)});
  } else {
    bridge->handle(message_text(message), std::move(respond));
  }
  return TRUE;
}

void PageBridge::handle(const std::string& message, tarnwick_app::Responder respond) {
  PageRequest request = read_page_request(message);
  if (auto* invoke = std::get_if<InvokeRequest>(&request)) {
    host_.run_in_call_order([this, call = std::move(*invoke), respond = std::move(respond)]() mutable {
      tarnwick_app::dispatch_command(state_, host_, call.command, call.args, std::move(respond));
    });
  } else if (auto* listen = std::get_if<ListenRequest>(&request)) {
    listened_.insert(listen->event);
    respond(Reply{Reply::Kind::ok, "null"});
  } else if (auto* exit = std::get_if<ExitRequest>(&request)) {
    respond(Reply{Reply::Kind::ok, "null"});
    exit_(exit->status);
  } else {
    respond(Reply{Reply::Kind::refused, std::get<RefusedRequest>(request).text});
  }
}

void PageBridge::deliver_event(const std::string& event, const std::string& payload_json) {
  if (!view_ || !listened_.contains(event)) return;
  const std::string name_json = tarnwick_core::json::write(tarnwick_core::json::Ordered(event));
  const std::string script = event_delivery_script(name_json, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarnwick_host
