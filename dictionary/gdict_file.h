// The global dictionary files glob0.dic and glob1.dic (layout:
// format/gdict_layout.h): the in-memory dictionary Gdict, and the routines
// that move one between a file and memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "bv/coding.h"
#include "bv/db.h"
#include "bv/run_state.h"
#include "config/stream.h"
#include "format/gdict_layout.h"
#include "procenv/platform/platform.h"

namespace bv {

// FwriteChunked hands at most this much to one write; larger arrays go in
// pieces of GDICT_CHUNK bytes (63 x 1,024) through a transfer buffer.
inline constexpr uint32_t GDICT_ONE_WRITE_MAX = 65536;
inline constexpr uint32_t GDICT_CHUNK = 64512;

// One array of a dictionary: zero-filled heap bytes holding the elements in
// their file byte order (little-endian), read and written as they are.
struct GdictArray {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;  // bytes

  std::span<uint8_t> bytes() { return {data.get(), size}; }
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// A dictionary in memory, sized by one header's capacities and one pack
// count's bitmap width.
struct Gdict {
  uint32_t width = 0;  // bytes per pack bitmap
  uint16_t maxsyms = 0;
  uint16_t maxgword = 0;
  uint16_t gsectsize = 0;
  GdictArray symcnt;                       // maxsyms counts
  GdictArray symbits;                      // maxsyms bitmaps
  GdictArray symkey;                       // maxsyms u32 keys
  GdictArray symlink;                      // maxsyms GdictLink
  GdictArray subjcnt;                      // NSUBJ counts
  GdictArray subjbits;                     // NSUBJ bitmaps
  GdictArray gwcnt;                        // maxgword counts
  GdictArray gwbits;                       // maxgword bitmaps
  GdictArray gwlink;                       // maxgword GdictLink
  std::array<GdictArray, NGWSECT> gwsect;  // gsectsize bytes each
  GdictArray gwtext;                       // maxgword GwText
  GdictArray corecnt;                      // NCORE counts
  GdictArray corebits;                     // NCORE bitmaps
};

// Element access to the count and bitmap arrays.
inline uint16_t CountAt(std::span<const uint8_t> counts, uint32_t i) {
  return LoadU16(counts, GDICT_COUNT_SIZE * i);
}
inline void SetCountAt(std::span<uint8_t> counts, uint32_t i, uint16_t value) {
  StoreU16(counts, GDICT_COUNT_SIZE * i, value);
}
// Entry i's bitmap in an array of width-byte bitmaps.
inline std::span<uint8_t> BitmapAt(std::span<uint8_t> bits, uint32_t width, uint32_t i) {
  return bits.subspan(static_cast<size_t>(width) * i, width);
}
inline std::span<const uint8_t> BitmapAt(std::span<const uint8_t> bits, uint32_t width,
                                         uint32_t i) {
  return bits.subspan(static_cast<size_t>(width) * i, width);
}
// Sets both links of every slot of a GdictLink array to NO_LINK.
void ClearLinks(GdictArray& links);

// Allocates every array of gdict, zero-filled, for header's capacities and
// npacks packs, in the order gwcnt, gwbits, gwtext, gwlink, gwsect 0..4,
// symcnt, symbits, symkey, symlink, subjcnt, subjbits, corebits, corecnt.
// Returns 0, or -1 with db_errno -2 at the first array not obtained (those
// before it stay allocated).
int AllocGdictFor(Platform& host, Gdict& gdict, const GlobalHeader& header, uint32_t npacks);

// AllocGdictFor on the old database's dictionary: run.db_ghdr and
// run.npacks_old.
int AllocGdict(const RunState& run, Gdict& gdict_old);

// Releases every array of gdict.
void FreeGdict(Gdict& gdict);

// Reads a whole dictionary file into gdict, which was allocated for header.
// The symbol table is read only while nsyms > 0, the gword table only while
// ngword > 0 (otherwise their links are all NO_LINK), the subject and core
// word tables only while gstatus is 0. Returns 0, or -1 with db_errno -4 at
// the first short read.
int FreadGdict(Stream& file, const GlobalHeader& header, Gdict& gdict);

// Reads the old database's glob file of pack's parity into gdict_old, which
// AllocGdict has sized. Ends the run with "Failed at ReadOldGdict(%u) (rc=%d)".
void ReadOldGdict(const RunState& run, Gdict& gdict_old, uint16_t pack);

// Creates glob0.dic (f = 0) or glob1.dic (f = 1) in the new database and
// writes run.db_ghdr_new and gdict_new (sized for them) into it. Ends the run with
// "Failed at FwriteGdict(%u) (rc=%d)" (db_errno -5) on a short write.
void FwriteGdict(RunState& run, const Gdict& gdict_new, uint16_t f);

// Writes count items of size bytes from buffer at the file's position,
// which the caller has set to offset: in one write up to 65,536 bytes, else
// in pieces of 64,512 through a transfer buffer. Returns count, or 0.
uint16_t FwriteChunked(Platform& host, const uint8_t* buffer, uint16_t size, uint16_t count,
                       Stream& file, uint32_t offset);

}  // namespace bv
