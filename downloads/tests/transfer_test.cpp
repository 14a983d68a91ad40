// The pure parts of the transfer: file names, the chunk decoder, percent and the
// progress payload.
#include "downloads/transfer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "download_fixture.hpp"

namespace pelto::downloads {
namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  return testing::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(SanitizeInstallerName, KeepsTheLastElementsSafeCharacters) {
  struct Case {
    std::string given;
    std::string result;  // or the error text
    bool ok;
  };
  const std::string name128 = std::string(124, 'a') + ".exe";
  const Case cases[] = {
      {"C:\\Downloads\\My Setup (2).EXE", "MySetup2.EXE", true},
      {"..tool.msi..", "tool.msi", true},
      {"a/b\\c.Deb", "c.Deb", true},
      {"x.EXE", "x.EXE", true},
      {"x.Msi", "x.Msi", true},
      {"x.AppImage", "x.AppImage", true},
      {"x.DEB", "x.DEB", true},
      {"set\xC3\xBCp-1_2.appimage", "setp-1_2.appimage", true},  // non-ASCII dropped
      {name128, name128, true},
      {"setup.zip", "unsupported installer kind", false},
      {".exe", "unsupported installer kind", false},  // "exe" once the dot goes
      {"setup.exe.txt", "unsupported installer kind", false},
      {"dir/", "bad installer name", false},
      {"", "bad installer name", false},
      {"...", "bad installer name", false},
      {"\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88 ()", "bad installer name", false},
      {"a" + name128, "bad installer name", false},
      {"../../../etc/passwd.deb", "passwd.deb", true},
  };
  for (const auto& c : cases) {
    auto result = sanitize_installer_name(c.given);
    if (c.ok) {
      EXPECT_EQ(result.value_or("<" + error_of(result) + ">"), c.result) << c.given;
    } else {
      EXPECT_EQ(error_of(result), c.result) << c.given;
    }
  }
}

TEST(DecodeChunkBase64, FollowsTheAccumulatorRules) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"Q", ""},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"QU JD\r\n\t", "ABC"},          // white space anywhere
      {"=", ""},                       // '=' first
      {"  \n", ""},                    // only white space
      {"QUJD=!!!!not base64", "ABC"},  // everything after the first '=' ignored
      {"QQ=QUJD", "A"},
      {"SGVsbG8sIHdvcmxkIQ", "Hello, world!"},
      {"////", "\xFF\xFF\xFF"},
      {"++++", "\xFB\xEF\xBE"},
      {"AAAAAAAAAAAA", std::string(9, '\0')},
      {"QUJDREVGR0hJSktM", "ABCDEFGHIJKL"},  // two whole blocks of eight
      {"QUJDREVG R0hJSktMTU5P", "ABCDEFGHIJKLMNO"},
      {"Q UJDREVGR0hJSktMTU5PUFFS", "ABCDEFGHIJKLMNOPQR"},  // blocks after an odd bit count
  };
  for (const auto& c : cases) {
    auto decoded = decode_chunk_base64(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }
}

TEST(DecodeChunkBase64, RefusesEveryOtherByteBeforeTheFirstEquals) {
  for (const std::string& text :
       std::vector<std::string>{"QQ\v", "QQ\f", "QUJD\x01", "QUJDREVGR0hJSktM-", "QUJDREVGR0hJSktM_", "QUJD.",
                                std::string("QU\0JD", 5), "QUJD\xC3\xA9QUJD", "QUJDREVG\x80UJDREVG",
                                "Q:==", "QUJDREVGR0hJSktM\x7F", "Q\xFF"}) {
    EXPECT_EQ(error_of(decode_chunk_base64(text)), "bad base64") << ::testing::PrintToString(text);
  }
}

TEST(DecodeChunkBase64, RoundTripsRandomDataWithAndWithoutLineBreaks) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(random() % 3000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::string text = encode(data);
    EXPECT_EQ(decode_chunk_base64(text).value(), data);
    // 76-column lines, and white space at random places.
    std::string lines, scattered;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && i % 76 == 0) lines += "\r\n";
      lines += text[i];
      while (random() % 5 == 0) scattered += " \t\r\n"[random() % 4];
      scattered += text[i];
    }
    EXPECT_EQ(decode_chunk_base64(lines).value(), data);
    EXPECT_EQ(decode_chunk_base64(scattered).value(), data);
  }
}

// The rules read literally, one character at a time.
Result<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  unsigned acc = 0, bits = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      v = c == '+' ? 62 : 63;
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      continue;
    } else if (c == '=') {
      break;
    } else {
      return fail("bad base64");
    }
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(DecodeChunkBase64, AgreesWithTheRulesOnRandomTexts) {
  std::mt19937 random(3);
  const std::string common = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 400, 'A');
    const int noise = static_cast<int>(random() % 4);  // none, white space, '=', anything
    for (auto& c : text) {
      c = common[random() % common.size()];
      if (noise >= 1 && random() % 40 == 0) c = " \t\r\n"[random() % 4];
      if (noise >= 2 && random() % 300 == 0) c = '=';
      if (noise >= 3 && random() % 500 == 0) c = static_cast<char>(random() % 256);
    }
    const auto want = reference_decode(text);
    const auto got = decode_chunk_base64(text);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << text;
    if (want) {
      ASSERT_EQ(*got, *want) << text;
    }
  }
}

TEST(DecodeChunkBase64, StopsAtAnEqualsSignInsideALongText) {
  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const std::string text = encode(data);
  for (std::size_t quanta : {0, 1, 15, 16, 17, 250, 700}) {
    const std::string cut = text.substr(0, quanta * 4) + "=" + text.substr(quanta * 4 + 1) + "!*";
    const std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(quanta * 3));
    EXPECT_EQ(decode_chunk_base64(cut).value(), prefix) << quanta;
  }
}

TEST(DecodeChunkBase64, ABadByteAnywhereFailsTheWholeChunk) {
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = encode(data);
  for (std::size_t at :
       {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{1000}, text.size() - 3}) {
    std::string bad = text;
    bad[at] = '*';
    EXPECT_EQ(error_of(decode_chunk_base64(bad)), "bad base64") << at;
  }
}

TEST(Percent, RoundsHalfAwayFromZeroUpTo100) {
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  };
  const Case cases[] = {{1, 3, 33},  {2, 3, 67}, {1, 8, 13},     {1, 400, 0}, {901, 900, 100},
                        {0, 0, -1},  {5, 0, -1}, {0, 7, 0},      {7, 7, 100}, {199, 200, 100},
                        {1, 200, 1}, {3, 8, 38}, {~0ull, 1, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
  }
}

TEST(UpdateProgress, IsCompactWithItsMembersInOrder) {
  EXPECT_EQ(to_json(UpdateProgress{300, 900, 33}).dump(), R"({"received":300,"total":900,"percent":33})");
  EXPECT_EQ(to_json(UpdateProgress{5, 0, -1}).dump(), R"({"received":5,"total":0,"percent":-1})");
}

}  // namespace
}  // namespace pelto::downloads
