/*
 * Keeps a map of half-open ranges disjoint as pieces are added or cut out, and measures what it
 * holds or lacks. Lookups start at upper_bound and look back one entry, because a range that
 * begins earlier may still reach the offset. The measuring functions rely on the ranges being
 * disjoint.
 */
#include "procenv/platform/range_set.h"

#include <algorithm>
#include <iterator>

namespace bv {

void AddRange(RangeSet& set, uint64_t first, uint64_t end) {
  if (first >= end) return;
  auto it = set.upper_bound(first);
  // The >= also takes in a range that ends exactly at first: adding [20, 25) to [10, 20) gives
  // [10, 25).
  if (it != set.begin() && std::prev(it)->second >= first) --it;
  while (it != set.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = set.erase(it);
  }
  set.emplace(first, end);
}

void RemoveRange(RangeSet& set, uint64_t first, uint64_t end) {
  if (first >= end) return;
  auto it = set.upper_bound(first);
  if (it != set.begin() && std::prev(it)->second > first) --it;
  while (it != set.end() && it->first < end) {
    const uint64_t lo = it->first, hi = it->second;
    it = set.erase(it);
    // A range reaching past both sides leaves two pieces: [5, 40) without [10, 12) becomes [5, 10)
    // and [12, 40).
    if (lo < first) set.emplace(lo, first);
    if (hi > end) set.emplace(end, hi);
  }
}

uint64_t MissingFrom(const RangeSet& set, uint64_t first, uint64_t end) {
  // first must not exceed end, or this unsigned difference wraps.
  uint64_t missing = end - first;
  auto it = set.upper_bound(first);
  if (it != set.begin()) --it;
  for (; it != set.end() && it->first < end; ++it) {
    const uint64_t lo = std::max(first, it->first), hi = std::min(end, it->second);
    if (lo < hi) missing -= hi - lo;
  }
  return missing;
}

uint64_t TotalLength(const RangeSet& set) {
  uint64_t n = 0;
  for (const auto& [first, end] : set) n += end - first;
  return n;
}

uint64_t GapFrom(const RangeSet& set, uint64_t off) {
  auto it = set.upper_bound(off);
  if (it != set.begin() && std::prev(it)->second > off) return 0;
  return it == set.end() ? UINT64_MAX : it->first - off;
}

}  // namespace bv
