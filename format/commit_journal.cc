// The journal of a commit in place (layout: commit_journal.h).
#include "format/commit_journal.h"

#include <array>

#include "bv/coding.h"

namespace bv {
namespace {

constexpr std::array<uint8_t, 4> MAGIC = {'B', 'V', 'J', '1'};
// The flag bits of an entry; DecodeJournal refuses a journal with any other bit set.
constexpr uint8_t OLD_EXISTED = 1;
constexpr uint8_t RESERVE = 2;

// Low half first, so 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
void StoreU64(std::span<uint8_t> p, size_t off, uint64_t v) {
  StoreU32(p, off, static_cast<uint32_t>(v));
  StoreU32(p, off + 4, static_cast<uint32_t>(v >> 32));
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t LoadU64(std::span<const uint8_t> p, size_t off) {
  return LoadU32(p, off) | uint64_t{LoadU32(p, off + 4)} << 32;
}

// The journal lies beside the files it names: a name that reaches another
// directory (a separator, a drive, a parent) is none a commit writes, and
// following it would move or remove files outside the server directory.
bool IsNameInItsDirectory(const std::string& name) {
  // These two hold no separator, so the search below would let them through. Only the whole name
  // counts: "..query0.bms" is accepted.
  if (name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> EncodeJournal(const std::vector<JournalEntry>& entries) {
  // The zero fill supplies the NUL padding that DecodeJournal insists on.
  std::vector<uint8_t> out(JournalSize(entries.size()), 0);
  std::span<uint8_t> p(out);
  for (size_t i = 0; i < MAGIC.size(); ++i) out[i] = MAGIC[i];
  out[4] = static_cast<uint8_t>(entries.size());
  size_t at = 5;
  for (const JournalEntry& e : entries) {
    // Stops at 15 characters so that the field's last byte stays NUL.
    for (size_t i = 0; i < e.name.size() && i + 1 < JOURNAL_NAME_FIELD; ++i)
      out[at + i] = static_cast<uint8_t>(e.name[i]);
    out[at + JOURNAL_NAME_FIELD] =
        static_cast<uint8_t>((e.old_existed ? OLD_EXISTED : 0) | (e.reserve ? RESERVE : 0));
    StoreU64(p, at + JOURNAL_NAME_FIELD + 1, e.device);
    StoreU64(p, at + JOURNAL_NAME_FIELD + 9, e.inode);
    at += JournalEntry::kSize;
  }
  // Here at is 5 + 33n, 38 for one entry, and the check value covers everything before it.
  StoreU32(p, at, Crc32(p.first(at)));
  return out;
}

std::optional<std::vector<JournalEntry>> DecodeJournal(std::span<const uint8_t> bytes) {
  // The length comes first: at least 9 bytes make the magic and the count readable.
  if (bytes.size() < JournalSize(0) || !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()))
    return std::nullopt;
  const size_t n = bytes[4];
  // Two entries need exactly 9 + 66 = 75 bytes. With the length exact, the reads below stay in
  // bounds.
  if (n == 0 || n > JOURNAL_MAX_ENTRIES || bytes.size() != JournalSize(n)) return std::nullopt;
  const size_t end = JournalSize(n) - 4;
  if (LoadU32(bytes, end) != Crc32(bytes.first(end))) return std::nullopt;
  std::vector<JournalEntry> entries;
  for (size_t at = 5; at < end; at += JournalEntry::kSize) {
    std::span<const uint8_t> field = bytes.subspan(at, JOURNAL_NAME_FIELD);
    JournalEntry e;
    size_t len = 0;
    while (len < field.size() && field[len] != 0) ++len;
    // A field without a NUL is refused like an empty one, and one bad entry refuses the whole
    // journal.
    if (len == 0 || len == field.size()) return std::nullopt;
    for (size_t i = len; i < field.size(); ++i)
      if (field[i] != 0) return std::nullopt;
    e.name.assign(field.begin(), field.begin() + static_cast<long>(len));
    if (!IsNameInItsDirectory(e.name)) return std::nullopt;
    const uint8_t flags = bytes[at + JOURNAL_NAME_FIELD];
    if ((flags & ~(OLD_EXISTED | RESERVE)) != 0) return std::nullopt;
    e.old_existed = (flags & OLD_EXISTED) != 0;
    e.reserve = (flags & RESERVE) != 0;
    e.device = LoadU64(bytes, at + JOURNAL_NAME_FIELD + 1);
    e.inode = LoadU64(bytes, at + JOURNAL_NAME_FIELD + 9);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace bv
