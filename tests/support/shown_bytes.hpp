#pragma once
// Raw bytes in a report, readable whatever they hold.
#include <string>
#include <string_view>

namespace pelto::testing {

// Bytes as a C-like literal: printable ASCII as is, everything else as \xHH.
inline std::string shown(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\' || b == '"') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  out += '"';
  return out;
}

}  // namespace pelto::testing
