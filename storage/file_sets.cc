// The file sets copied slice by slice (layout: format/file_table.h). A new
// pack without an old pack keeps zero slices.
#include "storage/file_sets.h"

#include <string>

#include "config/db_files.h"
#include "config/stream.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {
namespace {

// The old members of a set, opened as the copy first needs each one.
class OldMembers {
 public:
  OldMembers(const RunState& run, int first_id, int n) : run_(run), first_id_(first_id), n_(n) {}

  Stream* slot(int member) { return &files_[member]; }

  Stream& For(uint32_t pack) {
    const int member = static_cast<int>(pack % static_cast<uint32_t>(n_));
    Stream& file = files_[member];
    if (!file) {
      file = FopenDbfile(run_, first_id_ + member, "rb", MAIN_DB);
      if (!file) {
        db_errno = DB_ERR_NOT_OPENED;
        FatalErrorF(run_, "Cannot Open %s", DbFileName(first_id_ + member).c_str());
      }
    }
    return file;
  }

  void CloseAll() {
    for (Stream& file : files_) file.Close();
  }

 private:
  const RunState& run_;
  int first_id_;
  int n_;
  std::array<Stream, MAX_SET_FILES> files_;
};

// Stores a copy's result as the database layer's error and ends the run
// when the copy failed.
void CheckCopy(const RunState& run, int rc, int new_id) {
  db_errno = rc;
  if (rc != 0)
    FatalErrorF(run, "Failed at Copy_File(%s) <db_errno=%d>", DbFileName(new_id).c_str(), db_errno);
}

}  // namespace

void Copy_File(RunState& run, int first_id, int n, uint32_t size, uint32_t extra) {
  const std::vector<uint8_t>& new_to_old = run.pidnew_map;
  const FileSet set{first_id, n, size, extra};
  const uint32_t new_npacks = run.npacks_new;
  const uint32_t old_npacks = run.npacks_old;
  const uint32_t members = static_cast<uint32_t>(n);

  for (int k = 0; k < n; ++k) {
    const int new_id = first_id + k;
    const uint32_t length = MemberLength(set, new_npacks, k);
    OldMembers old(run, first_id, n);
    Stream new_file;
    // The old member opened with the new file is the one holding the old
    // pack of the member's first new pack (a 0xFF entry is taken as is).
    const int first_member = static_cast<int>(new_to_old[k] % members);
    OpenOldNewAs(run, first_id + first_member, new_id, old.slot(first_member), &new_file, length);

    for (uint32_t j = static_cast<uint32_t>(k); j < new_npacks; j += members) {
      const uint8_t p = new_to_old[j];
      if (p == NO_PACK) continue;  // a new pack starts empty
      Stream& old_file = old.For(p);
      CheckCopy(run,
                CopyFileRange(old_file, new_file, SliceOffset(set, p), SliceOffset(set, j), size,
                              FileBuffer(run)),
                new_id);
      if (extra != 0) {
        CheckCopy(run,
                  CopyFileRange(old_file, new_file, SecondSliceOffset(set, old_npacks, p),
                                SecondSliceOffset(set, new_npacks, j), extra, FileBuffer(run)),
                  new_id);
      }
    }
    old.CloseAll();
    CloseNewFile(run, new_file, length, run.newest_drive);
  }
}

void CopyAllFileSets(RunState& run) {
  for (const FileSet& set : COPIED_FILE_SETS)
    Copy_File(run, set.first_id, set.n, set.size, set.extra);
}

}  // namespace bv
