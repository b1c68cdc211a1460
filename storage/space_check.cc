#include "storage/space_check.h"

#include "bv/fatal.h"
#include "procenv/platform.h"
#include "procenv/progress.h"
#include "storage/free_space.h"

namespace bv {
namespace {

// Bytes per pack (or per file) of the files the estimate covers.
constexpr uint64_t NP_FILE_PER_PACK = 8888322;    // 0x87A002, np0..np3
constexpr uint64_t HEADER_PER_PACK = 4404;        // 0x1134, header.np
constexpr uint64_t ALERT_PER_PACK = 1048576;      // alert0.np + alert1.np
constexpr uint64_t SRC_PER_PACK = 32768;          // src0.idx + src1.idx
constexpr uint64_t USER_PAIRS_PER_PACK = 786432;  // 3 x 256 KiB: user, ualert, ufold
constexpr uint64_t NAME_PER_PACK = 49152;         // 0xC000
constexpr uint64_t TIME_PER_PACK = 16384;
constexpr uint64_t DATE_PER_PACK = 45056;      // 40 KiB + 4 KiB
constexpr uint64_t LINKHDR_PER_PACK = 280134;  // 0x44646

// One glob file: header; symbol and gword tables of 10 bytes a slot plus
// its pack bitmap; subject and core-word tables of a 2-byte count plus a
// bitmap per entry; five text sections.
constexpr uint64_t GLOB_HEADER = 18;
constexpr uint64_t GLOB_SLOT = 10;
constexpr uint64_t GLOB_COUNT = 2;
constexpr uint64_t GLOB_SUBJECTS = 65535;
constexpr uint64_t GLOB_CORE_WORDS = 8680;
constexpr uint64_t GLOB_SECTIONS = 5;

// lgdict.np 688,130 + cdict.np 3,411,776 + its second slice 2,048 +
// subj.idx 57,344 per new pack; 10 x (1,024 + 256 + 32 + 256 + 256 + 256)
// per old pack for the count bitmaps; prfinfo.dat.
constexpr uint64_t DICTS_PER_PACK = 688130 + 3411776 + 2048 + 57344;
constexpr uint64_t KNT_PER_OLD_PACK = 10 * (1024 + 256 + 32 + 256 + 256 + 256);
constexpr uint64_t PRFINFO_SIZE = 4096;

// curperm.np without its per-gword array of two bytes a slot.
constexpr uint64_t CURPERM_FIXED =
    4 + 40960 + 4096 + 57344 + 19456 + 38912 + 98304 + 104448 + 63952 + 8192;
constexpr uint64_t CURPERM_PER_GWORD = 2;

static_assert(DICTS_PER_PACK == 4159298);
static_assert(KNT_PER_OLD_PACK == 20800);
static_assert(CURPERM_FIXED == 435668);

uint32_t Sectors(uint64_t bytes) { return static_cast<uint32_t>(SectorsOf(bytes)); }

}  // namespace

std::array<uint32_t, NUM_DB_SECTOR_ROWS> DbSectorRows(uint32_t npacks, uint32_t old_npacks,
                                                      const GlobalHeader& old_ghdr) {
  const uint64_t p = npacks;
  const uint64_t q = old_npacks;
  const uint64_t b = PackBitmapWidth(old_npacks);
  const uint64_t g = old_ghdr.maxgword;
  const uint64_t s = old_ghdr.maxsyms;
  const uint64_t t = old_ghdr.gsectsize;

  std::array<uint32_t, NUM_DB_SECTOR_ROWS> rows{};
  // Pack j lies in np(j mod 4); each pack file is rounded on its own.
  for (uint32_t k = 0; k < 4; ++k) {
    const uint64_t packs = npacks > k ? (npacks - k + 3) / 4 : 0;
    rows[k] = Sectors(packs * NP_FILE_PER_PACK);
  }
  rows[4] = Sectors(p * HEADER_PER_PACK);
  rows[5] = Sectors(p * ALERT_PER_PACK);
  rows[6] = Sectors(p * SRC_PER_PACK);
  rows[7] = Sectors(p * USER_PAIRS_PER_PACK);
  rows[8] = Sectors(p * NAME_PER_PACK);
  rows[9] = Sectors(p * TIME_PER_PACK);
  rows[10] = Sectors(p * DATE_PER_PACK);
  rows[11] = Sectors(p * LINKHDR_PER_PACK);
  const uint64_t glob = GLOB_HEADER + s * (GLOB_SLOT + b) + (b + GLOB_COUNT) * GLOB_SUBJECTS +
                        g * (GLOB_SLOT + b) + GLOB_SECTIONS * t +
                        (b + GLOB_COUNT) * GLOB_CORE_WORDS;
  rows[12] = Sectors(glob);  // glob0.dic
  rows[13] = Sectors(glob);  // glob1.dic
  rows[14] = Sectors(p * DICTS_PER_PACK + q * KNT_PER_OLD_PACK + PRFINFO_SIZE);
  rows[15] = Sectors(CURPERM_FIXED + CURPERM_PER_GWORD * g);
  return rows;
}

uint32_t CalcDbSectors() {
  uint32_t sectors = 0;
  for (uint32_t row : DbSectorRows(npacks_new, npacks_old, db_ghdr)) sectors += row;
  // Far below 2^31 for every pack count and header the program accepts.
  PrintOutF("The num of sectors in DB is %d\n", static_cast<int>(sectors));
  return sectors;
}

void CheckDiskSpace() {
  const uint64_t required = static_cast<uint64_t>(CalcDbSectors()) + SPACE_MARGIN_SECTORS;
  const uint64_t available = GetFreeSectors(BACKUP_DB);
  if (available < required) {
    ExitWithText(
        StrPrintf("ERROR: Insufficient Diskspace: (required=%lu Kbytes, avail=%lu Kbytes)!\n",
                  static_cast<unsigned long>(required / 2),
                  static_cast<unsigned long>(available / 2)),
        EXIT_FATAL);
  }
  // The estimate is what the run will write, near enough to show its share.
  if (ProgressDisplay* progress = ActiveProgress())
    progress->SetTotal((required - SPACE_MARGIN_SECTORS) * SECTOR_SIZE);
}

}  // namespace bv
