#pragma once

#include <webkit2/webkit2.h>

#include "app/host/app_context.h"

namespace tarnwick_host {

// Keeps the view on the program's own pages: a navigation anywhere else (script, link, form,
// dropped URL or file, redirect), an address under the app scheme that is none of its pages
// included, and every new window are refused, and the page stays as it was.
void keep_on_own_pages(WebKitWebView* view, const AppContext& context);

}  // namespace tarnwick_host
