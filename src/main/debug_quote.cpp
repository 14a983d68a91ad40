#include "debug_quote.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "platform/unicode.hpp"

namespace pelto::app {

namespace {

bool needs_unicode_escape(UChar32 c) {
  if (c == 0x20) return false;
  using platform::unicode::Category;
  const auto code_point = static_cast<char32_t>(c);
  switch (platform::unicode::char_type(code_point)) {
    case Category::control_char:
    case Category::format_char:
    case Category::line_separator:
    case Category::paragraph_separator:
    case Category::space_separator:
    case Category::private_use_char:
    case Category::unassigned:
    case Category::surrogate:
      return true;
    default:
      break;
  }
  return platform::unicode::is_grapheme_extend(code_point);
}

void append_unicode_escape(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Bytes that are not UTF-8 cannot stand in a script text.
      append_unicode_escape(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        // "\0" before a digit would read as an octal escape: spell it out then.
        if (i < length && bytes[i] >= '0' && bytes[i] <= '9') {
          out += "\\u{0}";
        } else {
          out += "\\0";
        }
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += "\"";
  return out;
}

}  // namespace pelto::app
