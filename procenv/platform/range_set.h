// Sets of disjoint half-open ranges [first, end) of offsets or allocation
// units, kept as a map from each range's first to its end: what a new file
// has been written with, or the units a file of the dry run holds.
#pragma once

#include <cstdint>
#include <map>

namespace bv {

using RangeSet = std::map<uint64_t, uint64_t>;

// Adds [first, end), joined with every range it overlaps or touches.
void AddRange(RangeSet& set, uint64_t first, uint64_t end);
// Removes [first, end), cutting the ranges that reach into it.
void RemoveRange(RangeSet& set, uint64_t first, uint64_t end);
// How much of [first, end) the set does not hold.
uint64_t MissingFrom(const RangeSet& set, uint64_t first, uint64_t end);
// How much the set holds in all.
uint64_t TotalLength(const RangeSet& set);
// How far from off on the set holds nothing: 0 when it holds off, UINT64_MAX
// when it holds nothing at or after off.
uint64_t GapFrom(const RangeSet& set, uint64_t off);

}  // namespace bv
