#include "debug_quote.hpp"

#include <cstddef>
#include <cstdio>

#include "platform/unicode.hpp"

namespace pelto::app {

namespace {

bool needs_unicode_escape(char32_t c) {
  if (c == 0x20) return false;
  using platform::unicode::Category;
  switch (platform::unicode::char_type(c)) {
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
  return platform::unicode::is_grapheme_extend(c);
}

void append_unicode_escape(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const platform::unicode::Utf8Sequence& sequence : platform::unicode::utf8_sequences(text)) {
    if (!sequence.well_formed) {
      // Bytes that are not UTF-8 cannot stand in a script text.
      append_unicode_escape(out, 0xFFFD);
      continue;
    }
    switch (sequence.value) {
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
      case 0: {
        // "\0" before a digit would read as an octal escape: spell it out then.
        const std::size_t next = sequence.offset + 1;
        if (next < text.size() && text[next] >= '0' && text[next] <= '9') {
          out += "\\u{0}";
        } else {
          out += "\\0";
        }
        continue;
      }
      default:
        break;
    }
    if (needs_unicode_escape(sequence.value)) {
      append_unicode_escape(out, sequence.value);
    } else {
      out.append(text.substr(sequence.offset, sequence.size));
    }
  }
  out += "\"";
  return out;
}

}  // namespace pelto::app
