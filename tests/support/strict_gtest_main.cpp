// The main of the test binaries that need a session of their own (end-to-end,
// faults): a run that ran no test, or skipped one, fails, so that neither a filter
// that matches nothing nor a test that the environment cannot run ever counts as
// passed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return status;
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() == 0) {
    std::fprintf(stderr, "tests: no test matches the filter\n");
    return 1;
  }
  if (unit->skipped_test_count() > 0) {
    std::fprintf(stderr, "tests: %d test(s) skipped; a test that cannot run fails\n",
                 unit->skipped_test_count());
    return 1;
  }
  return status;
}
