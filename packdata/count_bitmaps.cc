// Count-bitmap files (layout: format/count_file.h).
#include "packdata/count_bitmaps.h"

#include <algorithm>
#include <memory>
#include <string>

#include "config/db_files.h"
#include "config/stream.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {

// Walks the old packs and scatters their entries. This relies on pid_map holding at least
// npacks_old values, each NO_PACK or below npacks_new; two old packs sharing a new id would leave
// only the later entry.
void RemapKntbms(const RunState& run, const NpkntBlock& old_block, const NpkntBlock& new_block,
                 uint16_t n) {
  for (size_t r = 0; r < n; ++r) {
    std::span<const uint8_t> old_record = old_block.Record(r);
    std::span<uint8_t> new_record = new_block.Record(r);
    // The same block serves one read after another, so without this clearing a new pack that
    // receives nothing would keep an entry of the previous block.
    std::fill(new_record.begin(), new_record.end(), uint8_t{0});
    for (uint32_t p = 0; p < run.npacks_old; ++p) {
      std::span<const uint8_t> entry = old_record.subspan(CountEntry::kSize * p, CountEntry::kSize);
      // An empty entry is left zero whatever its mask bytes hold: the
      // server trusts the mask only where the count says the pack is used.
      if (LoadU16(entry, 0) == 0) continue;
      uint8_t q = run.pid_map[p];
      if (q == NO_PACK) continue;
      // With 4 packs growing to 8 and pid_map {1, 2, 3, 0}, old pack 3 at bytes 30 to 39 lands in
      // bytes 0 to 9.
      std::copy(entry.begin(), entry.end(), new_record.begin() + CountEntry::kSize * q);
    }
  }
}

void ConvertKntbms(RunState& run, uint16_t file_id, uint32_t size, const NpkntBlock& new_block,
                   const NpkntBlock& old_block, uint16_t n) {
  const std::string name = DbFileName(file_id);
  // Reads db_errno when called, so each failure sets its code first.
  auto fail = [&run, &name] {
    FatalErrorF(run, "Failed at ConvertKntbms(%s) (rc=%d)", name.c_str(), db_errno);
  };

  // Opened before the new file is created, so a failure here leaves no new file behind.
  Stream old_file = FopenDbfile(run, file_id, "rb", MAIN_DB);
  if (!old_file) {
    db_errno = DB_ERR_NOT_OPENED;
    fail();
  }
  int drive = 0;
  Stream new_file = CreateNewFile(run, BACKUP_DB, file_id, size, &drive);

  uint32_t old_offset = 0;
  uint32_t new_offset = 0;
  // Whole blocks only: 288 records make 9 rounds, and a remainder would be dropped silently.
  for (uint16_t b = 0; b < n / KNT_BLOCK_RECORDS; ++b) {
    old_file.Seek(old_offset);
    // Counts whole records, so a file ending inside a block fails, while bytes after the last
    // record are never read.
    if (FreadItems(old_block.bytes.data(), old_block.record_size, KNT_BLOCK_RECORDS, old_file) !=
        KNT_BLOCK_RECORDS) {
      db_errno = DB_ERR_SHORT_READ;
      fail();
    }
    RemapKntbms(run, old_block, new_block, KNT_BLOCK_RECORDS);
    new_file.Seek(new_offset);
    if (FwriteItems(new_block.bytes.data(), new_block.record_size, KNT_BLOCK_RECORDS, new_file) !=
        KNT_BLOCK_RECORDS) {
      db_errno = DB_ERR_SHORT_WRITE;
      fail();
    }
    // The offsets advance separately because record widths differ: from 4 packs to 8, a block is
    // 1,280 bytes old and 2,560 new.
    old_offset += KNT_BLOCK_RECORDS * old_block.record_size;
    new_offset += KNT_BLOCK_RECORDS * new_block.record_size;
  }

  CloseNewFile(run, new_file, size, drive);
  old_file.Close();
}

void ConvertAllKntbms(RunState& run) {
  constexpr const char* kNoMemory = "Failed at ConvertAllKntbms(), Allocating Memory for npknt";
  const uint32_t new_record = KntbmRecordSize(run.npacks_new);
  const uint32_t old_record = KntbmRecordSize(run.npacks_old);

  // Both blocks are obtained before any file is opened. Record size depends on the pack count
  // alone, so one pair fits every file.
  std::unique_ptr<uint8_t[]> new_bytes =
      AllocOrFail<uint8_t>(run.platform, KNT_BLOCK_RECORDS * new_record, kNoMemory);
  std::unique_ptr<uint8_t[]> old_bytes =
      AllocOrFail<uint8_t>(run.platform, KNT_BLOCK_RECORDS * old_record, kNoMemory);

  const NpkntBlock new_block{{new_bytes.get(), KNT_BLOCK_RECORDS * new_record}, new_record};
  const NpkntBlock old_block{{old_bytes.get(), KNT_BLOCK_RECORDS * old_record}, old_record};
  for (const KntbmFile& file : KNTBM_FILES) {
    ConvertKntbms(run, static_cast<uint16_t>(file.file_id),
                  KntbmFileSize(file.records, run.npacks_new), new_block, old_block, file.records);
  }
}

}  // namespace bv
