#include "setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "config/app_context.hpp"
#include "leftover_processes.hpp"
#include "offline.hpp"
#include "scripts/page_scripts.hpp"
#include "startup.hpp"

namespace pelto::app {
namespace {

using testing::AppFixture;
using testing::FakePrograms;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

TEST(DebugQuote, WritesAValidDoubleQuotedLiteral) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"fa", "\"fa\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {std::string("\0"
                   "1",
                   2),
       "\"\\u{0}1\""},  // "\01" would read as an octal escape
      {"it's", "\"it's\""},
      {"\x7f", "\"\\u{7f}\""},
      {"a\u00a0b", "\"a\\u{a0}b\""},  // a space other than U+0020
      {"\u200d", "\"\\u{200d}\""},    // a format character
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},
      {"\ue000", "\"\\u{e000}\""},       // private use
      {"e\u0301", "\"e\\u{301}\""},      // a grapheme extender
      {"\U000e0001", "\"\\u{e0001}\""},  // a format character outside the BMP
      {"رلهٔ", "\"رله\\u{654}\""},        // the hamza above is a combining mark
      {"\xff", "\"\\u{fffd}\""},         // not UTF-8
      // Each ill-formed sequence is one U+FFFD, and the text after it stays.
      {"\xe2\x82z\xf0\x9f\x98", "\"\\u{fffd}z\\u{fffd}\""},
      {"\xed\xa0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""},  // a surrogate
      {std::string("\0\xff"
                   "1",
                   3),
       "\"\\0\\u{fffd}1\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\U0001F4E1", "\"\U0001F4E1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}

TEST(InitScript, SetsTheTwoGlobalsThenThePageScript) {
  const auto script = main_init_script(kStart, "fa");
  const std::string head = "window.__PL_PANEL_URL=\"" + kStart + "\";\nwindow.__PL_BOOT_LANG=\"fa\";\n";
  ASSERT_EQ(script.substr(0, head.size()), head);
  EXPECT_EQ(script.substr(head.size()), scripts::app_script());
  EXPECT_NE(main_init_script(kStart, "").find("window.__PL_BOOT_LANG=\"\";\n"), std::string::npos);
  EXPECT_NE(main_init_script("https://h/\"\\\n", "").find("=\"https://h/\\\"\\\\\\n\";"), std::string::npos);
}

TEST(InstallerLanguage, ReadsTheLastNumberOfTheRegOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> language;
  };
  const std::string head =
      "\r\nHKEY_CURRENT_USER\\Software\\pelto\\Pelto-amber-tide-relay\r\n    Installer Language    REG_SZ   "
      " ";
  const Case cases[] = {
      {head + "1065\r\n\r\n", "fa"},
      {head + "2057", "en"},
      {head + "3073", "ar"},
      {head + "1033", "en"},
      {head + "1025", "ar"},
      {head + "1049", ""},
      {head + "+1065", "fa"},
      {head + "-1065", {}},
      {head + "0x429", {}},
      {head + "1065a", {}},
      {head + "4294967296", {}},
      {head + "4294967295", ""},
      {head + "+", {}},
      {"", {}},
      {"\n\n  \u2003", {}},
      {"1065\u2003", "fa"},
      // An ill-formed sequence is no white space.
      {head + "1065\xC2\x85", "fa"},  // U+0085 is
      {"\xFF\r\n1065", "fa"},
      {head + "1065\xFF", {}},
      {head + "1065 \xE2\x80", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_language_from_reg_output(c.output), c.language) << c.output;
  }
}

TEST(InstallerLanguage, AsksRegForTheKeyUnderTheIdentifiersSecondSegment) {
  FakePrograms programs;
  programs.add(
      "reg",
      "printf '\\r\\nHKEY_CURRENT_USER\\\\x\\r\\n    Installer Language    REG_SZ    1065\\r\\n\\r\\n'");
  auto config = config::generate_app_context();
  EXPECT_EQ(probe_installer_language(config), "fa");
  const auto runs = programs.runs("reg");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"query", "HKCU\\Software\\pelto\\Pelto-amber-tide-relay", "/v",
                                               "Installer Language"}));
}

TEST(InstallerLanguage, TriesTheNextCandidateOnlyWhenNoNumberCame) {
  FakePrograms programs;
  // Answers a number only for the key under "b".
  programs.add("reg", "case \"$2\" in *\\\\b\\\\*) echo 1049;; *) echo 'ERROR: not found' >&2;; esac");
  auto config = config::generate_app_context();
  config.identity.publisher = "pub";
  config.identity.identifier = "a.b.c";
  EXPECT_EQ(probe_installer_language(config), "");  // 1049 is none of the three, and ends the probe
  auto runs = programs.runs("reg");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][1], "HKCU\\Software\\pub\\Pelto-amber-tide-relay");
  EXPECT_EQ(runs[1][1], "HKCU\\Software\\b\\Pelto-amber-tide-relay");

  config.identity.publisher.reset();
  config.identity.identifier = "a..b";
  EXPECT_EQ(probe_installer_language(config), "");
  runs = programs.runs("reg");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2][1], "HKCU\\Software\\\\Pelto-amber-tide-relay");

  config.identity.identifier = "nodots";
  EXPECT_EQ(probe_installer_language(config), "");
  EXPECT_EQ(programs.runs("reg").size(), 3u);  // no candidate: reg never starts
}

TEST(InstallerLanguage, AStuckRegIsGivenUpAndTheNextCandidateTried) {
  FakePrograms programs;
  // Never ends for the key under "pub"; answers for the one under "b".
  programs.add("reg", "case \"$2\" in *\\\\pub\\\\*) " + programs.stuck() + ";; *) echo 1065;; esac");
  auto config = config::generate_app_context();
  config.identity.publisher = "pub";
  config.identity.identifier = "a.b.c";
  EXPECT_EQ(probe_installer_language(config), "fa");
  const auto runs = programs.runs("reg");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][1], "HKCU\\Software\\pub\\Pelto-amber-tide-relay");
  EXPECT_EQ(runs[1][1], "HKCU\\Software\\b\\Pelto-amber-tide-relay");
  // The stuck run and its helper are gone, the run reaped.
  EXPECT_TRUE(pelto::testing::children_named("reg").empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pelto::testing::processes_mentioning(programs.dir()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pelto::testing::processes_mentioning(programs.dir()), std::vector<pid_t>{});
}

TEST(InstallerLanguage, NoRegProgramGivesTheEmptyText) {
  FakePrograms programs;  // reg is not on this machine's PATH either
  ::setenv("PATH", programs.dir().c_str(), 1);
  EXPECT_EQ(probe_installer_language(config::generate_app_context()), "");
}

TEST(FirstAddress, OpensHttpAddressesAndTheBuiltInPageOtherwise) {
  auto external = main_page_address(kStart);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->kind, shell::PageAddress::Kind::External);
  EXPECT_EQ(external->value, kStart);
  for (const char* text : {"HTTPS://app.pelto.test/", "htt", "", "ftp://x/"}) {
    auto address = main_page_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->kind, shell::PageAddress::Kind::Asset) << text;
    EXPECT_EQ(address->value, "index.html");
  }
  for (const char* text : {"httpfoo", "http"}) {
    auto bad = main_page_address(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().rfind("invalid start address", 0), 0u) << text;
  }
}

class MainWindow : public AppFixture {};

TEST_F(MainWindow, OpensWithEveryItsSettings) {
  FakePrograms programs;
  programs.add("reg", "echo 1065");
  start(kStart, "Amber Tide Relay");
  auto main = fake_->window("main");
  ASSERT_TRUE(main);
  const auto& o = main->options;
  EXPECT_EQ(o.title, "Amber Tide Relay");
  EXPECT_EQ(o.address.kind, shell::PageAddress::Kind::External);
  EXPECT_EQ(o.address.value, kStart);
  EXPECT_EQ(o.inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_EQ(o.min_inner_size, (shell::LogicalSize{480, 360}));
  EXPECT_TRUE(o.maximized);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.focus);
  EXPECT_FALSE(o.drag_drop_handler);
  ASSERT_EQ(o.init_scripts.size(), 1u);
  EXPECT_EQ(o.init_scripts[0], main_init_script(kStart, "fa"));
  // The offline page replaces the engine's error page.
  EXPECT_FALSE(main->builtin_error_page);
  EXPECT_EQ(main->navigation_handlers, 1);
  EXPECT_EQ(stop(), 0);
}

TEST_F(MainWindow, ANonWebStartAddressOpensTheBuiltInPageWithoutTheOfflineHook) {
  start("HTTPS://app.pelto.test/");
  auto main = fake_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.address.kind, shell::PageAddress::Kind::Asset);
  EXPECT_EQ(main->url, "pelto-app://localhost/index.html");
  EXPECT_TRUE(main->builtin_error_page);
  EXPECT_EQ(main->navigation_handlers, 0);
}

TEST_F(MainWindow, AFailedNavigationShowsTheOfflinePageAndOthersDoNot) {
  start(kStart, "window title");
  fake_->complete_navigation("main", {true, 0, kStart});
  fake_->complete_navigation("main", {false, 14, kStart});
  EXPECT_TRUE(fake_->window("main")->html_shown.empty());
  fake_->complete_navigation("main", {false, 12, "https://app.pelto.test/elsewhere"});
  auto main = fake_->window("main");
  ASSERT_EQ(main->html_shown.size(), 1u);
  // The page's title is the title rule's, computed again.
  EXPECT_EQ(main->html_shown[0], scripts::build_offline_page(app_title_for_ui_language(), kStart, 12));
  fake_->complete_navigation("main", {false, 0, kStart});
  EXPECT_EQ(fake_->window("main")->html_shown.size(), 2u);
}

TEST_F(MainWindow, TheLoopEndsWithZeroWhenTheLastWindowCloses) {
  start(kStart);
  fake_->user_close("main");
  EXPECT_EQ(wait_for_exit(), 0);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

using ::testing::ExitedWithCode;

TEST(SetupDeathTest, AFailedSetupStepEndsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Runner : testing::AppFixture {
          void TestBody() override {}
          void go() {
            start_with([](shell::AppHandle app) -> Status {
              return app.create_window(shell::WindowOptions{.label = ""}).map([](shell::Window) {});
            });
            wait_for_exit(std::chrono::seconds(5));
          }
        } runner;
        runner.go();
        std::exit(0);
      },
      ExitedWithCode(1), "error while running the setup step: a window needs a label");
}

TEST(SetupDeathTest, AnHttpFirstAddressThatIsNoUrlEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Runner : testing::AppFixture {
          void TestBody() override {}
          void go() {
            start_with([](shell::AppHandle app) { return setup_app(app, "t", "httpfoo"); });
            wait_for_exit(std::chrono::seconds(5));
          }
        } runner;
        runner.go();
        std::exit(0);
      },
      ExitedWithCode(1), "invalid start address");
}

}  // namespace
}  // namespace pelto::app
