// percent_encode_strict: the output holds only the unreserved characters and
// "%XX" triplets with upper-case digits, and decodes back to the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shared_signin/url.hpp"

namespace {

// Explicit ASCII ranges keep the answer free of the locale. Bytes from 0x80 up fall outside them
// whether char is signed or not, and a NUL is not found in the view, so all of these must arrive
// encoded.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

// Gives -1 for lower-case digits too, so "%2f" is rejected where "%2F" yields 2 and 15.
int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelto::fuzz::shown;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = pelto::signin::percent_encode_strict(input);

  std::string decoded;
  std::size_t triplets = 0;
  for (std::size_t i = 0; i < encoded.size();) {
    const char c = encoded[i];
    if (c == '%') {
      // Has to come before the two reads below: for "%4", i + 2 is 2, not below the size 2.
      FUZZ_CHECK(i + 2 < encoded.size(), "a cut triplet in " + shown(encoded));
      const int high = upper_hex_value(encoded[i + 1]);
      const int low = upper_hex_value(encoded[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0, "not two upper-case hex digits after % in " + shown(encoded));
      const auto byte = static_cast<char>(high * 16 + low);
      // Leaves each byte a single accepted form: "%41" would decode to "A" correctly, yet fails
      // here.
      FUZZ_CHECK(!unreserved(byte), "an unreserved character encoded in " + shown(encoded));
      decoded += byte;
      ++triplets;
      i += 3;
    } else {
      FUZZ_CHECK(unreserved(c), "a reserved character left raw in " + shown(encoded));
      decoded += c;
      ++i;
    }
  }
  FUZZ_CHECK(decoded == input, "decodes to " + shown(decoded) + ", not to the input " + shown(input));
  // A triplet spends three characters on one byte: "a/b" becomes "a%2Fb", 3 + 2 * 1 = 5.
  FUZZ_CHECK(encoded.size() == input.size() + 2 * triplets, "length of " + shown(encoded));
  return 0;
}
