// The answers given without ICU (ASCII, the end of a UTF-8 text) against ICU's own,
// which this test links.
#include "platform/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shown_bytes.hpp"

namespace pelto::platform::unicode {
namespace {

std::string shown(std::string_view text) {
  return pelto::testing::shown(text) + " (" + std::to_string(text.size()) + " bytes)";
}

TEST(Unicode, CharacterPropertiesAreIcusForEveryCodePoint) {
  // Below U+0080 the answers come from tables of our own, above from ICU.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto icu_c = static_cast<UChar32>(c);
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(icu_c)))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(static_cast<int>(char_type(c)), static_cast<int>(u_charType(icu_c)))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_grapheme_extend(c), static_cast<bool>(u_hasBinaryProperty(icu_c, UCHAR_GRAPHEME_EXTEND)))
        << std::hex << static_cast<uint32_t>(c);
  }
}

std::string icu_lower_root(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

TEST(Unicode, LowerCasingIsIcusRootLowerCasing) {
  std::vector<std::string> texts = {
      "",
      "C:\\PELTO\\App.EXE",
      std::string("A\0B", 3),
      "\xC3\x80PP",                   // À
      "\xC4\xB0",                     // İ: i and a combining dot
      "\xCE\x91\xCE\xA3",             // ΑΣ: a final sigma
      "\xCE\xA3\xCE\x91",             // ΣΑ
      "\xE2\x84\xAA",                 // the Kelvin sign
      "\xF0\x90\x90\x80",             // Deseret capital long I
      "a\xFF",                        // ill-formed
      "\xE0\x80\x80Z",                // overlong
      "\xED\xA0\x80Q",                // a surrogate
      "\xF0\x9F\x98",                 // cut short
      "\x80\x80\xC3",                 // stray trail bytes, a lone lead
      "\xF4\x90\x80\x80",             // above U+10FFFF
      std::string(300, '\xC4') + "I"  // many ill-formed bytes
  };
  std::mt19937 random(20240611);
  for (int n = 0; n < 4000; ++n) {
    std::string text(random() % 24, '\0');
    const bool ascii = n % 2 == 0;
    for (char& c : text) c = static_cast<char>(ascii ? random() % 0x80 : random() % 0x100);
    texts.push_back(std::move(text));
  }
  for (const auto& text : texts) EXPECT_EQ(to_lower_root(text), icu_lower_root(text)) << shown(text);
}

// The ASCII path must answer as ICU does; what ICU answers is the URL tests' to check.
void expect_same_as_icu(const std::string& domain) {
  EXPECT_EQ(domain_to_ascii(domain), detail::domain_to_ascii_by_icu(domain)) << shown(domain);
}

TEST(Unicode, AsciiDomainsMapAsIcuMapsThem) {
  const std::string label63(63, 'q');
  std::vector<std::string> domains = {
      "",
      ".",
      "..",
      "a",
      "App.Pelto.IO",
      "APP.PELTO.IO.",
      "a..b",
      ".a",
      "a.",
      "ab--cd.example",
      "AB--CD",
      "a---b",
      "--",
      "---",
      "-a",
      "a-",
      "-",
      "a-.b",
      "a.-b",
      "-a-.-b-.",
      label63 + ".example",
      label63 + "Q.example",
      std::string(300, 'z'),
      // 253 and 254 bytes in all, with and without a trailing dot, and longer.
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'r'),
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'r') + ".",
      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'r'),
      label63 + "." + label63 + "." + label63 + "." + label63 + "." + label63,
      // Labels that begin with "xn--" are Punycode, which only ICU reads.
      "xn--bcher-kva.example",
      "XN--BCHER-KVA.EXAMPLE",
      "a.Xn--bcher-kva",
      "a.xN--",
      "xn--",
      "xn--a",
      "xn--zz.",
      "xn--ls8h",
      "xn---",
      "xn--.a",
      // Not at a label's start, or not quite "xn--".
      "axn--bcher-kva",
      "xn-a--b",
      "xn-",
      "x.n--a",
      "xn-.-a",
  };
  for (int c = 0; c < 0x80; ++c) {
    const char ch = static_cast<char>(c);
    domains.push_back(std::string("a") + ch + "b.example");
    domains.push_back(std::string(1, ch));
    domains.push_back(std::string("x.") + ch);
  }
  for (const auto& domain : domains) expect_same_as_icu(domain);
}

TEST(Unicode, RandomAsciiDomainsMapAsIcuMapsThem) {
  std::mt19937 random(7013);
  static constexpr std::string_view kHostish = "abcxnXNYZ019-.-.";
  static constexpr std::string_view kPieces[] = {"xn--", "XN--", "--", ".", "-", ".xn--", "a"};
  for (int n = 0; n < 20000; ++n) {
    const std::size_t length = random() % (n % 10 == 0 ? 300 : 20);
    std::string domain;
    while (domain.size() < length) {
      const auto pick = random() % 8;
      if (pick < 4) {
        domain += kHostish[random() % kHostish.size()];
      } else if (pick < 6) {
        domain += static_cast<char>(random() % 0x80);
      } else {
        domain += kPieces[random() % std::size(kPieces)];
      }
    }
    expect_same_as_icu(domain);
    if (HasFailure()) return;
  }
}

// U8_PREV at the text's end: the code point and its size, none when ill-formed.
std::optional<CodePoint> icu_last_code_point(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_PREV(s, 0, i, c);
  if (c < 0) return std::nullopt;
  return CodePoint{static_cast<char32_t>(c), text.size() - static_cast<std::size_t>(i)};
}

void expect_same_end(const std::string& text) {
  const auto ours = last_code_point(text);
  const auto icu = icu_last_code_point(text);
  ASSERT_EQ(ours.has_value(), icu.has_value()) << shown(text);
  if (ours) {
    ASSERT_EQ(ours->value, icu->value) << shown(text);
    ASSERT_EQ(ours->size, icu->size) << shown(text);
  }
}

TEST(Unicode, ValidUtf8ReplacesEachIllFormedSequence) {
  const struct {
    std::string bytes;
    std::string valid;
  } cases[] = {
      {"", ""},
      {"plain \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x98\x80",
       "plain \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},                        // cut short: one sequence
      {std::string("n\0ul", 4), std::string("n\0ul", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << shown(c.bytes);
  EXPECT_EQ(valid_utf8("\xF0\x9F\x98\x80"
                       "ab",
                       2),
            "\xF0\x9F\x98\x80"
            "a");
  EXPECT_EQ(valid_utf8("a\xFF"
                       "bc",
                       0),
            "");
}

TEST(Unicode, LastCodePointIsWhatU8PrevFinds) {
  expect_same_end("");
  std::string text;
  for (int a = 0; a < 0x100; ++a) {
    expect_same_end(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 0x100; ++b) {
      expect_same_end({static_cast<char>(a), static_cast<char>(b)});
      for (int c = 0; c < 0x100; ++c) {
        text = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        expect_same_end(text);
        if (HasFatalFailure()) return;
      }
    }
  }
  // Four and five bytes: every first byte before the bytes where UTF-8's rules change.
  static constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                             0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int a = 0; a < 0x100; ++a) {
    for (const auto b : kEdges) {
      for (const auto c : kEdges) {
        for (const auto d : kEdges) {
          text = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          expect_same_end(text);
          expect_same_end("\x80" + text);
          expect_same_end("a" + text);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Unicode, AsciiLowerCasingChangesOnlyTheAsciiCapitals) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"C:\\PELTO\\App.EXE", "c:\\pelto\\app.exe"},
      {"@AZ[`az{", "@az[`az{"},  // the bytes around the two alphabets
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      // Non-ASCII bytes stay as they are, where full lower-casing would change them.
      {"\xC3\x80PP", "\xC3\x80pp"},                // À
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},            // the Kelvin sign
      {"\xC4\xB0I", "\xC4\xB0i"},                  // İ
      {"\xFF\xC1\xDA\x80Q", "\xFF\xC1\xDA\x80q"},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << shown(c.text);
    std::string by_byte;
    for (const char ch : c.text) by_byte += ascii_lower(ch);
    EXPECT_EQ(by_byte, c.lower) << shown(c.text);
  }
  // The text's form and the byte's agree on every byte.
  std::string every_byte(256, '\0');
  for (int b = 0; b < 256; ++b) every_byte[b] = static_cast<char>(b);
  const std::string lowered = ascii_lower(every_byte);
  for (int b = 0; b < 256; ++b) {
    const char expected = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
    EXPECT_EQ(lowered[b], expected) << b;
    EXPECT_EQ(ascii_lower(static_cast<char>(b)), expected) << b;
  }
  EXPECT_NE(to_lower_root("\xC3\x80PP"), ascii_lower("\xC3\x80PP"));
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string("\0 ~\x7F", 4)));
  EXPECT_FALSE(is_ascii("abc\x80"));
  EXPECT_FALSE(is_ascii("\xC3\x80"));
}

// Whether our walk reads text as U8_NEXT does, sequence by sequence from its start
// to its end (plain comparisons: the callers try some 17 million texts).
bool same_walk(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (const Utf8Sequence& ours : utf8_sequences(text)) {
    if (i >= length) return false;
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (ours.offset != static_cast<std::size_t>(start) || ours.size != static_cast<std::size_t>(i - start) ||
        ours.value != (c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c)) || ours.well_formed != (c >= 0)) {
      return false;
    }
  }
  return i == length;
}

TEST(Unicode, TheWalkReadsEachSequenceAsU8NextDoes) {
  ASSERT_TRUE(same_walk(""));
  char bytes[3];
  const std::string_view text(bytes, 3);
  for (int a = 0; a < 0x100; ++a) {
    bytes[0] = static_cast<char>(a);
    ASSERT_TRUE(same_walk(text.substr(0, 1))) << shown(text.substr(0, 1));
    for (int b = 0; b < 0x100; ++b) {
      bytes[1] = static_cast<char>(b);
      ASSERT_TRUE(same_walk(text.substr(0, 2))) << shown(text.substr(0, 2));
      for (int c = 0; c < 0x100; ++c) {
        bytes[2] = static_cast<char>(c);
        ASSERT_TRUE(same_walk(text)) << shown(text);
      }
    }
  }
  // Four bytes, alone and further into a text: every first byte before the bytes
  // where UTF-8's rules change.
  static constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                             0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The four bytes at 7, after ASCII and a sequence cut short, before U+1F600.
  std::string buffer =
      "abcde"
      "\xF0\x9F"
      "...."
      "\xF0\x9F\x98\x80";
  const std::string_view view = buffer;
  for (int a = 0; a < 0x100; ++a) {
    for (const auto b : kEdges) {
      for (const auto c : kEdges) {
        for (const auto d : kEdges) {
          buffer[7] = static_cast<char>(a);
          buffer[8] = static_cast<char>(b);
          buffer[9] = static_cast<char>(c);
          buffer[10] = static_cast<char>(d);
          ASSERT_TRUE(same_walk(view.substr(7, 4))) << shown(view.substr(7, 4));
          ASSERT_TRUE(same_walk(view.substr(5, 6))) << shown(view.substr(5, 6));
          ASSERT_TRUE(same_walk(view)) << shown(view);
        }
      }
    }
  }
}

TEST(Unicode, TrimmingDropsWhiteSpaceAtBothEndsAndStopsAtIllFormedBytes) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80"
       "a b\xE2\x80\x83\r\n",
       "a b"},                                                     // no-break and ideographic spaces
      {"\xC2\x85x\xC2\x85", "x"},                                  // U+0085 is white space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // a zero width space is none
      {std::string(" \0 ", 3), std::string("\0", 1)},
      {" \xFF ", "\xFF"},
      {"\xFF a", "\xFF a"},
      {"a \xC2", "a \xC2"},                  // cut short at the end
      {" \xE2\x80", "\xE2\x80"},             // a cut white space is none
      {" \x80\x83 ", "\x80\x83"},            // trail bytes alone: the end stops at them too
      {"\xED\xA0\x80 x", "\xED\xA0\x80 x"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << shown(c.text);
}

}  // namespace
}  // namespace pelto::platform::unicode
