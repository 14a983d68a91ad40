#pragma once
// Start-up: the mode decision, the environment defaults, the start address and
// the title, and the program's main.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelto/build_config.hpp"
#include "platform/result.hpp"

namespace pelto::app {

// The built-in panel address.
std::string_view start_address_builtin();

inline constexpr std::string_view kSigninStateFlag = "--pelto-signin-state";
inline constexpr std::string_view kSignoutFlag = "--pelto-signout";

enum class Mode { Normal, SigninState, Signout };

// Every argument is tested, argument 0 included; the state flag wins.
Mode decide_mode(const std::vector<std::string>& args);

// Sets each WEBKIT default to "1" only where the variable is absent.
Status apply_environment_defaults();

// Argument 1 byte for byte when it is an https address on the built-in start
// address's host, else the built-in start address.
std::string choose_start_address(const std::vector<std::string>& args);

inline constexpr std::string_view kPersianTitle = "رلهٔ موجِ کهربا";
inline constexpr std::string_view kEnglishTitle = "Amber Tide Relay";
std::string app_title_for_ui_language();

// With PELTO_SHELL_TRACE_STARTUP set, writes "[pelto-startup] STEP NANOSECONDS" to
// standard error: the monotonic clock, which a benchmark that starts the program
// shares, so that it can place each step of the start on its own time line.
void trace_startup_step(std::string_view step);

// The whole program: returns a command-line mode's exit code, or a failure to
// start; on a normal start the process ends with the loop's exit code.
int run_main(const std::vector<std::string>& args);

}  // namespace pelto::app
