// curperm.np, little-endian, no gaps; G = maxgword of the database's global
// dictionary header:
//
//   offset           element  count    content
//   0                u16      1        current pack id (newest pack)
//   2                u16      1        oldest pack id still in use
//   4                u32      1,024    table 1
//   4,100            u32      10,240   table 2
//   45,060           u32      14,336   table 3
//   102,404          u16      G        table 4, per gword slot; 0xFFFF = none
//   102,404 + 2G     u16      9,728    table 5
//   121,860 + 2G     u32      9,728    table 6
//   160,772 + 2G     u16      49,152   table 7
//   259,076 + 2G     u16      52,224   table 8
//   363,524 + 2G     u16      31,976   table 9
//   427,476 + 2G     byte     8,192    table 10
//   435,668 + 2G              data end; a new file's end marker
//
// Only the ring head and the length of table 4 change in a conversion; the
// tables' bytes are carried over as they are.
#include "packdata/pack_table.h"

#include <span>

#include "bv/alloc.h"
#include "bv/coding.h"
#include "bv/fatal.h"
#include "config/db_files.h"
#include "storage/new_files.h"

namespace bv {
namespace {

// Element size and count of each table; the per-gword table's count is the
// dictionary's and is filled in by CurpermLayoutFor.
struct TableShape {
  uint32_t item_size;
  uint32_t items;
};
constexpr std::array<TableShape, CURPERM_TABLES> kShapes = {{
    {4, 1024},
    {4, 10240},
    {4, 14336},
    {2, 0},
    {2, 9728},
    {4, 9728},
    {2, 49152},
    {2, 52224},
    {2, 31976},
    {1, 8192},
}};

}  // namespace

std::array<std::unique_ptr<uint8_t[]>, CURPERM_TABLES> curperm_tab;

CurpermLayout CurpermLayoutFor(uint16_t gwords) {
  CurpermLayout layout;
  uint32_t offset = RingHead::kSize;
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    CurpermTable& table = layout.table[t];
    table.offset = offset;
    table.item_size = kShapes[t].item_size;
    table.items = t == CURPERM_GWORD_TABLE ? gwords : kShapes[t].items;
    offset += table.bytes();
  }
  layout.data_size = offset;
  return layout;
}

void AllocCurperm() {
  const CurpermLayout layout = CurpermLayoutFor(db_ghdr_new.maxgword);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    curperm_tab[t] = AllocZeroed<uint8_t>(layout.table[t].bytes());
    if (!curperm_tab[t]) {
      db_errno = -2;
      FatalError("Failed at AllocCurperm()");
    }
  }
  // Gword slots beyond the old dictionary's capacity hold no entry.
  const CurpermTable& gwords = layout.table[CURPERM_GWORD_TABLE];
  std::span<uint8_t> bytes{curperm_tab[CURPERM_GWORD_TABLE].get(), gwords.bytes()};
  for (uint32_t i = 0; i < gwords.items; ++i) StoreU16(bytes, 2 * i, CURPERM_NO_ENTRY);
}

void FreadCurperm() {
  auto fail = [] { FatalErrorF("Failed at FreadCurperm() (rc=%d)", db_errno); };

  // The old per-gword table is read into the array sized for the new
  // dictionary. The new header never has fewer gword slots than the old
  // one; were it otherwise, the read would overrun the array.
  if (db_ghdr.maxgword > db_ghdr_new.maxgword) fail();

  AllocCurperm();
  Stream old_file = FopenDbfile(FID_CURPERM, "rb", MAIN_DB);
  if (!old_file) {
    db_errno = -8;
    fail();
  }
  const CurpermLayout layout = CurpermLayoutFor(db_ghdr.maxgword);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const CurpermTable& table = layout.table[t];
    old_file.Seek(table.offset);
    if (FreadItems(curperm_tab[t].get(), table.item_size, table.items, old_file) != table.items) {
      db_errno = -4;
      fail();
    }
  }
  old_file.Close();
}

void FwriteCurperm() {
  auto fail = [] {
    db_errno = -5;
    FatalErrorF("Failed at FwriteCurperm() (rc=%d)", db_errno);
  };

  const CurpermLayout layout = CurpermLayoutFor(db_ghdr_new.maxgword);
  const uint32_t size = layout.data_size;
  int drive = 0;
  Stream new_file = CreateNewFile(BACKUP_DB, FID_CURPERM, size, &drive);

  std::array<uint8_t, RingHead::kSize> head{};
  ring_head.Encode(head);
  new_file.Seek(0);
  if (FwriteItems(head.data(), 2, 2, new_file) != 2) fail();
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const CurpermTable& table = layout.table[t];
    new_file.Seek(table.offset);
    if (FwriteItems(curperm_tab[t].get(), table.item_size, table.items, new_file) != table.items)
      fail();
  }

  CloseNewFile(new_file, size, drive);
  FreeCurperm();
}

void FreeCurperm() {
  for (std::unique_ptr<uint8_t[]>& table : curperm_tab) table.reset();
}

void ConvertCurperm() {
  // The old oldest pack keeps its place in the ring when it survives; when
  // it is dropped, the new ring's oldest pack in use is its first. An id
  // outside the old ring names no surviving pack and is treated alike.
  const uint16_t oldest = ring_head.oldest;
  const bool survives = oldest < pid_map.size() && pid_map[oldest] != NO_PACK;
  ring_head.oldest = survives ? pid_map[oldest] : 0;
  ring_head.current = cuaprckid_new;
  FreadCurperm();
  FwriteCurperm();
}

}  // namespace bv
