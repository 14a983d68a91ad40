/*
 * Starts real programs through run and spawn_detached and checks what comes back: output, exit
 * code, or the system's error text. The deadline tests write throwaway shell scripts that refuse
 * to finish, then look through the process list to see that nothing outlives the call. The last
 * part sets locale variables in this very process and compares ui_primary_language with a table.
 * Since children inherit that environment, the variables are put back afterwards.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "leftover_processes.hpp"
#include "platform/system.hpp"

namespace pelto::platform {
namespace {

TEST(Process, PassesEachArgumentWholeAndCapturesOutput) {
  // printf reuses its format for each further argument, so three arguments print three brackets.
  // An argument split at its blank would print a fourth pair, and one read by a shell would lose
  // the text after ";".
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

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tests the condition before the clock, so it runs at least once and a success at the last moment
// still counts. The wait overshoots the timeout by about one 10 ms sleep plus the time the
// condition takes.
bool eventually(const std::function<bool()>& done, Clock::duration timeout = 5s) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A folder of its own with the program "stuck" (a shell script of the given
// body) and "stuck-sleep", a link to sleep: the helper that the script starts
// shows the folder in its command line, so that whatever is left is found.
class StuckProgram {
 public:
  explicit StuckProgram(const std::string& body) {
    std::string pattern = (fs::temp_directory_path() / "pelto-stuck-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable string instead of a temporary's
    // c_str().
    dir_ = ::mkdtemp(pattern.data());
    fs::create_symlink("/bin/sleep", dir_ / "stuck-sleep");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anything executes the script.
    std::ofstream(dir_ / "stuck") << "#!/bin/sh\nhelper='" << (dir_ / "stuck-sleep").string() << "'\n"
                                  << body << "\n";
    fs::permissions(dir_ / "stuck", fs::perms::owner_all);
  }
  ~StuckProgram() {
    // With an error_code, remove_all reports failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  StuckProgram(const StuckProgram&) = delete;
  StuckProgram& operator=(const StuckProgram&) = delete;

  std::string path() const { return (dir_ / "stuck").string(); }
  std::string dir() const { return dir_.string(); }

 private:
  fs::path dir_;
};

TEST(ProcessDeadline, AChildThatDoesNotEndIsKilledWithItsHelpersAndReaped) {
  struct Case {
    const char* what;
    const char* body;
    SpawnOptions streams;
  };
  const SpawnOptions pipes{Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  const SpawnOptions null{Stdio::Null, Stdio::Null, Stdio::Null};
  // An ignored signal stays ignored across exec, so in the first case the helper is deaf to
  // SIGTERM too. In the third the shell exits with 0 at once, yet the pipes never reach their end
  // while the helper holds them, so the call still counts as not ended.
  const Case cases[] = {
      {"deaf to SIGTERM, waiting on a helper that holds its pipes",
       "trap '' TERM\necho partial\n\"$helper\" 1000", pipes},
      {"never ending, with no pipe to read", "exec \"$helper\" 1000", null},
      {"ended at once, its helper still on its pipes", "\"$helper\" 1000 &\nexit 0", pipes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StuckProgram stuck(c.body);
    const auto started = Clock::now();
    auto result = run(stuck.path(), {}, c.streams, 300ms);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), stuck.path() + " did not end within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The child is reaped before the call returns; its helpers die with it.
    EXPECT_TRUE(testing::children_named("stuck").empty());
    // In the second case exec turns the child itself into the helper, so a direct child has to be
    // looked for under both names.
    EXPECT_TRUE(testing::children_named("stuck-sleep").empty());
    // Polled, because a helper started by the script is not this process's child: it cannot be
    // waited for here and may linger briefly after being killed.
    EXPECT_TRUE(eventually([&] { return testing::processes_mentioning(stuck.dir()).empty(); }))
        << ::testing::PrintToString(testing::processes_mentioning(stuck.dir()));
  }
}

TEST(ProcessDeadline, AChildThatEndsInTimeAnswersAsWithoutOne) {
  const auto started = Clock::now();
  auto piped =
      run("sh", {"-c", "echo out; echo err >&2; exit 4"}, {Stdio::Null, Stdio::Pipe, Stdio::Pipe}, 20s);
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_EQ(piped->exit_code, 4);
  EXPECT_EQ(piped->out, "out\n");
  EXPECT_EQ(piped->err, "err\n");
  // Nothing to read: the end of the child alone ends the wait.
  auto quiet = run("sh", {"-c", "exit 3"}, {Stdio::Null, Stdio::Null, Stdio::Null}, 20s);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->exit_code, 3);
  // Output longer than a pipe holds is read while the child runs.
  auto long_output = run("head", {"-c", "200000", "/dev/zero"}, {Stdio::Null, Stdio::Pipe, Stdio::Null}, 20s);
  ASSERT_TRUE(long_output) << long_output.error();
  // A Linux pipe holds 64 KiB by default, so head would block in its write, and run into the
  // deadline, if reading began only after its exit.
  EXPECT_EQ(long_output->out.size(), 200000u);
  // Neither waited for the deadline.
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(run("pelto-no-such-program", {}, {}, 20s).error(), "No such file or directory (os error 2)");
}

TEST(Process, CurrentExecutableIsAnAbsolutePath) {
  auto path = current_executable();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
}

// Puts the locale variables back as they were, so that the processes that later
// tests start run under the same locale as before.
class LocaleVariablesKept {
 public:
  LocaleVariablesKept() {
    for (const char* name : kNames) {
      // The value is copied because a later setenv may invalidate getenv's pointer. Unset
      // variables are not recorded, which is how the destructor knows to leave them unset.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
  }
  ~LocaleVariablesKept() {
    // Clears all four first, so a variable that only the test had set does not survive.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name, value.c_str(), 1);
  }
  LocaleVariablesKept(const LocaleVariablesKept&) = delete;
  LocaleVariablesKept& operator=(const LocaleVariablesKept&) = delete;

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::string>> saved_;
};

TEST(System, UiLanguageFollowsTheLocaleVariables) {
  const LocaleVariablesKept kept;
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* expected;
  };
  // A null leaves the variable unset. LC_ALL "ar_EG.UTF-8" beats LANG "fa_IR" and gives "ar";
  // LANGUAGE "fa:en" beats LANG "en_US" and its first entry gives "fa". "C.UTF-8" names no
  // language, so the answer is empty.
  const Case cases[] = {
      {nullptr, nullptr, "fa_IR.UTF-8", "fa"},
      {nullptr, nullptr, "fa_AF", "fa"},
      {nullptr, nullptr, "en_US.UTF-8", "en"},
      {nullptr, "ar_EG.UTF-8", "fa_IR", "ar"},
      {"fa:en", nullptr, "en_US", "fa"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "FA_IR", "fa"},
      {nullptr, nullptr, "En-GB", "en"},
      {nullptr, nullptr, "\xC3\x89N_X", "\xC3\x89n"},  // only ASCII letters are lower-cased
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LANG", c.lang}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    // The table has no column for this one; a value inherited from the environment could otherwise
    // decide the result.
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(ui_primary_language(), c.expected) << (c.lang ? c.lang : "(none)");
  }
}

}  // namespace
}  // namespace pelto::platform
