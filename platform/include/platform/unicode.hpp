#pragma once
// The Unicode character data and mappings the app needs, answered as ICU answers
// them, and the one reading of UTF-8 and of ASCII case for the whole program.
// ASCII is answered here without ICU: ICU's first answers page in its data and
// tables (about 0.8 MiB of the idle process), although most starts see ASCII only.
//
// Every function may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// ---- ASCII ----

constexpr bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A to Z become a to z; every other byte, non-ASCII ones too, stays as it is.
// Compared as an int: the URL parser's main loop compiles tighter so (measured).
constexpr char ascii_lower(char c) {
  const int byte = static_cast<unsigned char>(c);
  return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
}

// The same rule compared as a char, which the compiler vectorises.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- reading UTF-8: ICU's macros, none of its data ----

// One sequence of a UTF-8 text, as the URL Standard's decoder (and ICU's U8_NEXT)
// reads it: a well-formed sequence gives its code point; an ill-formed one is its
// longest start that could begin a well-formed sequence (at least one byte, never
// a byte that could start the next one) and reads as U+FFFD.
struct Utf8Sequence {
  std::size_t offset;  // of its first byte in the text
  std::size_t size;    // its bytes: 1 to 4
  char32_t value;      // its code point, or U+FFFD when ill-formed
  bool well_formed;
};

namespace detail {
// Pure (it only reads the text): a caller's loop keeps what it holds in registers
// across the call, which the label globs' matcher measurably needs.
[[gnu::pure]] Utf8Sequence read_multibyte_sequence(std::string_view utf8, std::size_t offset);
}  // namespace detail

// The sequence that starts at `offset`, which must lie inside utf8.
inline Utf8Sequence read_utf8_sequence(std::string_view utf8, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(utf8[offset]);
  if (lead < 0x80) return {offset, 1, lead, true};
  return detail::read_multibyte_sequence(utf8, offset);
}

// The sequences of a text in order, for a range-for:
//   for (const Utf8Sequence& s : utf8_sequences(text)) ...
// Any bytes may be given; the walk always ends, after text.size() bytes.
class Utf8Sequences {
 public:
  class iterator {
   public:
    using value_type = Utf8Sequence;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view utf8, std::size_t offset) : utf8_(utf8), current_{offset, 0, 0, true} {
      read();
    }
    const Utf8Sequence& operator*() const { return current_; }
    const Utf8Sequence* operator->() const { return &current_; }
    iterator& operator++() {
      current_.offset += current_.size;
      read();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return current_.offset >= utf8_.size(); }

   private:
    void read() {
      if (current_.offset < utf8_.size()) current_ = read_utf8_sequence(utf8_, current_.offset);
    }
    std::string_view utf8_;
    Utf8Sequence current_{0, 0, 0, true};
  };

  explicit Utf8Sequences(std::string_view utf8) : utf8_(utf8) {}
  iterator begin() const { return {utf8_, 0}; }
  static std::default_sentinel_t end() { return {}; }

 private:
  std::string_view utf8_;
};

inline Utf8Sequences utf8_sequences(std::string_view utf8) { return Utf8Sequences(utf8); }

// The first `max_code_points` code points of bytes as well-formed UTF-8: each
// ill-formed sequence counts as one code point and becomes U+FFFD.
std::string valid_utf8(std::string_view bytes, std::size_t max_code_points = std::string_view::npos);

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes of its UTF-8 form
};

// The code point that text ends with; none when text is empty or does not end in a
// well-formed UTF-8 sequence.
std::optional<CodePoint> last_code_point(std::string_view utf8);

// The text without the White_Space (is_white_space) at its two ends. An ill-formed
// sequence is no white space: the trim stops there.
std::string_view trim_white_space(std::string_view utf8);

namespace detail {
// domain_to_ascii, always asked of ICU (for tests of the ASCII path).
std::optional<std::string> domain_to_ascii_by_icu(std::string_view domain);
}  // namespace detail

}  // namespace pelto::platform::unicode
