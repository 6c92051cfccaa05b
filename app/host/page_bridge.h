#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "app/host/app_context.h"
#include "app/host/bridge_protocol.h"
#include "app/host/window_host.h"
#include "app/shell/app_state.h"

namespace tarnwick_host {

// The native side of the page bridge: takes the pages' messages, hands commands to the dispatcher
// off the main loop in call order, carries out the two granted operations (listen, exit) and
// refuses everything else.
class PageBridge {
 public:
  using ExitService = std::function<void(int status)>;

  PageBridge(tarnwick_app::AppState& state, WindowHost& host, ExitService exit);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Puts the bridge script and the message handler into the view's content manager; only the
  // bridge script of the top frame, on one of the context's pages, is answered.
  void install(WebKitUserContentManager* manager, const AppContext& context);
  // The one view whose pages are answered; events go to it.
  void attach(WebKitWebView* view);
  // Hands an event to the page's listeners, when the page listens to it (main loop only).
  void deliver_event(const std::string& event, const std::string& payload_json);

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void take(WebKitJavascriptResult* result);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  tarnwick_app::Responder responder_for(CallAddress to);
  void answer(const CallAddress& to, std::uint64_t document, const tarnwick_app::Reply& reply);
  void handle(PageRequest request, tarnwick_app::Responder respond);

  const AppContext* context_ = nullptr;
  tarnwick_app::AppState& state_;
  WindowHost& host_;
  ExitService exit_;
  WebKitWebView* view_ = nullptr;
  // Drawn once at install; sent with every message of the top frame's bridge script.
  std::string key_;
  std::set<std::string> listened_;
  // Counts the documents the view has committed; main loop only.
  std::uint64_t document_ = 0;
};

}  // namespace tarnwick_host
