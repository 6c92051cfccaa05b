#include "app/host/page_bridge.h"

#include <string_view>
#include <utility>

#include "app/host/bridge_protocol.h"
#include "app/host/bridge_script.h"
#include "app/host/main_loop.h"
#include "app/shell/contained.h"
#include "app/shell/dispatch.h"
#include "core/errors.h"
#include "core/hexutil.h"
#include "core/launch.h"

namespace tarnwick_host {

namespace {

using tarnwick_app::Reply;

std::string text_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string text_at(JSCValue* array, guint index) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, index);
  std::string out = text_of(item);
  g_object_unref(item);
  return out;
}

// The bridge script posts [key, text]; anything else posted on the channel has no key.
struct PostedMessage {
  std::string key;
  std::string text;
};

// Read while the signal runs: nothing of the script engine is kept past it.
PostedMessage posted_message(WebKitJavascriptResult* result) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(message)) return PostedMessage{{}, text_of(message)};
  return PostedMessage{text_at(message, 0), text_at(message, 1)};
}

// The key only the top frame's bridge script holds; empty, and so matching no message, when no
// random bytes could be had.
std::string fresh_key() {
  auto bytes = tarnwick_core::launch::random_bytes(16);
  return bytes ? tarnwick_core::hexutil::hex_encode(*bytes) : std::string();
}

}  // namespace

PageBridge::PageBridge(tarnwick_app::AppState& state, WindowHost& host, ExitService exit)
    : state_(state), host_(host), exit_(std::move(exit)) {}

void PageBridge::install(WebKitUserContentManager* manager, const AppContext& context) {
  context_ = &context;
  key_ = fresh_key();
  const std::string script = bridge_script(key_);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  const std::string name(message_handler_name);
  webkit_user_content_manager_register_script_message_handler(manager, name.c_str());
  const std::string signal = "script-message-received::" + name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

// A new document starts without listeners, and answers to the one before it are dropped.
void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* bridge = static_cast<PageBridge*>(self);
  bridge->listened_.clear();
  ++bridge->document_;
}

// A throw must not cross the toolkit's C frames: a message that meets one is dropped, told on stderr.
void PageBridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  tarnwick_app::run_contained("a page message was dropped", [&] { static_cast<PageBridge*>(self)->take(result); });
}

void PageBridge::take(WebKitJavascriptResult* result) {
  const PostedMessage posted = posted_message(result);
  PageMessage message = read_page_message(posted.text);
  // Without an address there is nowhere to answer, so nothing is done for it.
  if (!message.from) return;
  auto respond = responder_for(std::move(*message.from));
  // The channel is open to every frame; only the top frame's bridge script holds the key.
  const bool from_bridge = !key_.empty() && posted.key == key_;
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!from_bridge || !uri || !context_ || !context_->is_own_page(uri)) {
    respond(Reply{Reply::Kind::refused, std::string(foreign_page_text)});
  } else {
    handle(std::move(message.request), std::move(respond));
  }
}

// The answer goes back as a script run in the page, from the main loop, whichever thread answers:
// no object of the script engine is held while a call waits.
tarnwick_app::Responder PageBridge::responder_for(CallAddress to) {
  return [this, to = std::move(to), document = document_](Reply reply) {
    on_main_loop([this, to, document, reply = std::move(reply)] { answer(to, document, reply); });
  };
}

void PageBridge::answer(const CallAddress& to, std::uint64_t document, const Reply& reply) {
  if (!view_ || document != document_) return;
  const std::string script = answer_delivery_script(to.page, to.call, reply_envelope(reply));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageBridge::handle(PageRequest request, tarnwick_app::Responder respond) {
  if (auto* invoke = std::get_if<InvokeRequest>(&request)) {
    // The responder is copied into the call, so that a call that cannot be queued is still answered.
    try {
      host_.run_in_call_order([this, call = std::move(*invoke), respond]() mutable {
        tarnwick_app::dispatch_command(state_, host_, call.command, call.args, std::move(respond));
      });
    } catch (...) {
      respond(Reply{Reply::Kind::refused, "internal fault: " + tarnwick_core::current_exception_text()});
    }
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
  const std::string script = event_delivery_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarnwick_host
