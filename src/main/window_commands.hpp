#pragma once
// The window commands: changing the calling window, opening a further window of
// the shell, and starting a second instance of the program, each only for
// addresses on the host of the built-in start address.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kDefaultWindowLabel = "pelto-game";
inline constexpr std::string_view kDefaultWindowTitle = "پلتو";
inline constexpr std::size_t kMaxLabelLength = 48;

// The error texts of one command's address check.
struct AddressCheckTexts {
  std::string_view no_panel_address;
  std::string_view bad_address;
  std::string_view foreign_host;
};

// url parsed, when it is https on the built-in start address's host (any port,
// path, query or fragment).
Result<Url> check_panel_address(std::string_view url, const AddressCheckTexts& texts);

// The label's ASCII letters, digits, "_" and "-", at most 48 of them; the
// default label when nothing is left.
std::string filter_window_label(const std::optional<std::string>& label);

// pelto_window_ctl: one of "size", "close", "front", "framed", "frameless",
// "maximize", "fullscreen" on the calling window.
Status window_ctl(shell::Window& window, std::string_view op, std::optional<double> width,
                  std::optional<double> height);

// The initialisation script of a further window: the panel address, then the
// page script.
std::string further_window_init_script(const Url& panel_address);

// pelto_open_window: brings the window of that label forward, or opens it.
Status open_window(shell::AppHandle& app, std::string_view url, std::optional<double> width,
                   std::optional<double> height, const std::optional<std::string>& label,
                   const std::optional<std::string>& title);

// pelto_open_app_window: starts executable() again with the address as its one
// argument. The default finds this program's own executable.
using ExecutableFinder = std::function<Result<std::string>()>;
Status open_app_window(std::string_view url, const ExecutableFinder& executable);
Status open_app_window(std::string_view url);

}  // namespace pelto::app
