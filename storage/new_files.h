// Birth and finishing of every new database file, the whole-request
// transfer routines, and the bulk copy through the one file buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bv/run_state.h"
#include "config/stream.h"
#include "procenv/platform/platform.h"

namespace bv {

// Reads size * count bytes at the stream's position in one request.
// Returns count only when every byte arrived, else 0 (also for count 0).
size_t FreadItems(void* buf, size_t size, size_t count, Stream& stream);

// Writes size * count bytes at the stream's position in one request.
// Returns count only when every byte was written, else 0.
size_t FwriteItems(const void* buf, size_t size, size_t count, Stream& stream);

// Makes run.file_buffer, FILE_BUFFER_SIZE bytes, zero-filled. Returns 0,
// or -1 when the memory cannot be obtained.
int AllocFileBuffer(RunState& run);

// The run's file buffer: what every bulk copy of the run moves at a time
// (empty before AllocFileBuffer).
std::span<uint8_t> FileBuffer(const RunState& run);

// Copies len bytes from src at s to dst at t, chunk.size() bytes with each
// read and write, through chunk (not empty): inside the kernel where the
// host can, as that loop would move them. Returns 0, -4 when a read falls short, -5
// when a write does; either way a short source stops the copy after the
// whole chunks it holds, leaving the same bytes behind.
int CopyFileRange(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len,
                  std::span<uint8_t> chunk);

// Why the data directories of the slot cannot take size bytes (one file,
// or all of them together): a drive that maps to no host directory, or
// the free bytes of each drive as run.drive_free holds them.
std::string NoRoomCause(const RunState& run, int slot, const std::string& what, uint64_t size,
                        bool together);

// Creates file_id of the slot in its first data directory whose drive has
// more free bytes than size; prints "----  Creating %s\n". Sets *drive to
// the directory's drive index; the file joins run.new_files and its writes
// are counted in run.writes. Ends the run with "Insufficient Diskspace" or
// "Cannot Open File".
Stream CreateNewFile(RunState& run, int slot, int file_id, uint32_t size, int* drive);

// Gives the new file its length size + 1 (allocated, end marker at size),
// closes it and measures its drive again. Ends the run with "Insufficient
// Disk Space" when the length cannot be set.
void CloseNewFile(RunState& run, Stream& stream, uint32_t size, int drive);

// Opens the old file of file_id for reading and creates the new one, its
// drive in run.newest_drive; ends the run with "Cannot Open %s" (db_errno
// -8) when the old one will not open.
void OpenOldNew(RunState& run, int file_id, Stream* old_file, Stream* new_file, uint32_t size);
void OpenOldNewAs(RunState& run, int old_id, int new_id, Stream* old_file, Stream* new_file,
                  uint32_t size);

// Adds a file made in the new database (or new server directory) to the
// files of the run, which all reach the disk before the configuration
// record is written.
void RememberNewFile(RunState& run, const std::string& path);

// Flushes every file of run.new_files, and their directories, to the disk.
// Ends the run with a fatal line when a flush fails.
void FlushNewFiles(const RunState& run);

}  // namespace bv
