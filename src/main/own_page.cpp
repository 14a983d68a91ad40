/*
 * Lets a command through only when the document that sent it and its window both pass one shared
 * test; a refused call fails before the window is touched.
 */
#include "own_page.hpp"

#include "platform/url.hpp"
#include "setup.hpp"
#include "startup.hpp"

namespace pelto::app {

bool is_own_panel_page(const shell::Window& window, std::string_view page_url) {
  // The built-in address serves as reference even when argument 1 gave the start address, as
  // choose_start_address admits only the same host.
  auto start = Url::parse(start_address_builtin());
  if (!start) return false;
  auto current = Url::parse(page_url);
  if (!current) return false;
  if (current->scheme() != "https") return false;
  if (current->host() != start->host()) return false;
  return window.label() == kMainLabel;
}

bool is_own_panel_page(const CallingWindow& caller) {
  return is_own_panel_page(caller.window, caller.page_url);
}

Status gate_show(const CallingWindow& caller) {
  if (!is_own_panel_page(caller)) return fail("gate: not the application's own page");
  return caller.window.show();
}

Status app_ready(const CallingWindow& caller) {
  if (!is_own_panel_page(caller)) return fail("ready: not the application's own page");
  return {};
}

}  // namespace pelto::app
