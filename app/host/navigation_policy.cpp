#include "app/host/navigation_policy.h"

#include "app/shell/contained.h"

namespace tarnwick_host {

namespace {

bool leads_to_own_page(WebKitPolicyDecision* decision, const AppContext& context) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri && context.is_own_page(uri);
}

// Responses are left to the view: only a navigation let through here has one.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  bool refuse = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    refuse = true;
    tarnwick_app::run_contained("a navigation was refused", [&] { refuse = !leads_to_own_page(decision, context); });
  }
  if (!refuse) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A window that a page opens (window.open, a link to a new window) is never made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void keep_on_own_pages(WebKitWebView* view, const AppContext& context) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<AppContext*>(&context));
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace tarnwick_host
