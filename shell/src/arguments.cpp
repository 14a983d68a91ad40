#include "arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "shell/channel_limits.hpp"

namespace pelto::shell::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape whose backslash is at `at`; none otherwise.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(v);
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct Scan {
  bool too_deep = false;
  // The text with its lone surrogate escapes written as U+FFFD; empty when it has none.
  std::string patched;
};

// One pass over the text: the nesting depth outside strings, and the lone
// surrogate escapes inside them. A malformed text is left to the parser.
Scan scan(std::string_view text) {
  Scan result;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const auto unit = escape_at(text, i);
        if (!unit) {
          ++i;  // a two-character escape
          continue;
        }
        std::size_t width = 6;
        bool lone = false;
        if (is_high(*unit)) {
          const auto next = escape_at(text, i + 6);
          if (next && is_low(*next)) {
            width = 12;
          } else {
            lone = true;
          }
        } else if (is_low(*unit)) {
          lone = true;
        }
        if (lone) {
          if (result.patched.empty()) result.patched.assign(text);
          result.patched.replace(i, 6, "\\ufffd");
        }
        i += width - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxArgumentDepth) {
        result.too_deep = true;
        return result;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return result;
}

bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // data after padding
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return padding <= 2;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string prefix(std::string_view command) { return "Command " + std::string(command) + ": "; }

}  // namespace

Result<Payload> read_arguments(std::string_view command, ArgumentKind kind, std::string_view text) {
  if (text.size() > kMaxArgumentBytes) return fail(too_large_text(command, text.size()));
  if (kind == ArgumentKind::Base64Bytes) {
    if (!is_base64(text)) return fail(prefix(command) + "the byte body is not base64");
    return Payload(decode_base64(text));
  }
  Scan scanned = scan(text);
  if (scanned.too_deep) {
    return fail(prefix(command) + "the arguments are nested deeper than " +
                std::to_string(kMaxArgumentDepth) + " levels");
  }
  const std::string_view source = scanned.patched.empty() ? text : std::string_view(scanned.patched);
  auto json = nlohmann::json::parse(source, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail(prefix(command) + "the arguments are not JSON");
  return Payload(std::move(json));
}

}  // namespace pelto::shell::detail
