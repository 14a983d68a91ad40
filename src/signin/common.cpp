#include "signin/common.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/unicode.hpp"
#include "shared_signin/net.hpp"
#include "shared_signin/text.hpp"

namespace pelto::signin {
namespace {

struct TargetState {
  std::mutex mutex;
  ApiTarget target{default_api_base(), {}};
};

TargetState& target_state() {
  static TargetState state;
  return state;
}

}  // namespace

ApiTarget api_target() {
  auto& state = target_state();
  std::lock_guard lock(state.mutex);
  return state.target;
}

void set_api_target(ApiTarget target) {
  auto& state = target_state();
  std::lock_guard lock(state.mutex);
  state.target = std::move(target);
}

SigninContext operation_context(const std::filesystem::path& dir) {
  ApiTarget target = api_target();
  return make_signin_context(dir, std::move(target.base), std::move(target.ca_bundle), kLockWait);
}

bool shared_signin_enabled() {
  const char* value = std::getenv("PELTO_SHARED_SIGNIN");
  if (!value) return true;
  const std::string_view text(value);
  // A value that is not Unicode text leaves the shared sign-in on.
  if (!detail::utf16_length(text)) return true;
  return platform::unicode::trim_white_space(text) != "0";
}

void log_line(std::string_view text) {
  std::string line = "[pelto-signin] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelto::signin
