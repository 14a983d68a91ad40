#include "shared_signin/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelto::signin::detail {
namespace {

TEST(Utf16Length, CountsUnitsOfUtf8AndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string text;
    std::optional<std::size_t> units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string("\0", 1), 1},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", 4},          // two bytes each
      {"\xE2\x80\x83", 1},                              // three bytes
      {"\xF0\x9F\x93\xA1", 2},                          // outside the BMP: a surrogate pair
      {std::string(9, 'x') + "\xF0\x9F\x93\xA1y", 12},  // one further into the text
      {"a\xFF", std::nullopt},
      {"\x80", std::nullopt},
      {"\xC0\xAF", std::nullopt},          // overlong
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"ok\xF0\x9F\x93", std::nullopt},    // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace pelto::signin::detail
