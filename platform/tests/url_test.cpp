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
