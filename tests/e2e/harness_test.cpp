// The harness's own checks of the program: a crash and a sanitizer's report fail
// the test that saw them, whether or not the test looked at the exit status or
// the output.
#include "harness.hpp"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <filesystem>

namespace pelto::e2e {
namespace {

using Harness = E2eTest;

TEST_F(Harness, AProgramThatCrashedFailsTheTest) {
  const std::string log = artifacts_dir() + "/" + test_name() + ".log";
  std::filesystem::remove(log);
  AppProcess crashed({"/bin/sh", "-c", "kill -SEGV $$"}, {}, log);
  ASSERT_EQ(crashed.wait_exit(), 128 + SIGSEGV);
  EXPECT_NONFATAL_FAILURE(crashed.kill(), "crashed");

  // Ended by the harness: no crash.
  AppProcess ended({"/bin/sleep", "60"}, {}, log);
  ASSERT_TRUE(ended.running());
  ended.kill();
  EXPECT_EQ(ended.wait_exit(), 128 + SIGTERM);
}

// A report in the program's output fails the test even when the program went on
// and ended well; the output from before it started is not its own.
TEST_F(Harness, AReportInTheProgramsOutputFailsTheTest) {
  const std::string log = artifacts_dir() + "/" + test_name() + ".log";
  std::filesystem::remove(log);
  const std::string report = "x.cpp:1:2: runtime error: load of misaligned address";
  {
    AppProcess earlier({"/bin/sh", "-c", "echo '" + report + "' >&2"}, {}, log);
    ASSERT_EQ(earlier.wait_exit(), 0);
    EXPECT_NONFATAL_FAILURE(earlier.kill(), report);
  }
  AppProcess later({"/bin/sh", "-c", "echo 'ERROR: is not a report' >&2"}, {}, log);
  ASSERT_EQ(later.wait_exit(), 0);
  later.kill();
  EXPECT_EQ(sanitizer_report_in(log), report + "\nERROR: is not a report\n");
}

#ifdef PELTO_E2E_SANITIZER_PROBE
// A program built like the shell, with a fault of each sanitizer's: its report
// fails the test, by the sandbox's report file (AddressSanitizer) or in its output
// (UndefinedBehaviorSanitizer, which writes there whatever log_path says), and
// the abort that the options ask for is a crash.
TEST_F(Harness, ASanitizerReportFailsTheTest) {
  const std::string log = artifacts_dir() + "/" + test_name() + ".log";
  std::filesystem::remove(log);
  const auto aborting = [](const char* name) {
    const char* options = std::getenv(name);
    return std::string(options ? options : "") + ":abort_on_error=1";
  };
  const std::map<std::string, std::string> env{{"ASAN_OPTIONS", aborting("ASAN_OPTIONS")},
                                               {"UBSAN_OPTIONS", aborting("UBSAN_OPTIONS")}};
  {
    AppProcess probe({PELTO_E2E_SANITIZER_PROBE, "heap-use-after-free"}, env, log);
    ASSERT_EQ(probe.wait_exit(), 128 + SIGABRT);
    EXPECT_NONFATAL_FAILURE(probe.kill(), "crashed");
    EXPECT_NONFATAL_FAILURE(fail_on_sanitizer_reports(test_name()), "heap-use-after-free");
  }
  AppProcess probe({PELTO_E2E_SANITIZER_PROBE, "signed-overflow"}, env, log);
  ASSERT_EQ(probe.wait_exit(), 128 + SIGABRT);
  EXPECT_NONFATAL_FAILURE(probe.kill(), "signed integer overflow");
}
#endif

}  // namespace
}  // namespace pelto::e2e
