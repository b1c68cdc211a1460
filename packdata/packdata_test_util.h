// Helpers shared by the packdata tests: the old and new data directories,
// and the world the pack converters run in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "storage/free_space.h"
#include "tests/support/cases.h"
#include "tests/support/data_dirs.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace bv::testing {

constexpr const char* kOldDir = "D:\\OLD\\";  // the old database's only data directory
constexpr const char* kNewDir = "E:\\NEW\\";  // the new database's only data directory
constexpr uint8_t FF = NO_PACK;               // a map entry that names no pack

// Makes kOldDir and kNewDir the data directories of the old and the new
// database, creates both, and gives drive E a gigabyte free, on the host
// and in run.drive_free.
inline void MakeOldAndNewDirs(RunState& run, TestHost& host) {
  SetDataDirs(run, MAIN_DB, {kOldDir});
  SetDataDirs(run, BACKUP_DB, {kNewDir});
  host.MakeDir(kOldDir);
  host.MakeDir(kNewDir);
  host.platform().SetDriveFree('E', 1u << 30);
  run.drive_free[DriveIndexOf(kNewDir)] = 1u << 30;
}

// The world a pack converter runs in: kOldDir is the old database's data
// directory and kNewDir, which exists, the new one's; every old file lies
// in directory 0 and drive E has a terabyte free.
class PackWorldTest : public ::testing::Test {
 protected:
  PackWorldTest() {
    SetDataDirs(run, MAIN_DB, {kOldDir});
    SetDataDirs(run, BACKUP_DB, {kNewDir});
    host_.MakeDir("E:\\NEW");
    run.fileloc[MAIN_DB].fill(0);
    run.drive_free[DriveIndexOf("E:")] = uint64_t{1} << 40;
  }

  // Pack counts and the new-to-old map; pid_map is its inverse.
  void SetMaps(uint16_t old_count, uint16_t new_count, std::vector<uint8_t> pidnew) {
    run.npacks_old = old_count;
    run.npacks_new = new_count;
    run.pidnew_map = std::move(pidnew);
    run.pid_map.assign(old_count, NO_PACK);
    for (uint32_t p = 0; p < new_count; ++p)
      if (run.pidnew_map[p] != NO_PACK) run.pid_map[run.pidnew_map[p]] = static_cast<uint8_t>(p);
  }

  TestHost host_;
  RunState run{host_.platform()};
};

}  // namespace bv::testing
