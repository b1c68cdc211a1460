// Working buffers of the converters. Every allocation of a buffer goes
// through AllocZeroed, so that a failed one is reported with its routine's
// exact line, and so that tests can make a chosen allocation fail.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

#include "bv/fatal.h"

namespace bv {

// When set, asked before every allocation; false makes it fail (tests).
extern bool (*allocation_gate)();

// n zero-filled elements, or null when the memory cannot be obtained.
template <typename T>
std::unique_ptr<T[]> AllocZeroed(size_t n) {
  if (allocation_gate != nullptr && !allocation_gate()) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// n zero-filled elements, or the end of the run with the fatal line message.
template <typename T>
std::unique_ptr<T[]> AllocOrFail(size_t n, std::string_view message) {
  std::unique_ptr<T[]> p = AllocZeroed<T>(n);
  if (!p) FatalError(message);
  return p;
}

}  // namespace bv
