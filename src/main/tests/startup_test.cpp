#include "startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app_fixture.hpp"
#include "shared_signin/store.hpp"

extern char** environ;

namespace pelto::app {
namespace {

using testing::ScopedEnv;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

TEST(StartAddress, IsBuiltFromTheApplicationHost) { EXPECT_EQ(start_address_builtin(), kStart); }

TEST(ModeDecision, TestsEveryArgumentWholeAndTheStateFlagWins) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Normal},
      {{"prog"}, Mode::Normal},
      {{"prog", "--pelto-signout"}, Mode::Signout},
      {{"prog", "--pelto-signin-state"}, Mode::SigninState},
      {{"prog", "--pelto-signout", "--pelto-signin-state"}, Mode::SigninState},
      {{"prog", "--pelto-signin-state", "x", "--pelto-signout"}, Mode::SigninState},
      {{"--pelto-signout"}, Mode::Signout},  // argument 0 counts too
      {{"prog", "--pelto-signout", kStart}, Mode::Signout},
      {{"prog", "--pelto-signout=1"}, Mode::Normal},
      {{"prog", "--PELTO-SIGNOUT"}, Mode::Normal},
      {{"prog", " --pelto-signout"}, Mode::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_mode(c.args), c.mode) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(StartAddressRule, AcceptsOnlyHttpsOnTheSameHostAndKeepsTheTextAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string other = "https://app.pelto.test:8443/app/other?x=1#f";
  const std::string upper = "HTTPS://APP.Pelto.Test/app/amber-tide-relay";
  const Case cases[] = {
      {{"prog"}, kStart},
      {{"prog", other}, other},
      {{"prog", upper}, upper},
      {{"prog", "https://user:pw@app.pelto.test/x"}, "https://user:pw@app.pelto.test/x"},
      {{"prog", "https:app.pelto.test/x"}, "https:app.pelto.test/x"},  // the standard's lenient forms
      {{"prog", "https:\\\\app.pelto.test\\x"}, "https:\\\\app.pelto.test\\x"},
      {{"prog", "http://app.pelto.test/app/amber-tide-relay"}, kStart},
      {{"prog", "wss://app.pelto.test/"}, kStart},
      {{"prog", "https://sub.app.pelto.test/"}, kStart},
      {{"prog", "https://pelto.test/"}, kStart},
      {{"prog", "https://foreign.test/"}, kStart},
      {{"prog", "/app/amber-tide-relay"}, kStart},
      {{"prog", "--pelto-signout=1"}, kStart},
      {{"prog", "unrelated", other}, kStart},
      // Hosts that browsers read otherwise than GUri did: the ";" stays in the host,
      // a form feed is no part of a scheme, and the trailing dot of a host is kept.
      {{"prog", "https://app.pelto.test;.foreign.test/"}, kStart},
      {{"prog", "htt\fps://app.pelto.test/"}, kStart},
      {{"prog", "https://app.pelto.test\xEF\xBC\x8E/x"}, kStart},
      {{"prog", "https://\xEF\xBD\x81pp.pelto.test/x"}, "https://\xEF\xBD\x81pp.pelto.test/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_start_address(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(EnvironmentDefaults, SetOnlyAbsentVariables) {
  const ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  const ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case c : {Case{nullptr, "1"}, Case{"", ""}, Case{"0", "0"}, Case{"yes", "yes"}}) {
    for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
      if (c.before) {
        setenv(name, c.before, 1);
      } else {
        unsetenv(name);
      }
    }
    ASSERT_TRUE(apply_environment_defaults());
    for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
      const char* value = std::getenv(name);
      ASSERT_NE(value, nullptr) << name;
      EXPECT_STREQ(value, c.after) << name;
    }
  }
}

TEST(Title, FollowsTheUserInterfaceLanguage) {
  // LANG is put back too: a child started later (the speech tool, say) may not
  // start at all under a locale that is not installed.
  const ScopedEnv language("LANGUAGE", std::nullopt);
  const ScopedEnv all("LC_ALL", std::nullopt);
  const ScopedEnv messages("LC_MESSAGES", std::nullopt);
  const ScopedEnv lang_variable("LANG", std::nullopt);
  for (auto [lang, title] : {std::pair{"fa_IR.UTF-8", kPersianTitle},
                             {"fa_AF", kPersianTitle},
                             {"en_US.UTF-8", kEnglishTitle},
                             {"ar_EG.UTF-8", kEnglishTitle}}) {
    setenv("LANG", lang, 1);
    EXPECT_EQ(app_title_for_ui_language(), title) << lang;
  }
  EXPECT_EQ(kPersianTitle.size(), 28u);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

TEST(RunMain, AModeSetsNoEnvironmentDefaultAndOpensNoWindow) {
  const ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  const ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
  // Neither mode may reach the user's own sign-in: a private directory whose lock
  // this test holds, and a session bus that does not exist.
  char pattern[] = "/tmp/pelto-modes-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const ScopedEnv signin_dir("PELTO_SIGNIN_DIR", dir);
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus");
  {
    auto lock = signin::acquire_device_lock(dir, std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    EXPECT_EQ(run_main({"prog", "--pelto-signout"}), 2);  // busy
    EXPECT_EQ(run_main({"prog", "--pelto-signin-state", "--pelto-signout"}), 0);
  }
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The shell itself, on a normal start with neither WEBKIT variable set: on a
// session bus with a Secret Service (whose connection keeps threads of its own)
// and with no display, so that it ends when the toolkit cannot start. A probe
// preloaded into it counts, at each of the two writes, the threads that the
// program has started and that still run.
TEST(RunMain, WritesTheEnvironmentDefaultsWhileNoOtherThreadRuns) {
  char pattern[] = "/tmp/pelto-setenv-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::string asan = "verify_asan_link_order=0";  // the probe is preloaded before the sanitizer's runtime
  if (const char* value = std::getenv("ASAN_OPTIONS")) asan = std::string(value) + ":" + asan;
  std::vector<std::string> args = {PELTO_WITH_KEYRING,
                                   "env",
                                   "-u",
                                   "DISPLAY",
                                   "-u",
                                   "WAYLAND_DISPLAY",
                                   "-u",
                                   "GDK_BACKEND",
                                   "-u",
                                   "WEBKIT_DISABLE_DMABUF_RENDERER",
                                   "-u",
                                   "WEBKIT_DISABLE_COMPOSITING_MODE",
                                   "-u",
                                   "PELTO_SHARED_SIGNIN",
                                   "PELTO_SIGNIN_DIR=" + dir + "/signin",
                                   "PELTO_SETENV_PROBE=" + dir + "/probe",
                                   std::string("LD_PRELOAD=") + PELTO_SETENV_PROBE,
                                   "ASAN_OPTIONS=" + asan,
                                   PELTO_APP_BINARY};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err = dir + "/err";
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(file_text(err).find("error while running pelto desktop shell: "), std::string::npos)
      << file_text(err);
  EXPECT_EQ(file_text(dir + "/probe"),
            "WEBKIT_DISABLE_DMABUF_RENDERER 0\nWEBKIT_DISABLE_COMPOSITING_MODE 0\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelto::app
