// The main of every test binary: a run that ran no test, or skipped one, fails,
// and so does a binary that holds a disabled test, so that neither a filter that
// matches nothing, nor a test that the environment cannot run, nor one switched
// off ever counts as passed. A listing (--gtest_list_tests, as the build
// registers the cases) that lists nothing fails too.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto* unit = ::testing::UnitTest::GetInstance();
  // Counted over the whole binary, whatever the filter: a disabled test is
  // registered nowhere and would never run.
  if (unit->disabled_test_count() > 0 && !GTEST_FLAG_GET(also_run_disabled_tests)) {
    std::fprintf(stderr, "tests: %d disabled test(s); a test that never runs fails\n",
                 unit->disabled_test_count());
    return 1;
  }
  if (unit->test_to_run_count() == 0) {
    std::fprintf(stderr, "tests: no test matches the filter\n");
    return 1;
  }
  if (GTEST_FLAG_GET(list_tests)) return status;
  if (unit->skipped_test_count() > 0) {
    std::fprintf(stderr, "tests: %d test(s) skipped; a test that cannot run fails\n",
                 unit->skipped_test_count());
    return 1;
  }
  return status;
}
