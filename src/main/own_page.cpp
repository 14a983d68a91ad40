#include "own_page.hpp"

#include "platform/url.hpp"
#include "setup.hpp"
#include "startup.hpp"

namespace pelto::app {

bool is_own_panel_page(const shell::Window& window) {
  auto start = Url::parse(start_address_builtin());
  if (!start) return false;
  auto address = window.webview().url();
  if (!address) return false;
  auto current = Url::parse(*address);
  if (!current) return false;
  if (current->scheme() != "https") return false;
  if (current->host() != start->host()) return false;
  return window.label() == kMainLabel;
}

Status gate_show(shell::Window& window) {
  if (!is_own_panel_page(window)) return fail("gate: not the application's own page");
  return window.show();
}

Status app_ready(const shell::Window& window) {
  if (!is_own_panel_page(window)) return fail("ready: not the application's own page");
  return {};
}

}  // namespace pelto::app
