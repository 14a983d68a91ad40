#include "window_commands.hpp"

#include "platform/process.hpp"
#include "scripts/page_scripts.hpp"
#include "setup.hpp"
#include "startup.hpp"

namespace pelto::app {
namespace {

struct SizeRule {
  double width_default, width_min, width_max;
  double height_default, height_min, height_max;
};

constexpr SizeRule kCtlSize{1280, 320, 7680, 800, 240, 4320};
constexpr SizeRule kNewWindowSize{1280, 480, 7680, 800, 360, 4320};

double clamp_dimension(std::optional<double> value, double fallback, double low, double high) {
  const double v = value.value_or(fallback);
  if (!(v >= low)) return low;  // NaN too
  return v > high ? high : v;
}

shell::LogicalSize clamp_size(const SizeRule& rule, std::optional<double> width,
                              std::optional<double> height) {
  return {clamp_dimension(width, rule.width_default, rule.width_min, rule.width_max),
          clamp_dimension(height, rule.height_default, rule.height_min, rule.height_max)};
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr AddressCheckTexts kOpenWindowTexts{"pelto_open_window: no panel address",
                                             "pelto_open_window: bad address",
                                             "pelto_open_window: foreign host refused"};
constexpr AddressCheckTexts kOpenAppWindowTexts{"pelto_open_app_window: no panel address", "bad address",
                                                "foreign host refused"};

}  // namespace

Result<Url> check_panel_address(std::string_view url, const AddressCheckTexts& texts) {
  auto panel = Url::parse(start_address_builtin());
  if (!panel) return fail(std::string(texts.no_panel_address));
  auto address = Url::parse(url);
  if (!address) return fail(std::string(texts.bad_address));
  if (address->scheme() != "https" || !address->host() || !panel->host() ||
      *address->host() != *panel->host()) {
    return fail(std::string(texts.foreign_host));
  }
  return address;
}

std::string filter_window_label(const std::optional<std::string>& label) {
  if (!label) return std::string(kDefaultWindowLabel);
  std::string kept;
  for (const char c : *label) {
    if (kept.size() == kMaxLabelLength) break;
    if (is_label_char(c)) kept += c;
  }
  return kept.empty() ? std::string(kDefaultWindowLabel) : kept;
}

Status window_ctl(shell::Window& window, std::string_view op, std::optional<double> width,
                  std::optional<double> height) {
  if (op == "size") {
    // Only the size itself matters; the window may not have been full screen or
    // maximised at all.
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    if (auto sized = window.set_inner_size(clamp_size(kCtlSize, width, height)); !sized) return sized;
    (void)window.center();
    return {};
  }
  if (op == "close") return window.close();
  if (op == "front") {
    (void)window.show();
    return window.set_focus();
  }
  if (op == "framed") return window.set_decorations(true);
  if (op == "frameless") return window.set_decorations(false);
  if (op == "maximize") return window.maximize();
  if (op == "fullscreen") return window.set_fullscreen(true);
  return fail("pelto_window_ctl: unknown op");
}

std::string further_window_init_script(const Url& panel_address) {
  std::string script = "window.__PL_PANEL_URL=";
  script += debug_quote(panel_address.serialize());
  script += ";\n";
  script += scripts::app_script();
  return script;
}

Status open_window(shell::AppHandle& app, std::string_view url, std::optional<double> width,
                   std::optional<double> height, const std::optional<std::string>& label,
                   const std::optional<std::string>& title) {
  auto address = check_panel_address(url, kOpenWindowTexts);
  if (!address) return fail(address.error());
  const std::string name = filter_window_label(label);

  if (auto existing = app.window(name)) {
    // Brought forward as it is: no navigation, size or title change.
    (void)existing->show();
    (void)existing->set_focus();
    return {};
  }

  // The script carries the built-in panel address, never a command-line one,
  // so that the window's scope guard returns it to this program's own panel.
  auto panel = Url::parse(start_address_builtin());
  if (!panel) return fail(std::string(kOpenWindowTexts.no_panel_address));

  shell::WindowOptions options;
  options.label = name;
  options.title = title ? *title : std::string(kDefaultWindowTitle);
  options.address = shell::PageAddress::external(address->serialize());
  options.inner_size = clamp_size(kNewWindowSize, width, height);
  options.focus = true;
  options.init_scripts.push_back(further_window_init_script(*panel));
  auto window = app.create_window(std::move(options));
  if (!window) return fail(window.error());
  (void)window->set_focus();
  return {};
}

Status open_app_window(std::string_view url, const ExecutableFinder& executable) {
  auto address = check_panel_address(url, kOpenAppWindowTexts);
  if (!address) return fail(address.error());
  auto program = executable();
  if (!program) return fail(program.error());
  return platform::spawn_detached(*program, {address->serialize()}, platform::SpawnOptions{});
}

Status open_app_window(std::string_view url) { return open_app_window(url, platform::current_executable); }

}  // namespace pelto::app
