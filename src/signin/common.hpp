#pragma once
// What the sign-in jobs, commands, start-up hand-off, command-line modes and
// sign-out detection share: where the requests go, the context of one operation,
// the switch, the log line and the last sign-out that this process acted on.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared_signin/context.hpp"

namespace pelto::signin {

// The platform's sign-in API: the build's API base and the system's trusted
// authorities.
struct ApiTarget {
  std::string base;
  std::string ca_bundle;  // empty: the system's
};
ApiTarget api_target();
// Points every later operation at another API. Only tests call this, to reach a
// local server with a certificate of their own.
void set_api_target(ApiTarget target);

// A fresh context of one operation: the credential identity, the directory, a
// client of the API target and a lock wait of 3 seconds.
SigninContext operation_context(const std::filesystem::path& dir);

// False only when PELTO_SHARED_SIGNIN, trimmed of Unicode white space, is exactly
// "0". Read anew at every call; any thread.
bool shared_signin_enabled();

// "[pelto-signin] ", text and a line feed on the standard error stream, in one
// write. The texts are fixed phrases and answer codes: never a token or ticket.
void log_line(std::string_view text);

// The last sign-out marker that this process has acted on; 0 at start. Written by
// exchange only, read by the sign-out check.
inline std::atomic<std::int64_t> LAST_SIGNED_OUT_SEEN{0};

}  // namespace pelto::signin
