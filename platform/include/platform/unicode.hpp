#pragma once
// The Unicode character data and mappings the app needs, answered as ICU answers
// them. ASCII is answered here without ICU: ICU's first answers page in its data
// and tables (about 0.8 MiB of the idle process), although most starts see ASCII
// only.
//
// Every function may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::platform::unicode {

// A code point's general category, with ICU's numbering (UCharCategory).
enum class Category : std::int8_t {
  unassigned = 0,
  uppercase_letter = 1,
  lowercase_letter = 2,
  titlecase_letter = 3,
  modifier_letter = 4,
  other_letter = 5,
  non_spacing_mark = 6,
  enclosing_mark = 7,
  combining_spacing_mark = 8,
  decimal_digit_number = 9,
  letter_number = 10,
  other_number = 11,
  space_separator = 12,
  line_separator = 13,
  paragraph_separator = 14,
  control_char = 15,
  format_char = 16,
  private_use_char = 17,
  surrogate = 18,
  dash_punctuation = 19,
  start_punctuation = 20,
  end_punctuation = 21,
  connector_punctuation = 22,
  other_punctuation = 23,
  math_symbol = 24,
  currency_symbol = 25,
  modifier_symbol = 26,
  other_symbol = 27,
  initial_punctuation = 28,
  final_punctuation = 29,
};

// The White_Space property (u_isUWhiteSpace).
bool is_white_space(char32_t c);

// The general category (u_charType).
Category char_type(char32_t c);

// The Grapheme_Extend property.
bool is_grapheme_extend(char32_t c);

// Full lower-casing with the root locale's rules. Each ill-formed UTF-8 sequence
// becomes U+FFFD first.
std::string to_lower_root(std::string_view utf8);

// The URL Standard's "domain to ASCII": UTS #46 nontransitional, with the bidi and
// joiner checks, no STD3 rules, and neither hyphen nor length errors. No value when
// the domain is empty or fails.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The first `max_code_points` code points of bytes as well-formed UTF-8: each
// ill-formed sequence counts as one code point and becomes U+FFFD. Needs no ICU.
std::string valid_utf8(std::string_view bytes, std::size_t max_code_points = std::string_view::npos);

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes of its UTF-8 form
};

// The code point that text ends with; none when text is empty or does not end in a
// well-formed UTF-8 sequence. Needs no ICU.
std::optional<CodePoint> last_code_point(std::string_view utf8);

namespace detail {
// domain_to_ascii, always asked of ICU (for tests of the ASCII path).
std::optional<std::string> domain_to_ascii_by_icu(std::string_view domain);
}  // namespace detail

}  // namespace pelto::platform::unicode
