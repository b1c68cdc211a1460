// curperm.np (layout: format/curperm.h). Only the ring head and the length
// of table 4 change in a conversion; the tables' bytes are carried over as
// they are.
#include "packdata/pack_table.h"

#include <span>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/stream.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {

void AllocCurperm(const RunState& run, PackTable& table) {
  const CurpermLayout layout = CurpermLayoutFor(run.db_ghdr_new.maxgword);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    table.tab[t] = AllocZeroed<uint8_t>(run.platform, layout.table[t].bytes());
    if (!table.tab[t]) {
      NoteCause(run, NoMemoryCause(layout.table[t].bytes()));
      db_errno = DB_ERR_NO_MEMORY;
      FatalError(run, "Failed at AllocCurperm()");
    }
  }
  // Gword slots beyond the old dictionary's capacity hold no entry.
  const CurpermTable& gwords = layout.table[CURPERM_GWORD_TABLE];
  std::span<uint8_t> bytes{table.tab[CURPERM_GWORD_TABLE].get(), gwords.bytes()};
  for (uint32_t i = 0; i < gwords.items; ++i) StoreU16(bytes, 2 * i, CURPERM_NO_ENTRY);
}

void FreadCurperm(const RunState& run, PackTable& tables) {
  auto fail = [&run] { FatalErrorF(run, "Failed at FreadCurperm() (rc=%d)", db_errno); };

  // The old per-gword table is read into the array sized for the new
  // dictionary. The new header never has fewer gword slots than the old
  // one; were it otherwise, the read would overrun the array.
  if (run.db_ghdr.maxgword > run.db_ghdr_new.maxgword) {
    NoteCause(run, StrPrintf("the old dictionary holds %u words, more than the new one's %u",
                             unsigned{run.db_ghdr.maxgword}, unsigned{run.db_ghdr_new.maxgword}));
    fail();
  }

  AllocCurperm(run, tables);
  Stream old_file = FopenDbfile(run, FID_CURPERM, "rb", MAIN_DB);
  if (!old_file) {
    db_errno = DB_ERR_NOT_OPENED;
    fail();
  }
  const CurpermLayout layout = CurpermLayoutFor(run.db_ghdr.maxgword);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const CurpermTable& table = layout.table[t];
    old_file.Seek(table.offset);
    if (FreadItems(tables.tab[t].get(), table.item_size, table.items, old_file) != table.items) {
      db_errno = DB_ERR_SHORT_READ;
      fail();
    }
  }
  old_file.Close();
}

void FwriteCurperm(RunState& run, PackTable& tables) {
  auto fail = [&run] {
    db_errno = DB_ERR_SHORT_WRITE;
    FatalErrorF(run, "Failed at FwriteCurperm() (rc=%d)", db_errno);
  };

  const CurpermLayout layout = CurpermLayoutFor(run.db_ghdr_new.maxgword);
  const uint32_t size = layout.data_size;
  int drive = 0;
  Stream new_file = CreateNewFile(run, BACKUP_DB, FID_CURPERM, size, &drive);

  std::array<uint8_t, RingHead::kSize> head{};
  run.ring_head.Encode(head);
  new_file.Seek(0);
  if (FwriteItems(head.data(), 2, 2, new_file) != 2) fail();
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const CurpermTable& table = layout.table[t];
    new_file.Seek(table.offset);
    if (FwriteItems(tables.tab[t].get(), table.item_size, table.items, new_file) != table.items)
      fail();
  }

  CloseNewFile(run, new_file, size, drive);
  FreeCurperm(tables);
}

void FreeCurperm(PackTable& table) {
  for (std::unique_ptr<uint8_t[]>& t : table.tab) t.reset();
}

void ConvertCurperm(RunState& run) {
  // The old oldest pack keeps its place in the ring when it survives; when
  // it is dropped, the new ring's oldest pack in use is its first. An id
  // outside the old ring names no surviving pack and is treated alike.
  const uint16_t oldest = run.ring_head.oldest;
  const bool survives = oldest < run.pid_map.size() && run.pid_map[oldest] != NO_PACK;
  run.ring_head.oldest = survives ? run.pid_map[oldest] : 0;
  run.ring_head.current = run.cuaprckid_new;
  PackTable table;
  FreadCurperm(run, table);
  FwriteCurperm(run, table);
}

}  // namespace bv
