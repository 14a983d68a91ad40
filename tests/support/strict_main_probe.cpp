// Cases for the strict main's own tests (tests/support/CMakeLists.txt): one that
// passes, one that skips, and, when PELTO_PROBE_DISABLED is set, a disabled one.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Skips) { GTEST_SKIP() << "as a test that the environment cannot run does"; }

class Disabled : public ::testing::Test {
 public:
  void TestBody() override {}
};

// Registered at start-up, so that one binary serves with and without it.
const bool registered = [] {
  if (std::getenv("PELTO_PROBE_DISABLED") != nullptr) {
    ::testing::RegisterTest("Probe", "DISABLED_NeverRuns", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new Disabled; });
  }
  return true;
}();

}  // namespace
