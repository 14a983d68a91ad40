#pragma once
// What every fuzz target shares: a property check that ends the run with a report
// (libFuzzer then keeps the input), and a readable form of raw bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelto::fuzz {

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

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line,
                                         const std::string& message) {
  std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n  %s\n", file, line, condition, message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelto::fuzz

// Checks a property of the code under test; `message` is built only on failure.
#define FUZZ_CHECK(condition, message)                                                         \
  do {                                                                                         \
    if (!(condition)) ::pelto::fuzz::property_failed(#condition, __FILE__, __LINE__, message); \
  } while (false)
