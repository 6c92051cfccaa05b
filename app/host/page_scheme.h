#pragma once

#include <webkit2/webkit2.h>

#include "app/host/app_context.h"

namespace tarnwick_host {

// Registers the app scheme on the web context: the compiled-in pages, HTML with its content policy.
void register_page_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace tarnwick_host
