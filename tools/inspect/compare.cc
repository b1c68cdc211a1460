/*
 * Large regions are compared one block at a time, so that memory stays at two block buffers
 * however long the range is. RangeComparer reads through a Reader, lets FirstDifference find the
 * byte inside the block, and stops at the first difference or failed read. The text helpers below
 * turn such a byte into words for a report.
 */
#include "tools/inspect/compare.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "procenv/fatal.h"
#include "procenv/progress.h"

namespace bv::inspect {
namespace {

// A block of COMPARE_BYTES holding nothing but one byte value.
const uint8_t* FillBlock(uint8_t fill) {
  static const std::array<std::vector<uint8_t>, 2> blocks = {
      std::vector<uint8_t>(COMPARE_BYTES, 0x00), std::vector<uint8_t>(COMPARE_BYTES, 0xFF)};
  if (fill == 0x00) return blocks[0].data();
  if (fill == 0xFF) return blocks[1].data();
  // A fill other than 00 and FF is built on demand and kept per thread. The pointer returned stays
  // good only until the same thread asks for another such fill.
  thread_local std::vector<uint8_t> other;
  if (other.empty() || other[0] != fill) other.assign(COMPARE_BYTES, fill);
  return other.data();
}

}  // namespace

// memcmp finds out whether any byte differs at the speed of memory.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  // The slower search for the position runs only in a block already known to differ.
  if (std::memcmp(a, b, n) == 0) return n;
  return static_cast<size_t>(std::mismatch(a, a + n, b).first - a);
}

// An empty range is equal without a read. With a difference at offset 1048581, the first block of
// 1048576 bytes passes, the second gives i = 5, and at = 1048576 + 5.
RangeDiff RangeComparer::Ranges(Reader& a, uint64_t a_off, Reader& b, uint64_t b_off,
                                uint64_t len) {
  Buffers();
  RangeDiff d;
  for (uint64_t done = 0; done < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(COMPARE_BYTES, len - done));
    std::span<uint8_t> as(block_a_.data(), n), bs(block_b_.data(), n);
    // On a failed read, a and b of the result stay zero and carry no meaning, so callers must look
    // at unreadable first.
    if (!a.ReadAt(a_off + done, as) || !b.ReadAt(b_off + done, bs)) {
      d.differs = d.unreadable = true;
      d.at = done;
      return d;
    }
    const size_t i = FirstDifference(as.data(), bs.data(), n);
    if (i < n) {
      d.differs = true;
      d.at = done + i;
      d.a = as[i];
      d.b = bs[i];
      return d;
    }
    done += n;
    Progressed(progress_, n);
  }
  return d;
}

RangeDiff RangeComparer::Fill(Reader& r, uint64_t off, uint64_t len, uint8_t fill) {
  Buffers();
  const uint8_t* expected = FillBlock(fill);
  RangeDiff d;
  for (uint64_t done = 0; done < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(COMPARE_BYTES, len - done));
    std::span<uint8_t> s(block_a_.data(), n);
    if (!r.ReadAt(off + done, s)) {
      d.differs = d.unreadable = true;
      d.at = done;
      return d;
    }
    const size_t i = FirstDifference(s.data(), expected, n);
    if (i < n) {
      d.differs = true;
      d.at = done + i;
      d.a = fill;
      d.b = s[i];
      return d;
    }
    done += n;
    Progressed(progress_, n);
  }
  return d;
}

void RangeComparer::Buffers() {
  if (block_a_.empty()) {
    block_a_.resize(COMPARE_BYTES);
    block_b_.resize(COMPARE_BYTES);
  }
}

void Progressed(ProgressDisplay* progress, uint64_t len) {
  if (progress) {
    progress->Add(len);
    progress->Redraw();
  }
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) out += StrPrintf(i == 0 ? "%02X" : " %02X", bytes[i]);
  return out;
}

std::string RefText(const StoryRef& r) {
  if (r.pack == StoryRef::kNone) return StrPrintf("no pack (FFFF), story %u", r.story);
  return StrPrintf("pack %u, story %u", r.pack, r.story);
}

DiffText FieldText(std::string what, std::span<const uint8_t> expected,
                   std::span<const uint8_t> found, size_t start, size_t len) {
  // A field that runs past the region is cut: with 10 bytes expected, start 8 and len 4, two bytes
  // are shown. start must not exceed the size of expected, and found must reach as far as the cut
  // field.
  len = std::min(len, expected.size() - start);
  return {std::move(what), Hex(expected.subspan(start, len)), Hex(found.subspan(start, len))};
}

}  // namespace bv::inspect
