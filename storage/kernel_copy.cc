#include "storage/kernel_copy.h"

#include <algorithm>
#include <optional>

#include "config/stream.h"
#include "procenv/fatal.h"
#include "procenv/platform/range_set.h"

namespace bv {
namespace {

// How many bytes of dst from off on are known to read zero: for a stream
// that made its file empty, up to the next byte put there (UINT64_MAX when
// none follows); 0 for a file that was there before, whose bytes the run
// does not know.
uint64_t KnownZerosFrom(Stream& dst, uint64_t off) {
  const RangeSet* written = dst.written();
  return written ? GapFrom(*written, off) : 0;
}

// Bytes the kernel put into dst at [off, off+n), kept with its writes.
void NoteCopied(Stream& dst, uint64_t off, uint64_t n) {
  if (RangeSet* written = dst.written()) AddRange(*written, off, off + n);
}

}  // namespace

// One copy where the loop makes one read and one write for each chunk: the
// kernel moves whole pages then, where chunks of the buffer's size would
// start and end inside one. A copy that fails ends the range as the loop's
// read or write of the chunk it stopped in would.
// The kernel writes bytes before it knows that the rest of their chunk
// could be read, so it copies only where the target is known to read zeros
// (past its end, or bytes of a new file the run has not written yet): what
// a copy that its source stopped had written of the chunk is then taken
// back, as the loop writes none of a chunk it could not read whole. The
// rest of the range (from a chunk that would land on bytes already there,
// or all of it for files that cannot be copied in the kernel) is the loop's.
KernelCopied KernelCopy(Stream& src, Stream& dst, uint32_t s, uint32_t t, uint32_t len,
                        uint32_t chunk) {
  KernelCopied out;
  if (len == 0 || !src || !dst) return out;
  const int64_t src_size = src.file()->Size();
  const int64_t dst_size = dst.file()->Size();
  if (dst_size < 0) return out;
  const uint64_t held =
      src_size > static_cast<int64_t>(s) ? static_cast<uint64_t>(src_size) - s : 0;
  uint32_t span = held >= len ? len : static_cast<uint32_t>(held / chunk * chunk);
  const uint64_t dst_length = static_cast<uint64_t>(dst_size);
  const uint64_t zeros = t >= dst_length ? UINT64_MAX : KnownZerosFrom(dst, t);
  if (zeros < span) span = static_cast<uint32_t>(zeros / chunk * chunk);
  const uint64_t dst_start = dst.Tell();
  const std::optional<File::CopyEnd> end =
      span == 0 ? std::nullopt : dst.file()->CopyFrom(*src.file(), s, t, span, chunk);
  if (!end) {
    dst.Seek(dst_start);
    return out;  // not in the kernel: the loop moves the range
  }
  if (Causes* causes = dst.causes()) causes->Told(end->status);
  // The chunks the copy got through whole, and the bytes it wrote of the
  // next one.
  const uint64_t copied = std::min<uint64_t>(end->copied, span);
  const uint64_t whole = end->stop == File::CopyEnd::kDone ? span : copied / chunk * chunk;
  const auto wrote = [&](uint64_t n) {
    if (n == 0) return;
    NoteCopied(dst, t, n);
    out.wrote = n;
  };
  switch (end->stop) {
    case File::CopyEnd::kDone:
      wrote(span);
      out.done = span;
      src.Seek(static_cast<uint64_t>(s) + span);
      dst.Seek(static_cast<uint64_t>(t) + span);
      return out;
    case File::CopyEnd::kWriteFailed:
      // The loop's write of that chunk came short where the copy's did,
      // after its read had brought the whole chunk.
      wrote(copied);
      src.Seek(s + whole + std::min<uint64_t>(chunk, span - whole));
      dst.Seek(t + copied);
      out.rc = DB_ERR_SHORT_WRITE;
      return out;
    case File::CopyEnd::kReadFailed:
    case File::CopyEnd::kSourceEnded:
      break;
  }
  // The loop's read of the chunk came short, so its write was never made.
  // Should the host refuse to take the bytes back, the run ends all the
  // same, with the old file's bytes there.
  if (copied > whole) {
    const uint64_t length = whole > 0 ? std::max(dst_length, t + whole) : dst_length;
    (void)dst.file()->Unwrite(t + whole, copied - whole, length);
  }
  wrote(whole);
  if (end->stop == File::CopyEnd::kReadFailed) {
    // The loop's read came short by what the copy had moved of the chunk.
    src.Seek(s + copied);
    dst.Seek(whole > 0 ? t + whole : dst_start);
    out.rc = DB_ERR_SHORT_READ;
    return out;
  }
  // Shorter than it was: the loop meets the short read itself.
  out.done = static_cast<uint32_t>(whole);
  if (whole > 0) {
    src.Seek(s + whole);
    dst.Seek(t + whole);
  } else {
    dst.Seek(dst_start);
  }
  return out;
}

}  // namespace bv
