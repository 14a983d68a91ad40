#pragma once
// The application's own page: the panel page shown in the window "main".
#include "shell/app.hpp"

namespace pelto::app {

// True when the window is labelled "main" and shows an https page on the host
// of the built-in start address (any port, any path).
bool is_own_panel_page(const shell::Window& window);

// pelto_gate_open / pelto_gate_show: show the calling window.
Status gate_show(shell::Window& window);
// pelto_app_ready
Status app_ready(const shell::Window& window);

}  // namespace pelto::app
