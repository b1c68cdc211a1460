// Free space per drive and the reservation files of the new server directory.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "bv/run_state.h"
#include "config/stream.h"
#include "format/file_table.h"
#include "format/space_estimate.h"
#include "procenv/platform/platform.h"

namespace bv {

// Drive index (0 for C .. 22 for Y) of a directory prefix, or -1 when it
// does not begin with one of those letters and a colon.
int DriveIndexOf(std::string_view prefix);

// Writes one byte at the stream's position. Returns the byte, or -1.
int FputByte(int byte, Stream& stream);

// Makes srvdir + name at size bytes (allocated, end marker at offset size),
// or ends the run with "Cannot Create %s" or "Insufficient Disk Space".
// Converting in place, the old server directory keeps its own files of
// these names until the commit: the file is made as name +
// IN_PLACE_TEMP_SUFFIX beside it, and WriteConfig's commit puts it in place.
void ReserveFile(RunState& run, const char* name, uint32_t size);

// The six reservation files of the new server directory, in their order,
// sized for run.npacks_new.
void ReserveAllFiles(RunState& run);

// Converting in place, the reservation files made under their temporary
// names are the run's own until the commit takes them over: the journal
// of the commit marks them from before the first is made (so that the next
// run removes them after a cut), and a run that ends before the commit's
// journal names them (a fatal end or any exception unwinding the steps)
// removes them, so that the old server directory keeps none of them.
class ReserveTemps {
 public:
  explicit ReserveTemps(const RunState& run);
  ~ReserveTemps();
  ReserveTemps(const ReserveTemps&) = delete;
  ReserveTemps& operator=(const ReserveTemps&) = delete;
  // The commit has completed: it answers for them from now on.
  void HandOver() { handed_over_ = true; }

 private:
  const RunState& run_;
  bool in_place_;
  bool handed_over_ = false;
};

// Refills run.drive_free for the drives of the slot's data directories and
// returns their free space in sectors, each drive rounded up on its own and
// counted once. A directory not on a drive C to Y has no entry and adds
// nothing.
uint64_t GetFreeSectors(RunState& run, int slot);

// Deletes dummy.db of the new server directory; the result is not checked.
void ReleaseReserve(const RunState& run);

}  // namespace bv
