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
  for (const char* text : {"", "httpfoo", "/app/amber-tide-relay", "https://", "https:///path", "://x"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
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
