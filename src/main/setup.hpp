#pragma once
// The setup step and the main window.
#include <string>
#include <string_view>

#include "debug_quote.hpp"
#include "shell/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kMainLabel = "main";

// The page the main window opens for first_address: the parsed URL when it begins
// with "http", else the built-in page. A text that begins with "http" but does not
// parse is an error ("invalid start address ...").
Result<shell::PageAddress> main_page_address(std::string_view first_address);

// The main window's initialisation script: the globals, then the page script.
std::string main_init_script(std::string_view start_address, std::string_view boot_language);

// "fa", "en", "ar" or empty, from the installer's registry value.
std::string probe_installer_language(const shell::Context& config);
// The primary language of a `reg query` output; no value when it has no number.
std::optional<std::string> installer_language_from_reg_output(std::string_view output);

shell::WindowOptions main_window_options(std::string title, shell::PageAddress address,
                                         std::string init_script);

Status setup_app(shell::AppHandle app, std::string title, const std::string& start_address);

void on_main_window_event(const shell::Window& main, const std::string& start_address,
                          const shell::WindowEvent& event);

}  // namespace pelto::app
