#pragma once
// The custom URI scheme that serves the embedded web UI from memory.

#include <webkit2/webkit2.h>

namespace quorbel::shell {

// Registers the scheme on the context, marked secure (so the page has local storage and
// module scripts) and CORS-enabled (so module scripts with `crossorigin` and fetch load).
// Every response carries the content-security policy; a path outside the table, or a
// host other than ours, is answered 404.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace quorbel::shell
