#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace pelto {
namespace {

TEST(Url, NormalisesSchemeAndHostButKeepsTheRest) {
  auto url = Url::parse("HTTPS://App.Pelto.IO:8443/App/x?q=A#F");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "app.pelto.io");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/App/x");
  EXPECT_EQ(url->query(), "q=A");
  EXPECT_EQ(url->fragment(), "F");
  EXPECT_EQ(url->serialize(), "https://app.pelto.io:8443/App/x?q=A#F");
  EXPECT_EQ(url->origin(), "https://app.pelto.io:8443");
}

TEST(Url, DropsTheDefaultPortAndAddsTheRootPath) {
  auto url = Url::parse("https://app.pelto.io:443");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->serialize(), "https://app.pelto.io/");
}

TEST(Url, MapsInternationalNamesToAscii) {
  auto url = Url::parse(
      "https://B\xC3\xBC"
      "cher.example/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "xn--bcher-kva.example");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text :
       {"", "httpfoo", "/app/amber-tide-relay", "https://", "https:", "https:///", "://x"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, ReadsSpecialSchemesWithTheStandardsLeniency) {
  struct Case {
    const char* text;
    const char* href;
  };
  const Case cases[] = {
      {"https:app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:/app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:///app.pelto.io/x", "https://app.pelto.io/x"},
      {"https:\\\\app.pelto.io\\x\\y?q=\\#\\", "https://app.pelto.io/x/y?q=\\#\\"},
      {"https://app.pelto.io\\x", "https://app.pelto.io/x"},
      {"ht\ttps://app.pel\nto.io/a\rb", "https://app.pelto.io/ab"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.href) << c.text;
  }
}

TEST(Url, ReadsHostsAsBrowsersDo) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: the text does not parse
  };
  const Case cases[] = {
      // A ";" ends no host.
      {"https://app.pelto.io;.other.example/x", "app.pelto.io;.other.example"},
      {"tiko://h.example;8080/x", "h.example;8080"},
      // No control character stands in a host, and none is dropped from a scheme.
      {"wss://h.exam\x14ple/s", nullptr},
      {"https://h.exam%7Fple/", nullptr},
      {"htt\fps://h.example/", nullptr},
      // UTS #46 as the standard applies it: trailing dots stay, "\xC3\x9F" stays.
      {"https://\xEF\xBD\x81pp\xE3\x80\x82pelto\xEF\xBC\x8Eio\xE3\x80\x82/", "app.pelto.io."},
      {"https://app.pe\xC3\x9Fto.io./", "app.xn--peto-wna.io."},
      {"https://a\xE2\x80\x8D.example/", nullptr},
      {"https://APP.PELTO.IO./", "app.pelto.io."},
      {"https://app%2Epelto.io/", "app.pelto.io"},
      {"https://[::1]:8443/", "[::1]"},
      {"https://[FE80::1]/", "[fe80::1]"},
      {"https://[::1.2.3.4]/", "[::1.2.3.4]"},
      {"https://[::\x05%40]4:]]", nullptr},
      {"https://[fe80::1%25eth0]/", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    if (!c.host) {
      EXPECT_FALSE(url) << c.text << " reads as " << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->host(), c.host) << c.text;
  }
  auto user = Url::parse("https://a;b@h.example:8443/");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userinfo(), "a%3Bb");
  EXPECT_EQ(user->port(), 8443);
}

TEST(Url, SerialisationReadsBackAsTheSameUrl) {
  struct Case {
    const char* text;
    const char* href;
  };
  const Case cases[] = {
      // A path that begins with "//" and has no host before it.
      {"s:/..//h.example/a", "s:/.//h.example/a"},
      // A "%" that starts no escape.
      {"htt:///%a%41x", "htt:///%25aAx"},
      {"https://h.example/100%/%zz", "https://h.example/100%25/%25zz"},
      // Controls and spaces become escapes wherever they may stand.
      {"https://h.example/a b\x01?c d#e\x7F f", "https://h.example/a%20b%01?c%20d#e%7F%20f"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.href) << c.text;
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->serialize(), c.href);
    EXPECT_EQ(again->host(), url->host()) << c.href;
    EXPECT_EQ(again->path(), url->path()) << c.href;
  }
}

TEST(Url, KeepsNonSpecialSchemes) {
  auto url = Url::parse("about:blank");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "about");
  EXPECT_FALSE(url->host());
  EXPECT_EQ(url->origin(), "null");
  auto data = Url::parse("data:text/html,hi");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->scheme(), "data");
}

}  // namespace
}  // namespace pelto
