/*
 * Validates UTF-8 and measures it in one pass, stopping at the first malformed sequence.
 */
#include "shared_signin/text.hpp"

#include "platform/unicode.hpp"

namespace pelto::signin::detail {

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const platform::unicode::Utf8Sequence& sequence : platform::unicode::utf8_sequences(text)) {
    if (!sequence.well_formed) return std::nullopt;
    // Values from U+10000 up take a surrogate pair: "a" plus U+1F600 gives 1 + 2 = 3.
    units += sequence.value >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace pelto::signin::detail
