// Birth and finishing of every new database file, the whole-request
// transfer routines, and the bulk copy through the one file buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "procenv/platform.h"

namespace bv {

inline constexpr uint32_t FILE_BUFFER_SIZE = 64512;  // 63 x 1,024

// Reads size * count bytes at the stream's position in one request.
// Returns count only when every byte arrived, else 0 (also for count 0).
size_t FreadItems(void* buf, size_t size, size_t count, Stream& stream);

// Writes size * count bytes at the stream's position in one request.
// Returns count only when every byte was written, else 0.
size_t FwriteItems(const void* buf, size_t size, size_t count, Stream& stream);

// The transfer buffer of every bulk copy, FILE_BUFFER_SIZE bytes, made once
// by AllocFileBuffer and kept to the end of the run.
extern std::unique_ptr<uint8_t[]> file_buffer;

// Makes file_buffer, zero-filled, and has CopyFileRange copy through it.
// Returns 0, or -1 when the memory cannot be obtained.
int AllocFileBuffer();

// Has CopyFileRange copy through buffer, in chunks of chunk_size, instead.
void SetFileBuffer(uint8_t* buffer, uint32_t chunk_size);

// Copies len bytes from src at s to dst at t: inside the kernel where the
// host can, else in chunks through the file buffer. Returns 0, -4 when a
// read falls short, -5 when a write does; either way a short source stops
// the copy after the whole chunks it holds, leaving the same bytes behind.
int CopyFileRange(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len);

// Why the data directories of the slot cannot take size bytes (one file,
// or all of them together): a drive that maps to no host directory, or
// the free bytes of each drive as drive_free holds them.
std::string NoRoomCause(int slot, const std::string& what, uint64_t size, bool together);

// Creates file_id of the slot in its first data directory whose drive has
// more free bytes than size; prints "----  Creating %s\n". Sets *drive to
// the directory's drive index. Ends the run with "Insufficient Diskspace" or
// "Cannot Open File".
Stream CreateNewFile(int slot, int file_id, uint32_t size, int* drive);

// Gives the new file its length size + 1 (allocated, end marker at size),
// closes it and measures its drive again. Ends the run with "Insufficient
// Disk Space" when the length cannot be set.
void CloseNewFile(Stream& stream, uint32_t size, int drive);

// The drive index of the newest file made by OpenOldNew / OpenOldNewAs.
extern int newest_drive;

// Opens the old file of file_id for reading and creates the new one; ends
// the run with "Cannot Open %s" (db_errno -8) when the old one will not open.
void OpenOldNew(int file_id, Stream* old_file, Stream* new_file, uint32_t size);
void OpenOldNewAs(int old_id, int new_id, Stream* old_file, Stream* new_file, uint32_t size);

// The files a run has made in the new database (and the new server
// directory), in order of creation: every one of them must reach the disk
// before the configuration record is written. The run owns the list; while
// it lives, each new file made is added to it.
class NewFileList {
 public:
  NewFileList();
  ~NewFileList();
  NewFileList(const NewFileList&) = delete;
  NewFileList& operator=(const NewFileList&) = delete;

  // Flushes every file listed, and their directories, to the disk. Ends
  // the run with a fatal line when a flush fails.
  void Flush() const;

 private:
  friend void RememberNewFile(const std::string& path);
  std::vector<std::string> paths_;
  NewFileList* previous_;
};

// Adds a file made in the new database (or new server directory) to the
// list of the run; outside a run there is none, and nothing to flush.
void RememberNewFile(const std::string& path);

// Bytes written to new files by the transfers of this run so far.
uint64_t NewBytesWritten();

// Releases the file buffer and forgets the newest drive (test fixtures).
void ResetNewFiles();

}  // namespace bv
