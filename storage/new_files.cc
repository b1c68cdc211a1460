#include "storage/new_files.h"

#include <set>
#include <string>
#include <vector>

#include "bv/db.h"
#include "bv/fatal.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "procenv/progress.h"
#include "storage/free_space.h"

namespace bv {
namespace {

uint8_t* file_buffer = nullptr;
uint32_t file_chunk = FILE_BUFFER_SIZE;

// Every file this run has made in the new database, in order of creation;
// all of them must reach the disk before the commit record is written.
std::vector<std::string> made_files;

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Bytes written to the open new file since its writeback was last started.
uint64_t unstarted_bytes = 0;

// The kernel is told to start writing out the open new file every few
// megabytes, so that the disk works while the conversion goes on and the
// flush before the commit record finds little left to do.
constexpr uint64_t WRITE_BEHIND_BYTES = 8u << 20;

// Bytes the transfers of this run have written to new files.
uint64_t written_bytes = 0;

void NoteWritten(Stream& stream, uint64_t bytes) {
  written_bytes += bytes;
  if (ProgressDisplay* progress = ActiveProgress()) progress->Reached(stream.Tell());
  unstarted_bytes += bytes;
  if (unstarted_bytes >= WRITE_BEHIND_BYTES && stream) {
    stream.file()->StartWriteback();
    unstarted_bytes = 0;
  }
}

// The copy loop proper: whole chunks through the file buffer, then the
// remainder, each transfer at its absolute offset.
int ChunkCopy(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len) {
  for (uint32_t n = len / file_chunk; n > 0; --n) {
    src.Seek(s);
    if (FreadItems(file_buffer, 1, file_chunk, src) != file_chunk) return -4;
    dst.Seek(t);
    if (FwriteItems(file_buffer, 1, file_chunk, dst) != file_chunk) return -5;
    s += file_chunk;
    t += file_chunk;
  }
  uint32_t r = len % file_chunk;
  src.Seek(s);
  if (FreadItems(file_buffer, 1, r, src) != r) return -4;
  dst.Seek(t);
  if (FwriteItems(file_buffer, 1, r, dst) != r) return -5;
  return 0;
}

// Copies inside the kernel the leading part of a range that ChunkCopy
// would move without a short read: all of it when the source holds the
// whole range, else its whole chunks that the source holds. Returns the
// bytes done, always a multiple of the chunk or the whole range, so that
// ChunkCopy carries on from there exactly as if it had done them itself,
// down to the chunk whose read falls short. Returns 0 when the files
// cannot be copied in the kernel (test platforms, other filesystems).
uint32_t KernelCopy(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len) {
  if (len == 0 || !src || !dst) return 0;
  const int64_t src_size = src.file()->Size();
  const uint64_t held = src_size > static_cast<int64_t>(s) ? static_cast<uint64_t>(src_size) - s : 0;
  const uint32_t doable = held >= len ? len : static_cast<uint32_t>(held / file_chunk * file_chunk);
  if (doable == 0) return 0;
  const int64_t copied = dst.file()->CopyFrom(*src.file(), s, t, doable);
  if (copied <= 0) return 0;  // refused, or failed at once: ChunkCopy finds out which
  // Stopped halfway by an error, ChunkCopy redoes the chunk it stopped in,
  // meets the error itself and reports it as a read or a write failure.
  const uint32_t done =
      copied == doable ? doable : static_cast<uint32_t>(copied) / file_chunk * file_chunk;
  // Both handles stand where the loop's last transfers would have left them.
  src.Seek(static_cast<uint64_t>(s) + done);
  dst.Seek(static_cast<uint64_t>(t) + done);
  NoteWritten(dst, static_cast<uint64_t>(copied));
  return done;
}

}  // namespace

int newest_drive = 0;

size_t FreadItems(void* buf, size_t size, size_t count, Stream& stream) {
  if (count == 0 || size == 0) return 0;
  int64_t want = static_cast<int64_t>(size * count);
  return stream.Read(buf, size * count) == want ? count : 0;
}

size_t FwriteItems(const void* buf, size_t size, size_t count, Stream& stream) {
  if (count == 0 || size == 0) return 0;
  int64_t want = static_cast<int64_t>(size * count);
  int64_t wrote = stream.Write(buf, size * count);
  if (wrote > 0) NoteWritten(stream, static_cast<uint64_t>(wrote));
  return wrote == want ? count : 0;
}

void SetFileBuffer(uint8_t* buffer, uint32_t chunk_size) {
  file_buffer = buffer;
  file_chunk = chunk_size;
}

int CopyFileRange(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len) {
  const uint32_t done = KernelCopy(src, dst, s, t, len);
  return ChunkCopy(src, dst, s + done, t + done, len - done);
}

void RememberNewFile(const std::string& path) { made_files.push_back(path); }

uint64_t NewBytesWritten() { return written_bytes; }

Stream CreateNewFile(int slot, int file_id, uint32_t size, int* drive) {
  int chosen = -1;
  for (int i = 0; i < npdir_cnt[slot]; ++i) {
    int d = DriveIndexOf(npdir[slot][i]);
    if (d >= 0 && drive_free[d] > size) {
      chosen = i;
      *drive = d;
      break;
    }
  }
  if (chosen < 0) FatalError("Insufficient Diskspace");
  std::string path = npdir[slot][chosen] + DbFileName(file_id);
  PrintOutF("----  Creating %s\n", path.c_str());
  Stream stream = OpenStream(path, OpenMode::kCreate);
  if (!stream) FatalError("Cannot Open File");
  RememberNewFile(path);
  if (ProgressDisplay* progress = ActiveProgress()) progress->StartItem("writing " + path, size);
  unstarted_bytes = 0;
  stream.Seek(0);
  return stream;
}

void CloseNewFile(Stream& stream, uint32_t size, int drive) {
  // The whole length is allocated, not left as a hole, so that a disk that
  // cannot hold the file shows here and not when the server later writes.
  if (stream.file()->Allocate(static_cast<uint64_t>(size) + 1) != 0)
    FatalError("Insufficient Disk Space");
  stream.Seek(size);
  if (FputByte(END_MARKER, stream) != END_MARKER) FatalError("Insufficient Disk Space");
  if (stream.Tell() != static_cast<uint64_t>(size) + 1) FatalError("Insufficient Disk Space");
  // Let the kernel start writing the file out now; the flush that the
  // commit record waits for then finds little left to do.
  stream.file()->StartWriteback();
  stream.Close();
  if (ProgressDisplay* progress = ActiveProgress()) progress->FinishItem();
  drive_free[drive] = GetDriveFreeBytes(drive + 3);
}

void OpenOldNewAs(int old_id, int new_id, Stream* old_file, Stream* new_file, uint32_t size) {
  *old_file = FopenDbfile(old_id, "rb", MAIN_DB);
  if (!*old_file) {
    db_errno = -8;
    FatalErrorF("Cannot Open %s", DbFileName(old_id).c_str());
  }
  *new_file = CreateNewFile(BACKUP_DB, new_id, size, &newest_drive);
}

void OpenOldNew(int file_id, Stream* old_file, Stream* new_file, uint32_t size) {
  OpenOldNewAs(file_id, file_id, old_file, new_file, size);
}

void FlushNewFiles() {
  std::set<std::string> dirs;
  ProgressDisplay* progress = ActiveProgress();
  for (const std::string& path : made_files) {
    if (progress) progress->StartItem("flushing " + path + " to the disk", 0);
    if (Host().SyncPath(path) != 0) FatalErrorF("Cannot flush %s", path.c_str());
    dirs.insert(DirectoryOf(path));
  }
  for (const std::string& dir : dirs) {
    if (Host().SyncPath(dir) != 0) FatalErrorF("Cannot flush %s", dir.c_str());
  }
}

void ResetNewFiles() {
  file_buffer = nullptr;
  file_chunk = FILE_BUFFER_SIZE;
  newest_drive = 0;
  unstarted_bytes = 0;
  written_bytes = 0;
  made_files.clear();
}

}  // namespace bv
