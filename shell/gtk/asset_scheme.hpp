#pragma once
// The shell's built-in assets, served to its own webviews under kAssetScheme.
#include <webkit2/webkit2.h>

#include "shell/context.hpp"

namespace pelto::shell::gtk {

// Registers the scheme with the web context: secure, CORS-enabled and local, so
// that a remote page can neither load nor open the shell's own pages. The
// context's assets are read when a request comes: it must outlive web_context.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace pelto::shell::gtk
