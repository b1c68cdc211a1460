/*
 * Exercises the opening of named shared segments, the creation of the layer's semaphores and the
 * error codes both leave behind. The fixture gives each of its tests segments under a prefix of
 * their own and a platform that wraps the host one, records the calls made through it and can be
 * told to refuse one. Tests create segments through the fixture as the server would, call the
 * layer through the wrapper, then compare return codes, recorded calls and printed text. The error
 * code and the attached segments are process-wide, so they are reset around each fixture test.
 */
#include "procenv/db_layer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bv/db.h"
#include "procenv/fatal.h"
#include "procenv/procenv_test_support.h"

namespace bv {
namespace {

using testing::FaultOp;
using testing::FaultPlatform;
using testing::MakeTestHostPlatform;
using testing::TestSegments;

class DbLayerTest : public ::testing::Test {
 protected:
  // The members initialise in declaration order: the host platform needs the prefix of segs_, and
  // the wrapper needs the host platform, so the fields below must keep their order.
  DbLayerTest() : host_(MakeTestHostPlatform(segs_.prefix())), platform_(host_.get()) {
    db_errno = DB_ERR_NONE;
    ResetDbLayer();
  }
  ~DbLayerTest() override {
    db_errno = DB_ERR_NONE;
    // Runs before the members are destroyed, so the accesses held in process-wide variables are
    // dropped while the platform and the segments still exist.
    ResetDbLayer();
  }

  TestSegments segs_;
  std::unique_ptr<Platform> host_;
  FaultPlatform platform_;
  RunState run{platform_};
};

TEST(SegmentNameTest, SegmentNamesAreThePosixObjectsOfTheSameName) {
  EXPECT_EQ(SegmentObjectName(PID_TABLE_SEGMENT, ""), "/BVPID20");
  EXPECT_EQ(SegmentObjectName(FEED_SEGMENT, ""), "/BVBMF20");
  EXPECT_EQ(SegmentObjectName(USER_SEGMENT, ""), "/USERBMF");
  EXPECT_EQ(SegmentObjectName(USER_PID_SEGMENT, ""), "/USERBMPID");
  // A prefix goes between the slash and the last component, which keeps the segments of a test
  // apart from those of the bare name.
  EXPECT_EQ(SegmentObjectName(PID_TABLE_SEGMENT, "t.7."), "/t.7.BVPID20");
  EXPECT_EQ(PID_TABLE_SEGMENT, "\\SHAREMEM\\BVPID20");
  EXPECT_EQ(FEED_SEGMENT, "\\SHAREMEM\\BVBMF20");
  EXPECT_EQ(USER_SEGMENT, "\\SHAREMEM\\USERBMF");
  EXPECT_EQ(USER_PID_SEGMENT, "\\SHAREMEM\\USERBMPID");
}

TEST_F(DbLayerTest, GetNamedSegmentSharesTheBytesOfAnExistingSegment) {
  std::span<uint8_t> mine = segs_.Create(FEED_SEGMENT, 128);
  std::unique_ptr<SharedSegment> seg;
  ASSERT_EQ(GetNamedSegment(platform_, FEED_SEGMENT, &seg), 0);
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(seg->bytes().size(), 128u);
  // Writing from each side in turn, the last byte included, shows that both map the same memory; a
  // private copy would pass the size check but fail here.
  mine[5] = 0xAB;
  EXPECT_EQ(seg->bytes()[5], 0xAB);
  seg->bytes()[127] = 0xCD;
  EXPECT_EQ(mine[127], 0xCD);
}

TEST_F(DbLayerTest, GetNamedSegmentReportsAMissingOrUnsizedSegment) {
  std::unique_ptr<SharedSegment> seg;
  EXPECT_EQ(GetNamedSegment(platform_, USER_SEGMENT, &seg), OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(seg, nullptr);
  segs_.Create(USER_PID_SEGMENT, 0);  // created but not yet sized by its server
  // Only failure is required here, not a particular code, unlike the missing segment above.
  EXPECT_NE(GetNamedSegment(platform_, USER_PID_SEGMENT, &seg), 0);
  EXPECT_EQ(seg, nullptr);
  EXPECT_EQ(platform_.out(), "");
}

TEST_F(DbLayerTest, DbInitVarTakesThePackCountAndMakesElevenSemaphores) {
  run.db_config.version = DbConfig::kVersion;
  run.db_config.npacks = 6;
  ASSERT_EQ(dbInitVar(run), 0);
  EXPECT_EQ(run.npacks_old, 6);
  EXPECT_EQ(db_errno, 0);
  EXPECT_EQ(platform_.out(), "");
  // Five mutexes not owned, the event semaphore reset, five mutexes.
  std::vector<std::pair<bool, bool>> expected(11, {false, false});
  expected[5] = {true, false};
  EXPECT_EQ(platform_.semaphores(), expected);
  // A set drops duplicates, so eleven entries mean that no two locks got the same handle; zero is
  // excluded because it stands for no semaphore.
  std::set<SemHandle> handles(run.db_locks.begin(), run.db_locks.end());
  EXPECT_EQ(handles.size(), 11u);
  EXPECT_EQ(handles.count(0), 0u);
}

TEST_F(DbLayerTest, DbInitVarStopsAtTheFirstSemaphoreThatFails) {
  for (int n = 1; n <= NUM_DB_LOCKS; ++n) {
    db_errno = DB_ERR_NONE;
    ResetDbLayer();
    TestSegments segs;
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs.prefix());
    FaultPlatform platform(host.get());
    RunState fresh{platform};
    // The index counts from 0, so n = 1 refuses the first creation and n = 11 the last.
    platform.FailNth(FaultOp::kSemaphore, n - 1);
    fresh.db_config.npacks = 9;
    EXPECT_EQ(dbInitVar(fresh), -1) << n;
    EXPECT_EQ(db_errno, -22) << n;
    // The pack count is taken before the first semaphore is made, so it is set even when creation
    // fails at once.
    EXPECT_EQ(fresh.npacks_old, 9) << n;
    // The refused attempt is counted and nothing is tried after it: for n = 3 there are three
    // attempts, not eleven.
    EXPECT_EQ(platform.count(FaultOp::kSemaphore), n);
    EXPECT_EQ(platform.out(),
              n == 6 ? "Cannot CreateEventSem(),rc=8!\n" : "Cannot CreateMutexSem(),rc=8!\n")
        << n;
    // Handles made before the failure stay in place and the rest remain zero: for n = 3, locks 0
    // and 1 are set and 2 to 10 are not.
    for (int i = 0; i < NUM_DB_LOCKS; ++i)
      EXPECT_EQ(fresh.db_locks[static_cast<size_t>(i)] != 0, i < n - 1) << n << " " << i;
  }
}

TEST_F(DbLayerTest, CreateSemaphoreLinesNameTheSemaphore) {
  platform_.FailNth(FaultOp::kSemaphore, 0);
  EXPECT_EQ(CreateMutexSem(run, "dbsem", true, 1), 0u);
  // Arming with 0 again hits the next creation although one was already attempted, so the index
  // counts from this call.
  platform_.FailNth(FaultOp::kSemaphore, 0);
  EXPECT_EQ(CreateEventSem(run, "ev", true, 2), 0u);
  EXPECT_EQ(platform_.out(),
            "Cannot CreateMutexSem(dbsem),rc=8!\nCannot CreateEventSem(ev),rc=8!\n");
  // Refused attempts are recorded too, each as the event flag followed by the initial state.
  EXPECT_EQ(platform_.semaphores(),
            (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
}

TEST_F(DbLayerTest, AttachFeedSegmentOpensTheFeedSegment) {
  EXPECT_EQ(AttachFeedSegment(platform_), OS_ERROR_FILE_NOT_FOUND);
  segs_.Create(FEED_SEGMENT);
  EXPECT_EQ(AttachFeedSegment(platform_), 0);
  // The name appears twice because the failed open is recorded as well as the one that succeeded.
  EXPECT_EQ(platform_.segments_opened(),
            (std::vector<std::string>{std::string(FEED_SEGMENT), std::string(FEED_SEGMENT)}));
}

TEST_F(DbLayerTest, AttachUserSegmentsOpensThemForKinds3And4Only) {
  for (uint16_t kind = 0; kind <= 17; ++kind) {
    // The list of opened names grows over the whole loop, so each kind is judged by the difference
    // from this size.
    size_t before = platform_.segments_opened().size();
    uint16_t rc = AttachUserSegments(platform_, kind);
    if (kind == 3 || kind == 4) {
      EXPECT_EQ(rc, OS_ERROR_FILE_NOT_FOUND) << kind;
      // The second is not tried when the first is missing.
      EXPECT_EQ(platform_.segments_opened().size(), before + 1) << kind;
      EXPECT_EQ(platform_.segments_opened().back(), USER_SEGMENT) << kind;
    } else {
      EXPECT_EQ(rc, 0) << kind;
      EXPECT_EQ(platform_.segments_opened().size(), before) << kind;
    }
  }
}

TEST_F(DbLayerTest, AttachUserSegmentsReportsTheSecondSegment) {
  segs_.Create(USER_SEGMENT);
  EXPECT_EQ(AttachUserSegments(platform_, 4), OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform_.segments_opened(),
            (std::vector<std::string>{std::string(USER_SEGMENT), std::string(USER_PID_SEGMENT)}));
  segs_.Create(USER_PID_SEGMENT);
  // The first segment is opened again here, its new access replacing the one kept from the call
  // above.
  EXPECT_EQ(AttachUserSegments(platform_, 3), 0);
}

}  // namespace
}  // namespace bv
