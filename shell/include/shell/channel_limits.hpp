#pragma once
// Bounds of one call on the command channel. A call beyond them fails with a
// clear error before anything of its arguments is parsed.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelto::shell {

// Large enough for a 2 MiB download chunk as base64 inside its JSON arguments.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{8} << 20;
// Nesting of arrays and objects in the arguments.
inline constexpr std::size_t kMaxArgumentDepth = 128;
inline constexpr std::size_t kMaxCommandBytes = 256;

inline std::string too_large_text(std::string_view command, std::size_t bytes) {
  return "Command " + std::string(command) + ": the arguments are " + std::to_string(bytes) +
         " bytes, more than the " + std::to_string(kMaxArgumentBytes) + " a call may carry";
}

}  // namespace pelto::shell
