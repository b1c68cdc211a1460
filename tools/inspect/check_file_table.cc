/*
 * Compares each file's length with the one computed from the pack count and a dictionary header,
 * and tests the byte that closes a finished file. CheckLengths covers the database files and
 * CheckServerFiles the reservation files; both call CheckEndMarker only once the length is right.
 * An old database has no end marker, so there the data length must match exactly.
 */
#include "config/db_files.h"
#include "format/file_table.h"
#include "format/space_estimate.h"
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"

namespace bv::inspect {

// The header that sizes a file, none when it has none to read.
std::optional<GlobalHeader> Checker::SizingHeader(int id) const {
  // Each dictionary is sized by its own header and curperm.np by that of the current dictionary.
  // The other files get a default header, so they never count as lacking one.
  if (id == FID_GLOB0 || id == FID_GLOB1) return facts_.glob[static_cast<size_t>(id - FID_GLOB0)];
  if (id == FID_CURPERM) return CurrentHeader(facts_);
  return GlobalHeader{};
}

void Checker::CheckLengths() {
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    // CheckLocations has already reported this file.
    if (LengthOf(id) < 0) continue;
    if (id == FID_PRFINFO && facts_.kind == DbKind::kOld) continue;  // never read
    const std::optional<GlobalHeader> header = SizingHeader(id);
    const uint64_t len = static_cast<uint64_t>(LengthOf(id));
    if (!header) {
      const char* which = id == FID_CURPERM ? "glob(current mod 2).dic" : "the file";
      Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
          StrPrintf("length %llu cannot be checked: %s holds no dictionary header",
                    static_cast<unsigned long long>(len), which));
      continue;
    }
    const uint64_t data = DbFileLength(id, npacks_, *header);
    if (facts_.kind == DbKind::kOld) {
      if (len != data) {
        Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
            StrPrintf("length %llu, expected %llu for %u packs",
                      static_cast<unsigned long long>(len), static_cast<unsigned long long>(data),
                      npacks_));
      }
      continue;
    }
    // For 8 packs time.idx has 131072 data bytes: a length of 131073 is right, 131072 means the
    // marker was never written, and anything else is a wrong length.
    if (len == data) {
      Add(ProblemKind::kNoEndMarker, PathOf(id), -1, -1, static_cast<int64_t>(data),
          StrPrintf("end marker missing: the file ends after its %llu data bytes (never finished)",
                    static_cast<unsigned long long>(data)));
    } else if (len != data + 1) {
      Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
          StrPrintf("length %llu, expected %llu (%llu data bytes for %u packs and the end marker)",
                    static_cast<unsigned long long>(len), static_cast<unsigned long long>(data + 1),
                    static_cast<unsigned long long>(data), npacks_));
    } else {
      CheckEndMarker(ProblemKind::kNoEndMarker, PathOf(id), data);
    }
  }
}

// The byte after a file's data must be 0x04. A problem of `kind` names
// the file at path.
void Checker::CheckEndMarker(ProblemKind kind, const std::string& path, uint64_t data) {
  Reader r(platform_, path);
  std::array<uint8_t, 1> last{};
  // Offsets count from 0, so the data length is itself the offset of the marker.
  if (!Read(r, data, last)) {
    Add(ProblemKind::kUnreadable, path, -1, -1, static_cast<int64_t>(data),
        "cannot read the end marker");
    result_->unreadable = true;
  } else if (last[0] != END_MARKER) {
    Add(kind, path, -1, -1, static_cast<int64_t>(data),
        StrPrintf("end marker missing: byte 0x%02X, not 0x04", last[0]));
  }
}

void Checker::CheckServerFiles() {
  for (const ReservationFile& f : ReservationFiles(npacks_)) {
    const std::string path = db_.server_dir + std::string(f.name);
    const bool present = platform_.Exists(path);
    // This one file is judged the other way round: its presence is the problem, and its length
    // does not matter.
    if (std::string_view(f.name) == DUMMY_DB_NAME) {
      if (present) {
        Add(ProblemKind::kReserveLeft, path, -1, -1, -1,
            "still present: a conversion deletes this reserve last, so this one did not finish");
      }
      continue;
    }
    if (!present) {
      Add(ProblemKind::kReservation, path, -1, -1, -1, "missing from the server directory");
      continue;
    }
    const int64_t len = Reader(platform_, path).size();
    // The listed size leaves out the marker, hence the 1. After a wrong length the marker is not
    // tested, so a file cut short gives one problem and not two.
    if (len != static_cast<int64_t>(f.size + 1)) {
      Add(ProblemKind::kReservation, path, -1, -1, -1,
          StrPrintf("length %lld, expected %llu (%llu bytes for %u packs and the end marker)",
                    static_cast<long long>(len), static_cast<unsigned long long>(f.size + 1),
                    static_cast<unsigned long long>(f.size), npacks_));
      continue;
    }
    CheckEndMarker(ProblemKind::kReservation, path, f.size);
  }
}

}  // namespace bv::inspect
