/*
 * Builds the texts for the shell's pages from bytes embedded in the program. The page script is
 * handed out as it is, while the offline page is a template whose markers build_offline_page fills
 * in. Each value is escaped for the place it lands in before the template is walked: html_escape
 * for markup, script_string_literal for the script. Nothing here keeps state between calls.
 */
#include "scripts/page_scripts.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "pelto/embedded/app_script.hpp"
#include "pelto/embedded/offline_page.hpp"
#include "platform/unicode.hpp"

namespace pelto::scripts {
namespace {

// A view of the same bytes, without a copy, so it is valid only as long as they are.
std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append_unicode_escape(std::string& out, char32_t cp) {
  std::array<char, 7> buf{};
  std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(cp));
  out.append(buf.data(), 6);
}

}  // namespace

std::string_view app_script() { return as_text(embedded::app_script); }

std::string html_escape(std::string_view text) {
  // One pass gives the same result as the four replacements in turn, "&" first:
  // no entity that is written here is looked at again.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string script_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Each ill-formed sequence becomes one U+FFFD, and never swallows the valid text
  // after it.
  for (const platform::unicode::Utf8Sequence& sequence : platform::unicode::utf8_sequences(text)) {
    if (!sequence.well_formed) {
      out.append("\xEF\xBF\xBD");
    } else {
      switch (sequence.value) {
        case U'"':
          out += "\\\"";
          break;
        case U'\\':
          out += "\\\\";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'<':
        case U'\u2028':
        case U'\u2029':
          append_unicode_escape(out, sequence.value);
          break;
        default:
          if (sequence.value < 0x20) {
            append_unicode_escape(out, sequence.value);
          } else {
            // Copies the original bytes, so non-ASCII text and 0x7F stay unescaped.
            out.append(text.substr(sequence.offset, sequence.size));
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string build_offline_page(std::string_view title, std::string_view start_address, int web_error_status) {
  // Ill-formed UTF-8 is replaced first, as html_escape works byte by byte and would pass it on.
  const std::string safe_title = html_escape(platform::unicode::valid_utf8(title));
  const std::string error_line = html_escape("کدِ خطا · error " + std::to_string(web_error_status));
  // Not HTML-escaped: a script element does not decode entities, so "&amp;" would become part of
  // the address.
  const std::string retry_address = script_string_literal(start_address);

  // Points to one of the strings above, which must outlive the loop.
  struct Hole {
    std::string_view marker;
    const std::string* value;
  };
  const std::array<Hole, 4> holes{{
      {"{{title}}", &safe_title},
      {"{{heading}}", &safe_title},
      {"{{error_line}}", &error_line},
      {"{{retry_address}}", &retry_address},
  }};

  // One pass over the template: a value that happens to contain a marker is
  // never filled in again.
  const std::string_view page = as_text(embedded::offline_page);
  std::string out;
  out.reserve(page.size() + 2 * safe_title.size() + error_line.size() + retry_address.size());
  size_t pos = 0;
  while (pos < page.size()) {
    const size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) break;
    const Hole* hit = nullptr;
    for (const Hole& hole : holes) {
      if (page.substr(open, hole.marker.size()) == hole.marker) {
        hit = &hole;
        break;
      }
    }
    out.append(page.substr(pos, open - pos));
    if (hit != nullptr) {
      out.append(*hit->value);
      pos = open + hit->marker.size();
    } else {
      // An unknown marker is kept as text. Only its two braces are passed over, so the search goes
      // on right behind them and the loop always moves forward.
      out.append("{{");
      pos = open + 2;
    }
  }
  // The tail after the last marker, or the whole page if there is none.
  out.append(page.substr(pos));
  return out;
}

}  // namespace pelto::scripts
