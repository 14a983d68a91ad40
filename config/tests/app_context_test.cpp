// The built-in configuration: identity, the built-in page, the default window
// icon and the package information.
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/types.hpp"

namespace pelto::config {
namespace {

const shell::Context& context() {
  static const shell::Context value = generate_app_context();
  return value;
}

TEST(AppContext, CarriesTheIdentityAndPackageInformation) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Pelto-amber-tide-relay");
  EXPECT_EQ(c.identity.version, "1.0.0");
  EXPECT_EQ(c.identity.identifier, "io.pelto.desktop.amber-tide-relay");
  EXPECT_FALSE(c.identity.publisher);
  EXPECT_TRUE(c.page_api_in_every_page);

  EXPECT_EQ(c.package.name, "Pelto-amber-tide-relay");
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_TRUE(c.package.version.pre_release.empty());
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.package.version.to_string(), "1.0.0");
  EXPECT_EQ(c.package.authors, "Pelto");
  EXPECT_EQ(c.package.description, "Pelto desktop standalone \xE2\x80\x94 amber-tide-relay");
  EXPECT_EQ(c.package.description.size(), 45u);
  EXPECT_EQ(c.package.code_name, "pelto_amber_tide_relay");
}

TEST(AppContext, ServesOnlyTheBuiltInPageExpanded) {
  const auto& c = context();
  ASSERT_EQ(c.assets.size(), 1u);
  const auto& asset = c.assets.at("/index.html");
  EXPECT_TRUE(asset.brotli);
  EXPECT_EQ(asset.mime_type, "text/html");

  auto page = shell::load_asset(c, "/index.html");
  ASSERT_TRUE(page);
  const std::string text(page->begin(), page->end());
  EXPECT_LT(asset.bytes.size(), text.size());
  EXPECT_TRUE(text.starts_with("<!doctype html>\n<!--"));
  EXPECT_NE(text.find("<html><body></body></html>"), std::string::npos);
  EXPECT_EQ(text.size(), 472u);

  for (const char* path :
       {"index.html", "/", "", "/index.htm", "/INDEX.HTML", "/index.html/", "/../index.html"}) {
    EXPECT_FALSE(shell::load_asset(c, path)) << path;
  }
}

TEST(AppContext, CorruptOrTruncatedCompressedAssetsYieldNothing) {
  shell::Context c = context();
  const auto& stored = c.assets.at("/index.html").bytes;
  const auto half = stored.first(stored.size() / 2);
  const std::vector<unsigned char> truncated(half.begin(), half.end());
  std::vector<unsigned char> trailing(stored.begin(), stored.end());
  trailing.push_back(0x00);
  const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  c.assets["/truncated"] = shell::Asset{truncated, true, "text/html"};
  c.assets["/trailing"] = shell::Asset{trailing, true, "text/html"};
  c.assets["/garbage"] = shell::Asset{garbage, true, "text/html"};
  c.assets["/plain"] = shell::Asset{garbage, false, "application/octet-stream"};
  EXPECT_FALSE(shell::load_asset(c, "/truncated"));
  EXPECT_FALSE(shell::load_asset(c, "/trailing"));
  EXPECT_FALSE(shell::load_asset(c, "/garbage"));
  auto plain = shell::load_asset(c, "/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
}

TEST(AppContext, DefaultWindowIconIsAHandsetOnClearGround) {
  const auto& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  const auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 16 + static_cast<std::size_t>(x)) * 4;
    return std::array<int, 4>{icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
  };
  for (auto [x, y] : {std::pair{0, 0}, std::pair{15, 0}, std::pair{0, 15}, std::pair{15, 15}}) {
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  }
  const auto body = at(3, 6);  // left edge of the handset
  EXPECT_EQ(body[3], 255);
  EXPECT_GT(body[2], body[0] + 100);                              // blue
  EXPECT_EQ(at(6, 6), (std::array<int, 4>{255, 255, 255, 255}));  // screen
  const auto badge = at(12, 12);
  EXPECT_EQ(badge[3], 255);
  EXPECT_LT(badge[0] + badge[1] + badge[2], 3 * 64);  // dark
}

TEST(PageAddress, LoadsAssetsUnderTheShellsOwnScheme) {
  EXPECT_EQ(shell::PageAddress::asset("index.html").to_load_url(), "pelto-app://localhost/index.html");
  EXPECT_EQ(shell::PageAddress::asset("/index.html").to_load_url(), "pelto-app://localhost/index.html");
  EXPECT_EQ(shell::PageAddress::external("https://a.test/x?y").to_load_url(), "https://a.test/x?y");
}

TEST(SemVer, ParsesAndPrintsVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.0.0", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0+build.5", true},
      {"1.0.0-rc.1+sha.0a", true},
      {"1.0.0+001", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.0.0-", false},
      {"1.0.0-01", false},
      {"1.0.0-a..b", false},
      {"1.0.0+", false},
      {"1.0.0+a_b", false},
      {"", false},
      {"a.b.c", false},
      {"1.0.x", false},
      {"99999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto version = parse_semver(c.text);
    EXPECT_EQ(version.has_value(), c.ok) << c.text;
    if (version) {
      EXPECT_EQ(version->to_string(), c.text);
    }
  }
  auto full = parse_semver("2.3.4-rc.1+b7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 2u);
  EXPECT_EQ(full->minor, 3u);
  EXPECT_EQ(full->patch, 4u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "b7");
}

TEST(AppContext, IdentifiersSecondSegmentIsThePublisherFallback) {
  const std::string& id = context().identity.identifier;
  const auto first = id.find('.');
  const auto second = id.find('.', first + 1);
  EXPECT_EQ(id.substr(first + 1, second - first - 1), "pelto");
}

}  // namespace
}  // namespace pelto::config
