#pragma once
// Small text helpers shared by the store and the requests.
#include <cstddef>
#include <optional>
#include <string_view>

namespace pelto::signin::detail {

// The number of UTF-16 code units of UTF-8 text; nothing when it is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace pelto::signin::detail
