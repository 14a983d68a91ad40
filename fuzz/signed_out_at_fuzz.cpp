// The sign-out marker's reader against a plain reference: valid UTF-8, Unicode
// white space trimmed at both ends, an optional sign, ASCII digits, and a value
// within the signed 64-bit range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shared_signin/store.hpp"
#include "unicode_reference.hpp"

namespace {

std::optional<std::int64_t> reference_marker(std::string_view bytes) {
  std::size_t errors = 0;
  std::u32string text = pelto::fuzz::decode_utf8_replacing(bytes, &errors);
  if (errors != 0) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && pelto::fuzz::is_white_space(text[begin])) ++begin;
  while (end > begin && pelto::fuzz::is_white_space(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  bool negative = false;
  if (!text.empty() && (text[0] == U'+' || text[0] == U'-')) {
    negative = text[0] == U'-';
    text.erase(0, 1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a magnitude; the negative side reaches one further.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::string shown_value(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = pelto::signin::parse_signed_out_at(input);
  const auto expected = reference_marker(input);
  FUZZ_CHECK(parsed == expected, pelto::fuzz::shown(input) + " reads as " + shown_value(parsed) +
                                     ", the reference reads " + shown_value(expected));
  // What the writer writes reads back as itself.
  if (parsed) {
    const auto again = pelto::signin::parse_signed_out_at(std::to_string(*parsed) + "\n");
    FUZZ_CHECK(again == parsed,
               "the written form of " + std::to_string(*parsed) + " reads as " + shown_value(again));
  }
  return 0;
}
