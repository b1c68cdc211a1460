#include "storage/new_files.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/stream.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"
#include "procenv/registration.h"
#include "storage/free_space.h"
#include "storage/kernel_copy.h"

namespace bv {
namespace {

std::string DirectoryOf(const std::string& path) {
  // Either separator counts, and the last one stays in the result: "D:\N1\time.idx" gives
  // "D:\N1\", a bare name gives ".".
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The kernel is told to start writing out the open new file every few
// megabytes, so that the disk works while the conversion goes on and the
// flush before the commit record finds little left to do.
constexpr uint64_t WRITE_BEHIND_BYTES = 8u << 20;

// The most the kernel copies in one call: an interrupt waits no longer.
constexpr uint32_t KERNEL_COPY_PIECE_BYTES = 32u << 20;

// Counts bytes written to a new file in the run's tally.
void NoteWritten(Stream& stream, uint64_t bytes) {
  CheckInterrupt();
  WriteTally* tally = stream.tally();
  if (tally) tally->written_bytes += bytes;
  if (ProgressDisplay* progress = stream.progress()) progress->Reached(stream.Tell());
  if (!tally) return;
  tally->unstarted_bytes += bytes;
  if (tally->unstarted_bytes >= WRITE_BEHIND_BYTES && stream) {
    stream.file()->StartWriteback();
    tally->unstarted_bytes = 0;
  }
}

// The copy loop proper: whole chunks through the buffer, then the
// remainder, each transfer at its absolute offset.
int ChunkCopy(std::span<uint8_t> chunk, Stream& src, Stream& dst, uint32_t s, uint32_t t,
              uint32_t len) {
  const auto size = static_cast<uint32_t>(chunk.size());
  for (uint32_t n = len / size; n > 0; --n) {
    src.Seek(s);
    if (FreadItems(chunk.data(), 1, size, src) != size) return DB_ERR_SHORT_READ;
    dst.Seek(t);
    if (FwriteItems(chunk.data(), 1, size, dst) != size) return DB_ERR_SHORT_WRITE;
    s += size;
    t += size;
  }
  uint32_t r = len % size;
  src.Seek(s);
  if (FreadItems(chunk.data(), 1, r, src) != r) return DB_ERR_SHORT_READ;
  dst.Seek(t);
  if (FwriteItems(chunk.data(), 1, r, dst) != r) return DB_ERR_SHORT_WRITE;
  return 0;
}

}  // namespace

std::string NoRoomCause(const RunState& run, int slot, const std::string& what, uint64_t size,
                        bool together) {
  std::string drives;
  for (int i = 0; i < run.npdir_cnt[slot]; ++i) {
    const std::string& dir = run.npdir[slot][i];
    const int d = DriveIndexOf(dir);
    if (d < 0 || drives.find(dir.substr(0, 2)) != std::string::npos) continue;
    if (!run.platform.HostPathOf(dir.substr(0, 2) + "\\")) {
      return StrPrintf("%c: maps to no host directory: set BRISVANE_DRIVE_%c",
                       static_cast<char>('C' + d), static_cast<char>('C' + d));
    }
    drives += StrPrintf("%s%s %s bytes free", drives.empty() ? "" : ", ", dir.substr(0, 2).c_str(),
                        GroupedNumber(run.drive_free[d]).c_str());
  }
  return StrPrintf(
      "%s needs %s bytes, more than %s (%s): free space there, or list a directory "
      "on another drive in data.dir",
      what.c_str(), GroupedNumber(size).c_str(),
      together ? "the drives of the new data directories have free together"
               : "any drive of a new data directory has free",
      drives.c_str());
}

size_t FreadItems(void* buf, size_t size, size_t count, Stream& stream) {
  if (count == 0 || size == 0) return 0;
  int64_t want = static_cast<int64_t>(size * count);
  return stream.Read(buf, size * count) == want ? count : 0;
}

size_t FwriteItems(const void* buf, size_t size, size_t count, Stream& stream) {
  if (count == 0 || size == 0) return 0;
  int64_t want = static_cast<int64_t>(size * count);
  int64_t wrote = stream.Write(buf, size * count);
  // Bytes of a short write are tallied too, although the caller is told 0.
  if (wrote > 0) NoteWritten(stream, static_cast<uint64_t>(wrote));
  return wrote == want ? count : 0;
}

int AllocFileBuffer(RunState& run) {
  run.file_buffer = AllocZeroed<uint8_t>(run.platform, FILE_BUFFER_SIZE);
  return run.file_buffer ? 0 : -1;
}

std::span<uint8_t> FileBuffer(const RunState& run) {
  return {run.file_buffer.get(), run.file_buffer ? FILE_BUFFER_SIZE : 0};
}

int CopyFileRange(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len,
                  std::span<uint8_t> chunk) {
  const auto size = static_cast<uint32_t>(chunk.size());
  // The kernel copies a long range in pieces of whole chunks, so that an
  // interrupt is seen between them as between the loop's chunks.
  const uint32_t piece = std::max<uint32_t>(1, KERNEL_COPY_PIECE_BYTES / size) * size;
  uint32_t done = 0;
  while (done < len) {
    const uint32_t want = std::min(piece, len - done);
    const KernelCopied kernel = KernelCopy(src, dst, s + done, t + done, want, size);
    if (kernel.wrote > 0) NoteWritten(dst, kernel.wrote);
    if (kernel.rc != 0) return kernel.rc;
    done += kernel.done;
    if (kernel.done < want) break;  // the rest is the loop's
  }
  return ChunkCopy(chunk, src, dst, s + done, t + done, len - done);
}

void RememberNewFile(RunState& run, const std::string& path) { run.new_files.push_back(path); }

Stream CreateNewFile(RunState& run, int slot, int file_id, uint32_t size, int* drive) {
  int chosen = -1;
  for (int i = 0; i < run.npdir_cnt[slot]; ++i) {
    int d = DriveIndexOf(run.npdir[slot][i]);
    if (d >= 0 && run.drive_free[d] > size) {
      chosen = i;
      *drive = d;
      break;
    }
  }
  CheckInterrupt();
  if (chosen < 0) {
    NoteCause(run, NoRoomCause(run, slot, DbFileName(file_id), size, false));
    FatalError(run, "Insufficient Diskspace");
  }
  std::string path = run.npdir[slot][chosen] + DbFileName(file_id);
  PrintOutF(run.platform, run.progress, "----  Creating %s\n", path.c_str());
  Stream stream = OpenStream(run, path, OpenMode::kCreate);
  if (!stream) {
    NoteNewFileRefused(run, run.npdir[slot][chosen], path);
    FatalError(run, "Cannot Open File");
  }
  RememberNewFile(run, path);
  // Its blocks are taken now, whole: writing then allocates nothing, and
  // the file lies in one piece where the disk has room for it.
  stream.file()->AllocateAhead(static_cast<uint64_t>(size) + 1);
  stream.CountWritesIn(&run.writes, run.progress);
  if (ProgressDisplay* progress = run.progress) progress->StartItem("writing " + path, size);
  run.writes.unstarted_bytes = 0;
  stream.Seek(0);
  return stream;
}

void CloseNewFile(RunState& run, Stream& stream, uint32_t size, int drive) {
  // The whole length is allocated, not left as a hole, so that a disk that
  // cannot hold the file shows here and not when the server later writes.
  if (!ToldHost(run, stream.file()->Allocate(static_cast<uint64_t>(size) + 1)).ok())
    FatalError(run, "Insufficient Disk Space");
  stream.Seek(size);
  if (FputByte(END_MARKER, stream) != END_MARKER) FatalError(run, "Insufficient Disk Space");
  if (stream.Tell() != static_cast<uint64_t>(size) + 1) FatalError(run, "Insufficient Disk Space");
  // Let the kernel start writing the file out now; the flush that the
  // commit record waits for then finds little left to do.
  stream.file()->StartWriteback();
  stream.Close();
  if (ProgressDisplay* progress = run.progress) progress->FinishItem();
  run.drive_free[drive] = DriveFreeBytes(run.platform, drive + 3);
}

void OpenOldNewAs(RunState& run, int old_id, int new_id, Stream* old_file, Stream* new_file,
                  uint32_t size) {
  *old_file = FopenDbfile(run, old_id, "rb", MAIN_DB);
  if (!*old_file) {
    db_errno = DB_ERR_NOT_OPENED;
    FatalErrorF(run, "Cannot Open %s", DbFileName(old_id).c_str());
  }
  *new_file = CreateNewFile(run, BACKUP_DB, new_id, size, &run.newest_drive);
}

void OpenOldNew(RunState& run, int file_id, Stream* old_file, Stream* new_file, uint32_t size) {
  OpenOldNewAs(run, file_id, file_id, old_file, new_file, size);
}

void FlushNewFiles(const RunState& run) {
  const std::vector<std::string>& paths = run.new_files;
  std::set<std::string> dirs;
  for (const std::string& path : paths) dirs.insert(DirectoryOf(path));
  ProgressDisplay* progress = run.progress;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    CheckInterrupt();
    if (progress) progress->StartItem("flushing " + path + " to the disk", 0);
    // Each filesystem as a whole first: flushed file by file, the device
    // would be flushed once a file.
    if (i == 0) run.platform.SyncFilesystemsOf(std::vector<std::string>(dirs.begin(), dirs.end()));
    if (!ToldHost(run, run.platform.SyncPath(path)).ok())
      FatalErrorF(run, "Cannot flush %s", path.c_str());
  }
  for (const std::string& dir : dirs) {
    if (!ToldHost(run, run.platform.SyncPath(dir)).ok())
      FatalErrorF(run, "Cannot flush %s", dir.c_str());
  }
}

}  // namespace bv
