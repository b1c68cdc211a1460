// config.jnl, the journal of a commit in place: the list of names whose
// files a conversion into the current directory swaps for new ones, written
// and flushed before the first swap so that a run cut short at any point
// of the commit can be finished or undone by the next one. Little-endian,
// no gaps:
//
//   offset    size  field
//   0         4     magic, the bytes "BVJ1"
//   4         1     n, the number of entries (1 to JOURNAL_MAX_ENTRIES)
//   5         33n   entries, each:
//                     0   16  name in the directory, ASCII, NUL-padded
//                     16  1   flags: bit 0, the name held a file before the
//                             commit (the two are exchanged); bit 1, the
//                             file is removed once the commit holds (the
//                             reserve)
//                     17  8   device of the new file
//                     25  8   inode of the new file
//   5 + 33n   4     check value: CRC-32 (IEEE) of every byte before it
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv {

inline constexpr const char* JOURNAL_NAME = "config.jnl";
inline constexpr size_t JOURNAL_NAME_FIELD = 16;
inline constexpr size_t JOURNAL_MAX_ENTRIES = 16;

struct JournalEntry {
  std::string name;          // at most JOURNAL_NAME_FIELD - 1 characters
  bool old_existed = false;  // flags bit 0
  bool reserve = false;      // flags bit 1
  uint64_t device = 0;       // of the new file
  uint64_t inode = 0;

  static constexpr size_t kSize = JOURNAL_NAME_FIELD + 1 + 8 + 8;
  bool operator==(const JournalEntry&) const = default;
};

// CRC-32 with the IEEE polynomial (reflected, 0xEDB88320), as zlib's crc32.
uint32_t Crc32(std::span<const uint8_t> bytes);

// The journal's bytes for entries (1 to JOURNAL_MAX_ENTRIES, names that fit).
std::vector<uint8_t> EncodeJournal(const std::vector<JournalEntry>& entries);

// The entries of a journal, or none when the bytes are not a whole journal
// (a wrong magic, count or length, a bad check value, a name that is empty
// or not NUL-padded): the journal was cut short before it was flushed. A
// name that is not one of its own directory (a separator, a drive, "..")
// is refused as well: no commit wrote it.
std::optional<std::vector<JournalEntry>> DecodeJournal(std::span<const uint8_t> bytes);

// The length of a journal of n entries.
constexpr size_t JournalSize(size_t n) { return 4 + 1 + n * JournalEntry::kSize + 4; }

}  // namespace bv
