// The sample generator's source of variety: splitmix64, fixed here so that a
// seed gives the same bytes with every compiler and standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace bv::sample {

// One splitmix64 step of finalisation: a well-spread 64-bit value of x.
constexpr uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A value of the seed and the tags, each tag changing every bit of it.
inline uint64_t MixAll(uint32_t seed, std::initializer_list<uint64_t> tags) {
  uint64_t h = Mix64(seed);
  for (uint64_t t : tags) h = Mix64(h ^ Mix64(t));
  return h;
}

class Rng {
 public:
  explicit Rng(uint64_t state) : state_(state) {}
  Rng(uint32_t seed, std::initializer_list<uint64_t> tags) : state_(MixAll(seed, tags)) {}

  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1 for n > 0 (a multiply-shift; the slight bias does not matter here).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(((Next() >> 32) * n) >> 32); }
  // lo .. hi inclusive.
  uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  // Fills bytes with the stream, eight bytes per step.
  void Fill(std::span<uint8_t> bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t v = Next();
      for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    if (i < bytes.size()) {
      uint64_t v = Next();
      for (int k = 0; k < 8 && i < bytes.size(); ++i, ++k)
        bytes[i] = static_cast<uint8_t>(v >> (8 * k));
    }
  }

 private:
  uint64_t state_;
};

}  // namespace bv::sample
