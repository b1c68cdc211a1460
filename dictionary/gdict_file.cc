// glob0.dic, glob1.dic (layout: format/gdict_layout.h).
#include "dictionary/gdict_file.h"

#include <algorithm>
#include <cstring>

#include "config/db_files.h"
#include "config/stream.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {
namespace {

// On failure size becomes 0 along with the null data, so bytes() yields an empty span and the size
// checks in the read and write helpers refuse any non-empty request.
bool AllocArray(Platform& host, GdictArray& array, uint32_t bytes) {
  array.data = AllocZeroed<uint8_t>(host, bytes);
  array.size = array.data ? bytes : 0;
  return array.data != nullptr;
}

// Reads count items of size bytes into array from offset; true when all
// arrived. A request larger than the array fails without reading.
bool ReadArray(Stream& file, uint32_t offset, GdictArray& array, uint32_t size, uint32_t count) {
  // The product is taken in 64 bits, so two large 32-bit factors cannot wrap to a small number and
  // slip past the check.
  if (static_cast<uint64_t>(size) * count > array.size) return false;
  file.Seek(offset);
  return FreadItems(array.data.get(), size, count, file) == count;
}

// Writes count items of size bytes from array at offset in one write; true
// when all were written. A request larger than the array fails unwritten.
bool WriteArray(Stream& file, uint32_t offset, const GdictArray& array, uint32_t size,
                uint32_t count) {
  if (static_cast<uint64_t>(size) * count > array.size) return false;
  file.Seek(offset);
  return FwriteItems(array.data.get(), size, count, file) == count;
}

// The same through FwriteChunked.
bool WriteArrayChunked(Platform& host, Stream& file, uint32_t offset, const GdictArray& array,
                       uint16_t size, uint16_t count) {
  if (static_cast<uint64_t>(size) * count > array.size) return false;
  file.Seek(offset);
  return FwriteChunked(host, array.data.get(), size, count, file, offset) == count;
}

}  // namespace

void ClearLinks(GdictArray& links) {
  std::span<uint8_t> b = links.bytes();
  // The bound is tested on the end of a slot, so an empty array is left alone and a tail shorter
  // than one link is not touched.
  for (size_t off = 0; off + GdictLink::kSize <= b.size(); off += GdictLink::kSize)
    GdictLink{}.Encode(b, off);
}

int AllocGdictFor(Platform& host, Gdict& g, const GlobalHeader& h, uint32_t npacks) {
  // The width grows by one byte per eight packs: 8 packs give 1, 9 give 2. It is stored with the
  // capacities before the first allocation, so these fields are set even when -1 is returned.
  const uint32_t w = PackBitmapWidth(npacks);
  g.width = w;
  g.maxsyms = h.maxsyms;
  g.maxgword = h.maxgword;
  g.gsectsize = h.gsectsize;
  // The && chain fixes the allocation order and stops at the first failure; ok then keeps the loop
  // and the second chain from asking for more memory.
  bool ok = AllocArray(host, g.gwcnt, GDICT_COUNT_SIZE * h.maxgword) &&
            AllocArray(host, g.gwbits, w * h.maxgword) &&
            AllocArray(host, g.gwtext, GwText::kSize * h.maxgword) &&
            AllocArray(host, g.gwlink, GdictLink::kSize * h.maxgword);
  for (int k = 0; ok && k < NGWSECT; ++k) ok = AllocArray(host, g.gwsect[k], h.gsectsize);
  ok = ok && AllocArray(host, g.symcnt, GDICT_COUNT_SIZE * h.maxsyms) &&
       AllocArray(host, g.symbits, w * h.maxsyms) &&
       AllocArray(host, g.symkey, GDICT_KEY_SIZE * h.maxsyms) &&
       AllocArray(host, g.symlink, GdictLink::kSize * h.maxsyms) &&
       AllocArray(host, g.subjcnt, GDICT_COUNT_SIZE * NSUBJ) &&
       AllocArray(host, g.subjbits, w * NSUBJ) && AllocArray(host, g.corebits, w * NCORE) &&
       AllocArray(host, g.corecnt, GDICT_COUNT_SIZE * NCORE);
  if (ok) return 0;
  db_errno = DB_ERR_NO_MEMORY;
  return -1;
}

int AllocGdict(const RunState& run, Gdict& gdict_old) {
  return AllocGdictFor(run.platform, gdict_old, run.db_ghdr, run.npacks_old);
}

// Assigning an empty Gdict frees the arrays through their unique_ptrs and zeroes width and the
// capacities, so a repeated call does no harm and the object can be sized again.
void FreeGdict(Gdict& gdict) { gdict = Gdict{}; }

int FreadGdict(Stream& file, const GlobalHeader& h, Gdict& g) {
  // The offsets mix the header's capacities with the width stored in g, so g must have been
  // allocated for this header and for the file's pack count.
  const GdictLayout l = GdictFileLayout(h, g.width);
  const uint32_t w = g.width;
  bool ok = true;
  if (h.nsyms > 0) {
    // The full capacity of maxsyms entries is read, not just nsyms, because the regions are laid
    // out by capacity.
    ok = ReadArray(file, l.symcnt, g.symcnt, GDICT_COUNT_SIZE, h.maxsyms) &&
         ReadArray(file, l.symbits, g.symbits, w, h.maxsyms) &&
         ReadArray(file, l.symkey, g.symkey, GDICT_KEY_SIZE, h.maxsyms) &&
         ReadArray(file, l.symlink, g.symlink, GdictLink::kSize, h.maxsyms);
  } else {
    // The other symbol arrays keep what they held, which is zeros after a fresh allocation. The
    // links need this step because zero bytes are not NO_LINK.
    ClearLinks(g.symlink);
  }
  if (ok && h.gstatus == 0) {
    ok = ReadArray(file, l.subjcnt, g.subjcnt, GDICT_COUNT_SIZE, NSUBJ) &&
         ReadArray(file, l.subjbits, g.subjbits, w, NSUBJ);
  }
  if (ok && h.ngword > 0) {
    ok = ReadArray(file, l.gwcnt, g.gwcnt, GDICT_COUNT_SIZE, h.maxgword) &&
         ReadArray(file, l.gwbits, g.gwbits, w, h.maxgword) &&
         ReadArray(file, l.gwtext, g.gwtext, GwText::kSize, h.maxgword) &&
         ReadArray(file, l.gwlink, g.gwlink, GdictLink::kSize, h.maxgword);
    for (int k = 0; ok && k < NGWSECT; ++k)
      ok = ReadArray(file, l.gwsect[k], g.gwsect[k], 1, h.gsectsize);
  } else if (ok) {
    // Reached only while nothing has failed; after an earlier short read gwlink stays as it was.
    ClearLinks(g.gwlink);
  }
  if (ok && h.gstatus == 0) {
    ok = ReadArray(file, l.corecnt, g.corecnt, GDICT_COUNT_SIZE, NCORE) &&
         ReadArray(file, l.corebits, g.corebits, w, NCORE);
  }
  if (ok) return 0;
  db_errno = DB_ERR_SHORT_READ;
  return -1;
}

void ReadOldGdict(const RunState& run, Gdict& gdict_old, uint16_t pack) {
  // Even packs use glob0.dic and odd ones glob1.dic, so pack 5 reads glob1.dic.
  Stream file = FopenDbfile(run, FID_GLOB0 + pack % 2, "rb", MAIN_DB);
  if (!file) {
    db_errno = DB_ERR_NOT_OPENED;
  } else if (FreadGdict(file, run.db_ghdr, gdict_old) == 0) {
    file.Close();
    return;
  }
  FatalErrorF(run, "Failed at ReadOldGdict(%u) (rc=%d)", unsigned{pack}, db_errno);
}

void FwriteGdict(RunState& run, const Gdict& g, uint16_t f) {
  const GlobalHeader& h = run.db_ghdr_new;
  // Narrowed because FwriteChunked takes its item size as 16 bits.
  const uint16_t w = static_cast<uint16_t>(g.width);
  const GdictLayout l = GdictFileLayout(h, w);
  int drive = 0;
  // The size passed here excludes the end marker that closing adds. The drive filled in here must
  // reach CloseNewFile unchanged.
  Stream file = CreateNewFile(run, BACKUP_DB, FID_GLOB0 + f % 2, l.size, &drive);

  std::array<uint8_t, GlobalHeader::kSize> header{};
  h.Encode(header);
  file.Seek(l.header);
  // The header goes out as one item of kSize bytes, so success is a count of 1.
  bool ok = FwriteItems(header.data(), header.size(), 1, file) == 1;
  // While no symbol is in use the symbol region is left as it was made.
  if (ok && h.nsyms > 0) {
    ok = WriteArray(file, l.symcnt, g.symcnt, GDICT_COUNT_SIZE, h.maxsyms) &&
         WriteArray(file, l.symbits, g.symbits, w, h.maxsyms) &&
         WriteArray(file, l.symkey, g.symkey, GDICT_KEY_SIZE, h.maxsyms) &&
         WriteArray(file, l.symlink, g.symlink, GdictLink::kSize, h.maxsyms);
  }
  // Unlike the reader, the writer does not look at gstatus or ngword: these regions are written
  // even when FreadGdict would skip them.
  ok = ok && WriteArray(file, l.subjcnt, g.subjcnt, GDICT_COUNT_SIZE, NSUBJ) &&
       WriteArrayChunked(run.platform, file, l.subjbits, g.subjbits, w, NSUBJ);
  ok = ok && WriteArray(file, l.gwcnt, g.gwcnt, GDICT_COUNT_SIZE, h.maxgword) &&
       WriteArrayChunked(run.platform, file, l.gwbits, g.gwbits, w, h.maxgword) &&
       WriteArrayChunked(run.platform, file, l.gwtext, g.gwtext, GwText::kSize, h.maxgword) &&
       WriteArrayChunked(run.platform, file, l.gwlink, g.gwlink, GdictLink::kSize, h.maxgword);
  for (int k = 0; ok && k < NGWSECT; ++k)
    ok = WriteArray(file, l.gwsect[k], g.gwsect[k], 1, h.gsectsize);
  ok = ok && WriteArray(file, l.corecnt, g.corecnt, GDICT_COUNT_SIZE, NCORE) &&
       WriteArray(file, l.corebits, g.corebits, w, NCORE);
  if (!ok) {
    // Each failure above ends with this code, including a transfer buffer that could not be
    // allocated.
    db_errno = DB_ERR_SHORT_WRITE;
    FatalErrorF(run, "Failed at FwriteGdict(%u) (rc=%d)", unsigned{f}, db_errno);
  }
  CloseNewFile(run, file, l.size, drive);
}

uint16_t FwriteChunked(Platform& host, const uint8_t* buffer, uint16_t size, uint16_t count,
                       Stream& file, uint32_t offset) {
  // The cast keeps the multiplication out of signed int. The largest product, 65535 x 65535 =
  // 4,294,836,225, still fits in 32 bits.
  uint32_t total = static_cast<uint32_t>(size) * count;
  if (total <= GDICT_ONE_WRITE_MAX)
    return static_cast<uint16_t>(FwriteItems(buffer, size, count, file));
  std::unique_ptr<uint8_t[]> piece_buffer = AllocZeroed<uint8_t>(host, GDICT_CHUNK);
  // Returning 0 is unambiguous here: a total above the limit means count is not 0.
  if (!piece_buffer) return 0;
  while (total > 0) {
    const uint32_t piece = std::min(total, GDICT_CHUNK);
    std::memcpy(piece_buffer.get(), buffer, piece);
    if (FwriteItems(piece_buffer.get(), piece, 1, file) != 1) return 0;
    buffer += piece;
    offset += piece;
    total -= piece;
    // offset is an absolute file position that advances with each piece, so the next write starts
    // where this one ended. After the last piece the file stands just past the array.
    file.Seek(offset);
  }
  return count;
}

}  // namespace bv
