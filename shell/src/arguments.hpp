#pragma once
// Reading a call's argument text into its payload, within the channel's bounds.
#include <string_view>

#include "platform/result.hpp"
#include "shell/types.hpp"

namespace pelto::shell::detail {

enum class ArgumentKind { Json, Base64Bytes };

// The payload of a call, or the text the call fails with: too many bytes, nested
// too deep, not JSON, or bytes that are not base64. Nothing is parsed beyond the
// bounds. A lone UTF-16 surrogate escape in a string (which JSON.stringify writes
// for a broken text) reads as U+FFFD instead of failing the whole call.
Result<Payload> read_arguments(std::string_view command, ArgumentKind kind, std::string_view text);

}  // namespace pelto::shell::detail
