#include "scripts/page_scripts.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "pelto/embedded/app_script.hpp"
#include "pelto/embedded/offline_page.hpp"

namespace pelto::scripts {
namespace {

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point at `pos`. An ill-formed sequence yields no value and
// advances over its maximal subpart only, the way the WHATWG decoder does, so
// one bad byte never swallows the valid text after it.
struct Decoded {
  bool valid;
  char32_t code_point;
  size_t length;
};

Decoded decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {true, lead, 1};
  size_t needed = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
  } else {
    return {false, 0, 1};
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < needed; ++k, ++i) {
    if (i >= text.size()) return {false, 0, i - pos};
    const unsigned char b = byte(i);
    if (b < lower || b > upper) return {false, 0, i - pos};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, cp, needed + 1};
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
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
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.valid) {
      out.append(kReplacement);
    } else {
      switch (d.code_point) {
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
          append_unicode_escape(out, d.code_point);
          break;
        default:
          if (d.code_point < 0x20) {
            append_unicode_escape(out, d.code_point);
          } else {
            out.append(text.substr(pos, d.length));
          }
      }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

std::string build_offline_page(std::string_view title, std::string_view start_address, int web_error_status) {
  const std::string safe_title = html_escape(valid_utf8(title));
  const std::string error_line = html_escape("کدِ خطا · error " + std::to_string(web_error_status));
  const std::string retry_address = script_string_literal(start_address);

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
      out.append("{{");
      pos = open + 2;
    }
  }
  out.append(page.substr(pos));
  return out;
}

}  // namespace pelto::scripts
