/*
 * Checks the count files by building the records the new file must hold and comparing them with
 * what it does hold. Records are handled in chunks: read from the old file, rearranged from old to
 * new pack order through the pack map, then passed to ExpectBytes. The buffers are reused from
 * chunk to chunk.
 */
#include <algorithm>

#include "format/count_file.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {
namespace {

// Count records worked out and compared at once.
constexpr uint32_t COUNT_RECORDS_PER_CHUNK = 32;

}  // namespace

// Count bitmaps: each used entry of an old pack moves to its new pack.
void Verifier::VerifyCountFile(const KntbmFile& f) {
  const uint32_t q = result_->old_npacks, p = result_->new_npacks;
  // A record has one entry per pack, so its size changes with the pack count and the same record
  // lies at different offsets in the two files.
  const size_t orec = size_t(CountEntry::kSize) * q, nrec = size_t(CountEntry::kSize) * p;
  std::vector<uint8_t> old_block(orec * COUNT_RECORDS_PER_CHUNK),
      expected(nrec * COUNT_RECORDS_PER_CHUNK);
  if (!Usable(f.file_id)) return;
  for (uint32_t first = 0; first < f.records && !Full(); first += COUNT_RECORDS_PER_CHUNK) {
    // The last chunk may be shorter: 100 records are taken as 32, 32, 32 and 4.
    const uint32_t k = std::min(COUNT_RECORDS_PER_CHUNK, f.records - first);
    std::span<uint8_t> ob(old_block.data(), orec * k);
    if (!Old(f.file_id).ReadAt(uint64_t(first) * orec, ob)) {
      // The final argument marks the problem as ending its family, which all count files share.
      InputProblem(ProblemKind::kUnreadable, OldPath(f.file_id), -1, static_cast<int>(first),
                   static_cast<int64_t>(uint64_t(first) * orec), "cannot read count records", true);
      return;
    }
    // Must be cleared for each chunk, as the loop below writes only the used entries; the rest are
    // expected to be zero.
    std::fill(expected.begin(), expected.end(), 0);
    for (uint32_t r = 0; r < k; ++r) {
      for (uint32_t j = 0; j < p; ++j) {
        const int from = result_->map.old_of_new[j];
        if (from < 0) continue;
        const uint8_t* entry = ob.data() + r * orec + CountEntry::kSize * size_t(from);
        // An entry whose first two bytes are 0 is unused. Whatever follows them in the old file is
        // not carried, and the new entry must be all zero.
        if (LoadU16(std::span<const uint8_t>(entry, 2)) == 0) continue;
        std::copy(entry, entry + CountEntry::kSize,
                  expected.begin() + r * nrec + CountEntry::kSize * j);
      }
    }
    ExpectBytes(
        f.file_id, uint64_t(first) * nrec, std::span<const uint8_t>(expected.data(), nrec * k),
        [&](size_t at, auto exp, auto got) {
          // Turns the byte position within the chunk back into a record number in the file and a
          // pack within that record.
          const size_t record = first + at / nrec;
          const size_t pack = at % nrec / CountEntry::kSize;
          const int from = result_->map.old_of_new[pack];
          return FieldText(
              from < 0 ? StrPrintf("record %zu, entry of new pack %zu (starts empty)", record, pack)
                       : StrPrintf("record %zu, entry of new pack %zu (old pack %d)", record, pack,
                                   from),
              exp, got, at / CountEntry::kSize * CountEntry::kSize, CountEntry::kSize);
        });
  }
}

}  // namespace bv::inspect
