/*
 * Converts link headers and link story records between their 70-byte file form and structs. Decode
 * and Encode use the same offsets and cover every byte, so a decoded record encodes back
 * unchanged, including fields that have no interpretation here. The span must start at the record
 * and hold its full size.
 */
#include "format/link_area.h"

#include <algorithm>

#include "bv/coding.h"

namespace bv {

LinkHeader LinkHeader::Decode(std::span<const uint8_t> b) {
  LinkHeader h;
  h.nrecords = LoadU16(b, 0);
  std::copy_n(b.begin() + kInUseAt, h.in_use.size(), h.in_use.begin());
  std::copy_n(b.begin() + kRestAt, h.rest.size(), h.rest.begin());
  return h;
}

void LinkHeader::Encode(std::span<uint8_t> b) const {
  StoreU16(b, 0, nrecords);
  std::copy(in_use.begin(), in_use.end(), b.begin() + kInUseAt);
  std::copy(rest.begin(), rest.end(), b.begin() + kRestAt);
}

LinkStory LinkStory::Decode(std::span<const uint8_t> b) {
  LinkStory r;
  std::copy_n(b.begin(), r.head.size(), r.head.begin());
  r.nrefs = LoadU16(b, kNrefsAt);
  std::copy_n(b.begin() + kPadAt, r.pad.size(), r.pad.begin());
  // All ten references are read whatever nrefs says, since Encode writes all ten; stopping at
  // nrefs would lose the contents of the unused ones.
  for (size_t i = 0; i < kMaxRefs; ++i)
    r.refs[i] = StoryRef::Decode(b, kRefsAt + i * StoryRef::kSize);
  std::copy_n(b.begin() + kTailAt, r.tail.size(), r.tail.begin());
  for (size_t i = 0; i < r.chain.size(); ++i) r.chain[i] = LoadU16(b, kChainAt + 2 * i);
  return r;
}

void LinkStory::Encode(std::span<uint8_t> b) const {
  std::copy(head.begin(), head.end(), b.begin());
  StoreU16(b, kNrefsAt, nrefs);
  std::copy(pad.begin(), pad.end(), b.begin() + kPadAt);
  for (size_t i = 0; i < kMaxRefs; ++i) refs[i].Encode(b, kRefsAt + i * StoryRef::kSize);
  std::copy(tail.begin(), tail.end(), b.begin() + kTailAt);
  for (size_t i = 0; i < chain.size(); ++i) StoreU16(b, kChainAt + 2 * i, chain[i]);
}

}  // namespace bv
