#include "storage/new_files.h"

#include <set>
#include <string>
#include <vector>

#include "bv/db.h"
#include "bv/fatal.h"
#include "config/db_files.h"
#include "config/directories.h"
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
  return stream.Write(buf, size * count) == want ? count : 0;
}

void SetFileBuffer(uint8_t* buffer, uint32_t chunk_size) {
  file_buffer = buffer;
  file_chunk = chunk_size;
}

int CopyFileRange(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len) {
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

void RememberNewFile(const std::string& path) { made_files.push_back(path); }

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
  for (const std::string& path : made_files) {
    if (!Host().Exists(path)) continue;  // dummy.db may already be gone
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
  made_files.clear();
}

}  // namespace bv
