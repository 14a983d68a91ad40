#include "shared_signin/url.hpp"

#include <gtest/gtest.h>

#include "pelto/build_config.hpp"

namespace pelto::signin {
namespace {

TEST(PercentEncodeStrict, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string_view text, encoded;
  } cases[] = {
      {"a b/\xC3\xA9", "a%20b%2F%C3%A9"},
      {"/app/amber-tide-relay?standalone=1&sv=1.0.0.11",
       "%2Fapp%2Famber-tide-relay%3Fstandalone%3D1%26sv%3D1.0.0.11"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+#%:@!*'()", "%2B%23%25%3A%40%21%2A%27%28%29"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_strict(c.text), c.encoded) << c.text;
}

TEST(SanitizeNextPath, KeepsPathQueryAndFragmentOnly) {
  struct Case {
    std::string_view text, path;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"x://h", "/"},
      {"x://h/app/p?q=1#f", "/app/p?q=1#f"},
      {"/a//b", "/a//b"},
      {"//h/p", "/h/p"},
      {"///p", "/p"},
      {"?q=1", "/?q=1"},
      {"#f", "/#f"},
      {"h/p", "/p"},
      {"/p?next=x://h/q", "/q"},
      {"//", "/"},
      {"https://app.pelto.io/app/amber-tide-relay?standalone=1&sv=1.0.0.11",
       "/app/amber-tide-relay?standalone=1&sv=1.0.0.11"},
      {"https://evil.example//other.example/x", "/other.example/x"},
      {" \t/app\n", "/app"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0/app\xE3\x80\x80", "/app"},
      // Bytes that are not UTF-8 are kept as they are.
      {"/\xff", "/\xff"},
      // A backslash in the path is a slash, and tabs and line breaks are no
      // part of an address, so none of these may leave "//" (a host) in front.
      {"https://app.pelto.test/\\evil.test", "/evil.test"},
      {"https://app.pelto.test/\t/evil.test", "/evil.test"},
      {"https://app.pelto.test/\r\n/evil.test/x", "/evil.test/x"},
      {"https://app.pelto.test/\\\t\\evil.test", "/evil.test"},
      {"\\\\evil.test", "/evil.test"},
      {"https:\\\\evil.test\\x", "/evil.test/x"},
      {"h\\p", "/p"},
      {"ht\ttps://evil.test/p", "/p"},
      {"/a\\b\tc", "/a/bc"},
      // The query and the fragment keep their backslashes.
      {"/p?q=a\\b#c\\d", "/p?q=a\\b#c\\d"},
      {"?\\\\evil.test", "/?\\\\evil.test"},
      // Browsers read "\\" as "/" and drop tabs and line breaks: after the first "/"
      // none of them may lead to a second one.
      {"/\\evil.example/x", "/evil.example/x"},
      {"/\t/evil.example/x", "/evil.example/x"},
      {"x://h/\r\n/\\/evil.example", "/evil.example"},
      {"//\\", "/"},
      {"/\tapp", "/app"},
      {"/a\\b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_next_path(c.text), c.path) << c.text;
}

TEST(HandoffUrl, IsTheSessionAddressWithBothPartsEncoded) {
  EXPECT_EQ(handoff_url("https://app.example", "t", "/"),
            "https://app.example/api/sso/session?ticket=t&next=%2F");
  EXPECT_EQ(handoff_url("https://app.example", "a&b=c", "/x?y=1"),
            "https://app.example/api/sso/session?ticket=a%26b%3Dc&next=%2Fx%3Fy%3D1");
  EXPECT_EQ(handoff_url("t", "/"),
            "https://" + std::string(pelto::build::app_host) + "/api/sso/session?ticket=t&next=%2F");
}

}  // namespace
}  // namespace pelto::signin
