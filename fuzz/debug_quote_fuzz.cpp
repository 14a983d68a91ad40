// Debug quoting. The output is one double-quoted JavaScript string literal, valid
// in strict code (no octal escapes), in valid UTF-8, with no raw control, format,
// separator or non-ASCII space characters, and its value, read by a reference
// reader of the language's string literals, is the input (each ill-formed UTF-8
// sequence as U+FFFD). A separate check evaluates the literals in Node.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "debug_quote.hpp"
#include "unicode_reference.hpp"

namespace {

using pelto::fuzz::shown;

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// The value of a whole double-quoted string literal in strict code; no value when
// the text is not exactly one such literal.
std::optional<std::u16string> read_string_literal(const std::u32string& source) {
  if (source.size() < 2 || source.front() != U'"') return std::nullopt;
  std::u16string value;
  std::size_t i = 1;
  while (i < source.size()) {
    const char32_t c = source[i];
    if (c == U'"') return i + 1 == source.size() ? std::optional(value) : std::nullopt;
    if (c == U'\n' || c == U'\r') return std::nullopt;
    if (c != U'\\') {
      append_utf16(value, c);
      ++i;
      continue;
    }
    if (++i == source.size()) return std::nullopt;
    const char32_t e = source[i++];
    switch (e) {
      case U'b':
        value += u'\b';
        break;
      case U'f':
        value += u'\f';
        break;
      case U'n':
        value += u'\n';
        break;
      case U'r':
        value += u'\r';
        break;
      case U't':
        value += u'\t';
        break;
      case U'v':
        value += u'\v';
        break;
      case U'\n':
        break;  // line continuation
      case U'\r':
        if (i < source.size() && source[i] == U'\n') ++i;
        break;
      case 0x2028:
      case 0x2029:
        break;
      case U'0':
        if (i < source.size() && source[i] >= U'0' && source[i] <= U'9') return std::nullopt;  // octal
        value += u'\0';
        break;
      case U'x': {
        if (i + 2 > source.size() || hex_value(source[i]) < 0 || hex_value(source[i + 1]) < 0)
          return std::nullopt;
        value += static_cast<char16_t>(hex_value(source[i]) * 16 + hex_value(source[i + 1]));
        i += 2;
        break;
      }
      case U'u': {
        if (i < source.size() && source[i] == U'{') {
          char32_t code = 0;
          std::size_t digits = 0;
          ++i;
          while (i < source.size() && source[i] != U'}') {
            const int h = hex_value(source[i++]);
            if (h < 0) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(h);
            if (code > 0x10FFFF) return std::nullopt;
            ++digits;
          }
          if (i == source.size() || digits == 0) return std::nullopt;
          ++i;
          append_utf16(value, code);
        } else {
          if (i + 4 > source.size()) return std::nullopt;
          char32_t code = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(source[i++]);
            if (h < 0) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(h);
          }
          value += static_cast<char16_t>(code);
        }
        break;
      }
      default:
        if (e >= U'1' && e <= U'9') return std::nullopt;  // octal, or \8 and \9
        append_utf16(value, e);
    }
  }
  return std::nullopt;
}

// Characters that the rules always escape, by their general category or property.
bool must_be_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // controls
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000 ||                 // spaces other than U+0020
         c == 0x2028 || c == 0x2029 ||  // line and paragraph separators
         c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF ||
         (c >= 0x2060 && c <= 0x2064) ||                          // format
         (c >= 0xE000 && c <= 0xF8FF) ||                          // private use
         (c >= 0x300 && c <= 0x36F) ||                            // combining marks
         c == 0x378 || c == 0x379 || c == 0xFFFE || c == 0xFFFF;  // unassigned
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = pelto::app::debug_quote(input);
  const std::string context = shown(input) + " quotes as " + shown(quoted);

  std::size_t errors = 0;
  const std::u32string source = pelto::fuzz::decode_utf8_replacing(quoted, &errors);
  FUZZ_CHECK(errors == 0, context + ": not UTF-8");
  for (const char32_t c : source) {
    FUZZ_CHECK(!must_be_escaped(c), context + ": raw U+" + std::to_string(static_cast<unsigned>(c)));
  }

  const auto value = read_string_literal(source);
  FUZZ_CHECK(value.has_value(), context + ": not one strict string literal");
  std::u16string expected;
  for (const char32_t c : pelto::fuzz::decode_utf8_replacing(input)) append_utf16(expected, c);
  FUZZ_CHECK(*value == expected, context + ": its value is not the input");
  return 0;
}
