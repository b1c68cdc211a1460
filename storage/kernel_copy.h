// The in-kernel copy of a range between two database files, and the record
// it relies on: which bytes of the file copied into are known to read zeros.
#pragma once

#include <cstdint>

#include "config/stream.h"
#include "procenv/platform/platform.h"

namespace bv {

// What KernelCopy did: the code of the loop's transfer it ended as (0 to go
// on), the bytes of the range done, and the bytes it wrote into dst.
struct KernelCopied {
  int rc = 0;
  uint32_t done = 0;
  uint64_t wrote = 0;
};

// Copies inside the kernel the leading part of a range of len bytes from
// src at s to dst at t that a loop of chunk-byte reads and writes would
// move without a short read (all of it when src holds the whole range,
// else the whole chunks that it holds), ending as that loop would end:
// the same code, the same bytes, both handles where its transfers would
// leave them. done is a multiple of chunk or the whole range; the loop
// carries on from there as if it had done those bytes itself. When it
// wrote, dst is left at t + wrote, where the new file's writing has reached.
KernelCopied KernelCopy(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len,
                        uint32_t chunk);

}  // namespace bv
