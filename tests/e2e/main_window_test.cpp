// The main window as the user gets it: start address, page globals, title,
// window state and the end of the process.
#include "harness.hpp"

namespace pelto::e2e {
namespace {

using MainWindow = E2eTest;

TEST_F(MainWindow, OpensBuiltInStartAddressWithGlobalsBeforePageScripts) {
  auto& app = launch();
  auto boot = wait_boot("https://app.pelto.test/");
  ASSERT_TRUE(boot) << "the page never reported";
  // The page's own address must equal the constant exactly, so a redirect or a changed query fails
  // here.
  EXPECT_EQ((*boot)["href"], kStartAddress);
  // Set by the program's init script, before the page's first inline script.
  EXPECT_EQ((*boot)["panel"], kStartAddress);
  EXPECT_TRUE((*boot)["boot"].is_string()) << boot->dump();
  EXPECT_EQ((*boot)["shell"], "object");
  EXPECT_EQ((*boot)["top"], true);

  auto window = x_->wait_window(app.pid());
  ASSERT_TRUE(window) << "no window of the program";
  // Polled, because a window manager applies the maximized state asynchronously and the window can
  // be found before that.
  EXPECT_TRUE(eventually([&] { return x_->is_maximized(*window); }))
      << "window state: " << testing::PrintToString(x_->net_wm_state(*window));
  // Program name and window class are the configuration's identifier.
  EXPECT_EQ(x_->wm_class(*window), "io.pelto.desktop.amber-tide-relay/io.pelto.desktop.amber-tide-relay");
  // Waiting for the paint report keeps the screenshot from being taken of a window that is still
  // blank.
  ASSERT_TRUE(server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "painted"; }));
  screenshot(test_name());
}

TEST_F(MainWindow, AcceptsStartAddressOnTheAppHostUnchanged) {
  const std::string arg = "https://APP.pelto.test:443/app/other?x=1";
  launch({arg});
  auto boot = wait_boot("https://app.pelto.test/app/other");
  ASSERT_TRUE(boot) << "the page never reported";
  // URL parsing lowercases the host and drops 443, the default port of https, while path and query
  // stay: APP.pelto.test:443 becomes app.pelto.test.
  EXPECT_EQ((*boot)["href"], "https://app.pelto.test/app/other?x=1");
  // The panel global carries argument 1 byte for byte, not its normalised form.
  EXPECT_EQ((*boot)["panel"], arg);
}

TEST_F(MainWindow, RefusesOtherStartAddresses) {
  // One reason for refusal each: plain http, a sibling host, a subdomain of the right host, a path
  // without a host, and an option in place of an address.
  for (const std::string arg : {"http://app.pelto.test/app/other", "https://www.pelto.test/app/other",
                                "https://sub.app.pelto.test/app/other", "/app/other", "--pelto-signout=1"}) {
    SCOPED_TRACE(arg);
    launch({arg});
    auto boot = wait_boot("https://");
    ASSERT_TRUE(boot) << "the page never reported";
    EXPECT_EQ((*boot)["href"], kStartAddress);
    EXPECT_EQ((*boot)["panel"], kStartAddress);
  }
  // The reported address shows only where the page ended up; the request list also catches a
  // refused address that was fetched on the way.
  for (const auto& request : server_->requests())
    EXPECT_EQ(request.find("/app/other"), std::string::npos) << request;
}

TEST_F(MainWindow, TitleFollowsTheLocale) {
  const struct {
    const char* lang;
    // Arabic expects the English title, so being a right-to-left language is not enough to get the
    // Persian one.
    const char* title;
  } cases[] = {
      {"fa_IR.UTF-8", kPersianTitle}, {"en_US.UTF-8", kEnglishTitle}, {"ar_EG.UTF-8", kEnglishTitle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // LC_ALL outranks LANG, so setting both keeps an inherited value from deciding the title.
    auto& app = launch({}, {{"LANG", c.lang}, {"LC_ALL", c.lang}});
    auto window = x_->wait_window(app.pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return x_->title(*window) == c.title; })) << "title: " << x_->title(*window);
  }
}

TEST_F(MainWindow, ProcessExitsZeroWhenItsLastWindowCloses) {
  auto& app = launch();
  // The close is requested only after the page has booted, so this covers a running program and
  // not one still starting.
  ASSERT_TRUE(wait_boot("https://app.pelto.test/"));
  auto window = x_->wait_window(app.pid());
  ASSERT_TRUE(window);
  x_->request_close(*window);
  auto code = app.wait_exit(20s);
  ASSERT_TRUE(code) << "the program did not end after its last window closed";
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace pelto::e2e
