// Free space per drive, and the reservation files of the new server
// directory (their names and sizes: format/file_table.h).
#include "storage/free_space.h"

#include <cctype>
#include <string>

#include "bv/db.h"
#include "config/config_record.h"
#include "config/directories.h"
#include "config/in_place_commit.h"
#include "config/stream.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {

int DriveIndexOf(std::string_view prefix) {
  if (prefix.size() < 2 || prefix[1] != ':') return -1;
  int letter = std::toupper(static_cast<unsigned char>(prefix[0]));
  if (letter < 'C' || letter > 'Y') return -1;
  return letter - 'C';
}

int FputByte(int byte, Stream& stream) {
  uint8_t b = static_cast<uint8_t>(byte);
  return stream.Write(&b, 1) >= 1 ? b : -1;
}

void ReserveFile(RunState& run, const char* name, uint32_t size) {
  const std::string path =
      run.srvdir + name + (ServerDirIsCurrent(run) ? IN_PLACE_TEMP_SUFFIX : "");
  Stream stream = OpenStream(run, path, OpenMode::kCreate);
  if (!stream) {
    NoteNewFileRefused(run, run.srvdir, path);
    FatalErrorF(run, "Cannot Create %s", name);
  }
  RememberNewFile(run, path);
  // Converting in place it replaces the old server's file of the name.
  if (ServerDirIsCurrent(run) &&
      !TakeOwnerOfReplaced(run.platform, CausesOf(run), path, run.srvdir + name))
    FatalErrorF(run, "Cannot Create %s", name);
  // The reserve must hold real space until it is deleted, and a disk too
  // small for it must show now: a seek past the end would leave a hole.
  const uint64_t length = static_cast<uint64_t>(size) + 1;
  if (!ToldHost(run, stream.file()->Allocate(length)).ok())
    FatalError(run, "Insufficient Disk Space");
  stream.Seek(size);
  if (FputByte(END_MARKER, stream) != END_MARKER) FatalError(run, "Insufficient Disk Space");
  if (stream.Tell() != length) FatalError(run, "Insufficient Disk Space");
  stream.Close();
}

void ReserveAllFiles(RunState& run) {
  for (const ReservationFile& file : ReservationFiles(run.npacks_new))
    ReserveFile(run, file.name, file.size);
}

ReserveTemps::ReserveTemps(const RunState& run) : run_(run), in_place_(ServerDirIsCurrent(run)) {
  if (in_place_) OpenInPlaceCommit(run_.platform, CausesOf(run_), run_.srvdir);
}

ReserveTemps::~ReserveTemps() {
  if (!in_place_ || handed_over_) return;
  // Once the journal names the files the commit has written it and may
  // have exchanged some: what it could not put back is left for the next
  // run to settle by it. Before that they are only the run's own.
  try {
    if (!ReadCommitJournal(run_.platform, CausesOf(run_)).readable)
      DiscardReplacements(run_.platform, CausesOf(run_), run_.srvdir, InPlaceReplacements());
  } catch (...) {
    // Memory refused now: the journal marks them for the next run.
  }
}

uint64_t GetFreeSectors(RunState& run, int slot) {
  run.drive_free.fill(0);
  for (int i = 0; i < run.npdir_cnt[slot]; ++i) {
    // A directory off the drives C to Y has no entry: it adds no space, and
    // CreateNewFile never places a file there.
    int d = DriveIndexOf(run.npdir[slot][i]);
    if (d < 0) continue;
    run.drive_free[d] = DriveFreeBytes(run.platform, d + 3);
  }
  uint64_t sectors = 0;
  for (uint64_t bytes : run.drive_free) sectors += SectorsOf(bytes);
  return sectors;
}

void ReleaseReserve(const RunState& run) {
  ToldHost(run, run.platform.Remove(run.srvdir + DUMMY_DB_NAME));
}

}  // namespace bv
