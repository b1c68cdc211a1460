// Little-endian load and store of the fixed-width integers of the database
// files. Every record is decoded and encoded field by field through these, so
// that no layout depends on the host's struct packing or byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bv {

inline uint16_t LoadU16(std::span<const uint8_t> p, size_t off = 0) {
  return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}

inline uint32_t LoadU32(std::span<const uint8_t> p, size_t off = 0) {
  return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
         (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}

inline void StoreU16(std::span<uint8_t> p, size_t off, uint16_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(std::span<uint8_t> p, size_t off, uint32_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
  p[off + 2] = static_cast<uint8_t>(v >> 16);
  p[off + 3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace bv
