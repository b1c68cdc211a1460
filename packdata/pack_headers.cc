// header.np (layout: format/pack_header.h). Records are moved byte for
// byte; only a fresh header is built field by field.
#include "packdata/pack_headers.h"

#include <algorithm>

#include "bv/coding.h"
#include "config/stream.h"
#include "packdata/pack_files.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {

namespace {

[[noreturn]] void FailNphdr(const RunState& run, uint32_t pack, uint32_t old_offset,
                            uint32_t new_offset) {
  FatalErrorF(run, "Failed at ConvertNphdr(%u,%ld,%ld) <db_errno=%d>", pack,
              static_cast<long>(old_offset), static_cast<long>(new_offset), db_errno);
}

}  // namespace

void ConvertNphdr(RunState& run) {
  std::unique_ptr<uint8_t[]> nphdr =
      AllocOrFail<uint8_t>(run.platform, NPHDR_SIZE, "Cannot Allocate nphdr in ConvertNphdr()");
  InitNphdr(nphdr.get());

  const uint32_t size = NphdrFileSize(run.npacks_new);
  Stream old_file, new_file;
  OpenOldNew(run, FID_HEADER, &old_file, &new_file, size);

  // Every new pack below m receives an old pack; the rest start empty.
  const uint32_t m = std::min(run.npacks_old, run.npacks_new);
  uint32_t old_offset = 0;
  uint32_t new_offset = 0;
  for (uint32_t p = 0; p < m; ++p) {
    const uint8_t q = run.pidnew_map[p];
    old_offset = NphdrOffset(q);
    new_offset = NphdrOffset(p);
    std::unique_ptr<uint8_t[]>& kept = run.nphdr_tab[q];
    kept = AllocZeroed<uint8_t>(run.platform, NPHDR_SIZE);
    if (!kept) {
      db_errno = DB_ERR_NO_MEMORY;
      FailNphdr(run, p, old_offset, new_offset);
    }
    old_file.Seek(old_offset);
    if (FreadItems(kept.get(), NPHDR_SIZE, 1, old_file) != 1) {
      db_errno = DB_ERR_SHORT_READ;
      FailNphdr(run, p, old_offset, new_offset);
    }
    new_file.Seek(new_offset);
    if (FwriteItems(kept.get(), NPHDR_SIZE, 1, new_file) != 1) {
      db_errno = DB_ERR_SHORT_WRITE;
      FailNphdr(run, p, old_offset, new_offset);
    }
  }
  // A failure here reports the old offset of the last record moved above.
  for (uint32_t p = m; p < run.npacks_new; ++p) {
    new_offset = NphdrOffset(p);
    new_file.Seek(new_offset);
    if (FwriteItems(nphdr.get(), NPHDR_SIZE, 1, new_file) != 1) {
      db_errno = DB_ERR_SHORT_WRITE;
      FailNphdr(run, p, old_offset, new_offset);
    }
  }

  old_file.Close();
  CloseNewFile(run, new_file, size, run.newest_drive);
}

}  // namespace bv
