#include "shared_signin/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "platform/unicode.hpp"

namespace pelto::signin::detail {

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !platform::unicode::is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    const auto last = platform::unicode::last_code_point(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    if (!last || !platform::unicode::is_white_space(last->value)) break;
    end -= static_cast<std::int32_t>(last->size);
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::size_t units = 0;
  std::int64_t i = 0;
  while (i < length) {
    // U8_NEXT takes 32-bit offsets; a window of one sequence's longest form keeps
    // any length of text in range.
    std::int32_t offset = 0;
    const auto window = static_cast<std::int32_t>(std::min<std::int64_t>(length - i, 4));
    UChar32 c;
    U8_NEXT(s + i, offset, window, c);
    if (c < 0) return std::nullopt;
    units += c >= 0x10000 ? 2 : 1;
    i += offset;
  }
  return units;
}

}  // namespace pelto::signin::detail
