#pragma once
// The application's own page: the panel page shown in the window "main".
#include "shell/app.hpp"

namespace pelto::app {

// True when the window is labelled "main" and page_url, the address of the
// document that sent the call, is an https page on the host of the built-in start
// address (any port, any path).
bool is_own_panel_page(const shell::Window& window, std::string_view page_url);

// A command's calling window, with the address of the document that sent the
// call (what the call was judged by).
struct CallingWindow {
  shell::Window& window;
  std::string_view page_url;
};
bool is_own_panel_page(const CallingWindow& caller);

// pelto_gate_open / pelto_gate_show: show the calling window.
Status gate_show(const CallingWindow& caller);
// pelto_app_ready
Status app_ready(const CallingWindow& caller);

}  // namespace pelto::app
