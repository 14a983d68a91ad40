#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system.hpp"

namespace pelto::platform {
namespace {

TEST(Process, PassesEachArgumentWholeAndCapturesOutput) {
  auto result = run("printf", {"[%s]", "a b", "-n", "; rm -rf /"}, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->out, "[a b][-n][; rm -rf /]");
}

TEST(Process, ReportsTheExitCodeAndKeepsStderrApart) {
  auto result = run("sh", {"-c", "echo out; echo err >&2; exit 3"}, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
}

TEST(Process, AMissingProgramIsAStartFailureWithTheSystemText) {
  auto result = run("pelto-no-such-program", {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached("pelto-no-such-program", {}, {}));
}

TEST(Process, CurrentExecutableIsAnAbsolutePath) {
  auto path = current_executable();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
}

TEST(System, UiLanguageFollowsTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "fa_IR.UTF-8", "fa"}, {nullptr, nullptr, "fa_AF", "fa"},
      {nullptr, nullptr, "en_US.UTF-8", "en"}, {nullptr, "ar_EG.UTF-8", "fa_IR", "ar"},
      {"fa:en", nullptr, "en_US", "fa"},       {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LANG", c.lang}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(ui_primary_language(), c.expected) << (c.lang ? c.lang : "(none)");
  }
}

}  // namespace
}  // namespace pelto::platform
