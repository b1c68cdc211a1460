// The pack ring head at the start of curperm.np (the rest of that file
// belongs to the pack table):
//
//   offset  width  field
//   0       u16    current pack id (the newest pack)
//   2       u16    oldest pack id (first pack of the ring still in use)
//
// and the 18-byte global dictionary header at offset 0 of glob0.dic and
// glob1.dic:
//
//   offset  width  field
//   0       u8     gstatus    0 complete, 1 being written, 2 initialised
//   1       u16    maxgword   gword slots
//   3       u16    maxsyms    symbol slots
//   5       u16    gsectsize  bytes of each of the five gword text sections
//   7       u16    nsyms      symbols in use
//   9       u16    sroot      root slot of the symbol tree
//   11      u16    ngword     gwords in use
//   13      u16    groot      root slot of the gword tree
//   15      u8     ngsect     text sections in use
//   16      u16    ngwbyte    bytes used in the last section in use
#include "dictionary/pack_maps.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/db_files.h"
#include "config/stream.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {
namespace {

constexpr uint8_t GSTATUS_BEING_WRITTEN = 1;

// Fills map with n entries of NO_PACK, or ends the run with message.
void MakePackMap(Platform& host, std::vector<uint8_t>& map, size_t n, const char* message) {
  std::unique_ptr<uint8_t[]> entries = AllocOrFail<uint8_t>(host, n, message);
  std::fill_n(entries.get(), n, NO_PACK);
  map.assign(entries.get(), entries.get() + n);
}

}  // namespace

void LoadHdr(RunState& run) {
  Stream curperm = FopenDbfile(run, FID_CURPERM, "rb", MAIN_DB);
  if (!curperm) {
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(run, "Cannot Open File in LoadHdr()");
  }
  std::array<uint8_t, RingHead::kSize> head{};
  curperm.Seek(0);
  if (FreadItems(head.data(), 2, 2, curperm) != 2) FatalError(run, "Cannot Read cuaprckid_old");
  run.ring_head = RingHead::Decode(head);
  // Both ids index pid_map later (the pack table maps the oldest one): a
  // database whose ring head lies outside its own ring is refused here,
  // before any map is built or any new file is made.
  const auto refuse_outside_ring = [&](uint16_t id, uint64_t at, const char* which,
                                       const char* message) {
    if (id < run.npacks_old) return;
    NoteCause(run,
              DamagedAt(run.platform, curperm.path(), at,
                        StrPrintf("the %s pack is %u, outside the %u packs of config.np", which,
                                  unsigned{id}, unsigned{run.npacks_old})),
              curperm.path());
    FatalErrorF(run, "%s pack id %u Out of Range", message, unsigned{id});
  };
  refuse_outside_ring(run.ring_head.current, 0, "current", "Current");
  refuse_outside_ring(run.ring_head.oldest, 2, "oldest", "Oldest");
  run.cuaprckid_old = run.ring_head.current;
  curperm.Close();

  Stream glob = FopenDbfile(run, FID_GLOB0 + run.cuaprckid_old % 2, "rb", MAIN_DB);
  if (!glob) {
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(run, "Cannot Open File in LoadHdr()");
  }
  std::array<uint8_t, GlobalHeader::kSize> header{};
  glob.Seek(0);
  if (FreadItems(header.data(), header.size(), 1, glob) != 1)
    FatalError(run, "Cannot Read db_ghdr");
  run.db_ghdr = GlobalHeader::Decode(header);
  if (run.db_ghdr.gstatus == GSTATUS_BEING_WRITTEN) {
    NoteCause(run,
              DamagedAt(run.platform, glob.path(), 0,
                        "the status says the dictionary was being written when the server "
                        "stopped"),
              glob.path());
    FatalError(run, "Corrupted Global Dictionary");
  }
  glob.Close();
}

void BuildPidMaps(RunState& run) {
  MakePackMap(run.platform, run.pid_map, run.npacks_old, "Unable to allocate pid_map[]");
  MakePackMap(run.platform, run.pidnew_map, run.npacks_new, "Unable to allocate pidnew_map[]");
  // The n newest old packs survive in their ring order: the old current
  // pack becomes the last new pack, the one before it the pack before, and
  // so on back along the old ring.
  const uint16_t n = std::min(run.npacks_old, run.npacks_new);
  int q = n - 1;
  run.cuaprckid_new = static_cast<uint16_t>(q);
  uint32_t p = run.cuaprckid_old;
  for (uint16_t i = 0; i < n; ++i) {
    run.pid_map[p] = static_cast<uint8_t>(q);
    run.pidnew_map[q] = static_cast<uint8_t>(p);
    --q;
    p = (p + run.npacks_old - 1) % run.npacks_old;
  }
}

}  // namespace bv
