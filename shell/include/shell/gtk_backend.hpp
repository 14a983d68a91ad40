#pragma once
#include <memory>

#include "shell/backend.hpp"

namespace pelto::shell {

// The GTK 3 + WebKitGTK backend; the program name and window class take the
// configuration's identifier. All windows share one web context whose website
// data (cookies included) persists under $XDG_DATA_HOME/<identifier> and
// $XDG_CACHE_HOME/<identifier>; built-in assets are served under kAssetScheme.
// Setting PELTO_SHELL_TRACE_LOADS writes each failed load's engine error to the
// error stream.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace pelto::shell
