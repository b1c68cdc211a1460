// The main of every test program: GoogleTest's own, but that each test
// starts with db_errno, the database layer's one process-wide value, at 0,
// as a run of the program does. ctest runs every test in a process of its
// own; a test program run whole must give each test the same start.
#include <gtest/gtest.h>

#include "procenv/fatal.h"

namespace {

class FreshDbErrno : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*test*/) override { bv::db_errno = 0; }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDbErrno);
  return RUN_ALL_TESTS();
}
