// Working buffers of the converters. Every buffer is asked of the platform
// through AllocZeroed, so that a failed allocation is reported with its
// routine's exact line, and so that a test platform can refuse a chosen one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {

// n zero-filled elements from platform, or null when the memory cannot be
// obtained.
template <typename T>
std::unique_ptr<T[]> AllocZeroed(Platform& platform, size_t n) {
  static_assert(std::is_same_v<T, uint8_t>, "working buffers are bytes");
  return platform.AllocateZeroed(n);
}

// The cause of a working buffer of n bytes not obtained.
inline std::string NoMemoryCause(size_t n) {
  return "the host gave no memory for a working buffer of " + GroupedNumber(n) +
         " bytes: end other programs, or raise the memory limit of this one (ulimit -v)";
}

// n zero-filled elements, or the end of the run with the fatal line message.
template <typename T>
std::unique_ptr<T[]> AllocOrFail(Platform& platform, size_t n, std::string_view message) {
  std::unique_ptr<T[]> p = AllocZeroed<T>(platform, n);
  if (!p) {
    Causes refused;
    refused.Note(NoMemoryCause(n));
    FatalError(refused, message);
  }
  return p;
}

}  // namespace bv
