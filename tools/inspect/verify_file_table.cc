/*
 * Judges the new files as wholes and the plain copied or emptied ones by content. VerifySizes runs
 * before the pieces and decides which files are long enough to be compared; the slice and profile
 * rules ask Usable first and then leave the comparing to ExpectCopy and ExpectFill. The
 * reservation files have no file id, so they are looked up by path in the server directory.
 */
#include "config/db_files.h"
#include "format/file_table.h"
#include "format/space_estimate.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// Every new file: in one directory, its data length + 1 bytes long,
// the end marker last.
void Verifier::VerifySizes() {
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    const size_t i = static_cast<size_t>(id);
    const std::vector<int>& dirs = new_.loc.dirs[i];
    if (dirs.empty()) {
      Differ(DbFileName(id), -1, "file of the new database", "present", "missing");
      // Leaves the usable flag false, so no rule that asks for it opens the missing file.
      continue;
    }
    for (size_t k = 1; k < dirs.size(); ++k) {
      Differ(new_db_.data_dirs[static_cast<size_t>(dirs[k])] + DbFileName(id), -1,
             "file of the new database", "in one data directory",
             "also in " + new_db_.data_dirs[static_cast<size_t>(dirs[0])]);
    }
    const uint64_t data = DbFileLength(id, result_->new_npacks, result_->new_header);
    const int64_t len = new_.length[i];
    // The marker is looked for only when the length is exact, so a file of the wrong length is
    // reported once and not again for its marker.
    if (len != static_cast<int64_t>(data + 1)) {
      Differ(NewPath(id), -1, "file length (data and end marker)",
             StrPrintf("%llu", static_cast<unsigned long long>(data + 1)),
             StrPrintf("%lld", static_cast<long long>(len)));
    } else {
      std::array<uint8_t, 1> marker{};
      if (!New(id).ReadAt(data, marker) || marker[0] != END_MARKER)
        Differ(NewPath(id), static_cast<int64_t>(data), "end marker", "04", Hex(marker));
    }
    // Looser than the length test: with 1000 bytes of data, 1001 is right, 1000 is reported but
    // still compared, and 999 or -1 shuts the file out.
    usable_[i] = len >= 0 && static_cast<uint64_t>(len) >= data;
  }
}

// The file sets: each new pack's slices those of its old pack, zero
// for a pack that starts empty.
void Verifier::VerifySlices(const FileSet& set, uint32_t j) {
  const uint32_t q = result_->old_npacks, p = result_->new_npacks;
  const int to_id = SliceFileId(set, j);
  if (!Usable(to_id)) return;
  const int from = result_->map.old_of_new[j];
  // Negative means that no old pack moves here, so both slices must be zero.
  if (from < 0) {
    ExpectFill(to_id, SliceOffset(set, j), set.size, 0,
               StrPrintf("slice of new pack %u (starts empty)", j));
    ExpectFill(to_id, SecondSliceOffset(set, p, j), set.extra, 0,
               StrPrintf("second slice of new pack %u (starts empty)", j));
    return;
  }
  const uint32_t o = static_cast<uint32_t>(from);
  const int src_id = SliceFileId(set, o);
  ExpectCopy(to_id, SliceOffset(set, j), src_id, SliceOffset(set, o), set.size,
             StrPrintf("slice of new pack %u (old pack %d)", j, from));
  // The second slice's place depends on the pack count, so the new offset is taken with p and the
  // old one with q; swapping them would compare the wrong bytes. A set whose extra is 0 compares
  // nothing here.
  ExpectCopy(to_id, SecondSliceOffset(set, p, j), src_id, SecondSliceOffset(set, q, o), set.extra,
             StrPrintf("second slice of new pack %u (old pack %d)", j, from));
}

// prfinfo.dat: renewed empty.
void Verifier::VerifyProfileInfo() {
  if (Usable(FID_PRFINFO))
    ExpectFill(FID_PRFINFO, 0, PRFINFO_SIZE, 0, "prfinfo.dat, renewed empty");
}

// The reservation files of the new server directory.
void Verifier::VerifyServerFiles() {
  for (const ReservationFile& f : ReservationFiles(result_->new_npacks)) {
    if (Full()) return;
    const std::string path = new_db_.server_dir + std::string(f.name);
    const bool present = platform_.Exists(path);
    // The reserve follows the opposite rule: being there is the difference, and its size and
    // marker are not looked at.
    if (std::string_view(f.name) == DUMMY_DB_NAME) {
      if (present)
        Differ(path, -1, "the reserve, deleted when a conversion completes", "absent", "present");
      continue;
    }
    if (!present) {
      Differ(path, -1, "reservation file of the new server directory", "present", "missing");
      continue;
    }
    Reader r(platform_, path);
    const int64_t len = r.size();
    std::array<uint8_t, 1> marker{};
    // As in VerifySizes, the last byte is read only when the length is the size plus one.
    if (len != static_cast<int64_t>(f.size + 1)) {
      Differ(path, -1, "reservation file length (size and end marker)",
             StrPrintf("%llu", static_cast<unsigned long long>(f.size + 1)),
             StrPrintf("%lld", static_cast<long long>(len)));
    } else if (!r.ReadAt(f.size, marker) || marker[0] != END_MARKER) {
      Differ(path, static_cast<int64_t>(f.size), "end marker", "04", Hex(marker));
    }
  }
}

}  // namespace bv::inspect
