// The main of every GoogleTest program. A program in which a test skipped
// itself (GTEST_SKIP: no sound server, no /dev/full) and none failed exits with
// kSkippedExitCode, which CTest reports as "Not Run (Skipped)" instead of
// "Passed" (see talvox_add_test); the test command fails when a test that must
// run in CI skipped.

#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExitCode = 77;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  const auto* unit = ::testing::UnitTest::GetInstance();
  return unit->skipped_test_count() > 0 ? kSkippedExitCode : 0;
}
