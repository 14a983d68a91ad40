#pragma once
// Small text helpers shared by the store and the address code.
#include <cstddef>
#include <optional>
#include <string_view>

namespace pelto::signin::detail {

// Drops Unicode White_Space from both ends. Stops at the first byte sequence that
// is not UTF-8, so any text is accepted.
std::string_view trim_unicode_space(std::string_view text);

// The number of UTF-16 code units of UTF-8 text; nothing when it is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace pelto::signin::detail
