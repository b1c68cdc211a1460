// The comparison helpers of `bvdb verify`: the first byte where two ranges
// of files differ, or where a range holds another byte than its fill, read
// a large block at a time; and how a differing field is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bv/db.h"
#include "tools/inspect/database.h"

namespace bv::inspect {

// Bytes read from each side at a time when a large region is compared:
// large enough that a read costs little more than the copy it makes.
inline constexpr size_t COMPARE_BYTES = 1 << 20;

// The first byte where two ranges of equal length differ (a at a_off + i
// against b at b_off + i), or where one of them cannot be read.
struct RangeDiff {
  bool differs = false;
  bool unreadable = false;  // a read fell short: at is where the block began
  uint64_t at = 0;          // offset within the range
  uint8_t a = 0, b = 0;
};

// The first byte of a that differs from b (n bytes each), n when none.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n);

// Compares ranges a block at a time through buffers of its own; each block
// found equal is added to the progress display.
class RangeComparer {
 public:
  // progress: the display the blocks are added to; none shows nothing.
  explicit RangeComparer(ProgressDisplay* progress = nullptr) : progress_(progress) {}

  // The first byte where [a_off, a_off + len) of a and [b_off, ...) of b differ.
  RangeDiff Ranges(Reader& a, uint64_t a_off, Reader& b, uint64_t b_off, uint64_t len);
  // The first byte of [off, off + len) of r that is not fill (a: fill, b: the
  // byte found).
  RangeDiff Fill(Reader& r, uint64_t off, uint64_t len, uint8_t fill);

 private:
  void Buffers();

  ProgressDisplay* progress_;
  std::vector<uint8_t> block_a_, block_b_;
};

// len bytes of the new database compared, for the progress display.
void Progressed(ProgressDisplay* progress, uint64_t len);

// Bytes as "12 34 56".
std::string Hex(std::span<const uint8_t> bytes);

// A story reference as "pack 3, story 12" or "no pack (FFFF), story 0".
std::string RefText(const StoryRef& r);

// What a differing byte of a computed region is, and the field it belongs to.
struct DiffText {
  std::string what;
  std::string expected;
  std::string found;
};
using Describe = std::function<DiffText(size_t at, std::span<const uint8_t> expected,
                                        std::span<const uint8_t> found)>;

// The field [start, start + len) around a differing byte, shown as bytes.
DiffText FieldText(std::string what, std::span<const uint8_t> expected,
                   std::span<const uint8_t> found, size_t start, size_t len);

}  // namespace bv::inspect
