/*
 * Reads and alters files or byte ranges through a Platform, with streams opened for one call and
 * dropped at its end. Failures funnel into Fail, which throws, with two milder answers: a short
 * read in ReadRange gives fewer bytes, and an unopenable file in FileLength gives -1. CorruptByte
 * and Truncate build on those two. Copying and truncating move a file in pieces of CHUNK bytes,
 * and pieces of zeros before the end are left unwritten, so that a sparse file stays sparse.
 */
#include "tests/support/file_edit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bv/coding.h"
#include "config/stream.h"
#include "procenv/platform/platform.h"

namespace bv::testing {
namespace {

// 1 MiB: the buffer of one transfer, and also the grain of the holes, since zeros are skipped
// where they fill a whole chunk.
constexpr size_t CHUNK = 1 << 20;

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("sample file: " + what + " " + path);
}

Stream Open(Platform& host, const std::string& path, OpenMode mode) {
  Stream s = OpenStream(host, path, mode);
  if (!s) Fail("cannot open", path);
  return s;
}

// Copies the first length bytes of src to dst chunk by chunk; all-zero
// chunks are skipped (left as holes), and the last byte is always written
// so that dst ends at length.
void CopyPrefix(Stream& src, Stream& dst, uint64_t length, const std::string& path) {
  std::vector<uint8_t> buf(CHUNK);
  for (uint64_t off = 0; off < length; off += CHUNK) {
    // For length CHUNK + 5 the second round has off = CHUNK and n = 5, and off + n == length marks
    // it as the last.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - off));
    src.Seek(off);
    if (src.Read(buf.data(), n) != static_cast<int64_t>(n)) Fail("cannot read", path);
    const bool last = off + n == length;
    const bool zero = std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n),
                                  [](uint8_t b) { return b == 0; });
    if (zero && !last) continue;
    // A last chunk of zeros is cut to its final byte: with n = 5, from is 4, and one byte at off +
    // 4 gives dst its full length.
    const size_t from = zero ? n - 1 : 0;
    dst.Seek(off + from);
    if (dst.Write(buf.data() + from, n - from) != static_cast<int64_t>(n - from))
      Fail("cannot write", path);
  }
}

}  // namespace

std::vector<uint8_t> ReadRange(Platform& host, const std::string& dos_path, uint64_t off,
                               size_t len) {
  Stream s = Open(host, dos_path, OpenMode::kRead);
  std::vector<uint8_t> buf(len);
  s.Seek(off);
  // Nothing is read at len 0, where buf.data() may be null; a failed read (negative) ends as an
  // empty result.
  const int64_t got = len == 0 ? 0 : s.Read(buf.data(), len);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

int64_t FileLength(Platform& host, const std::string& dos_path) {
  // OpenStream rather than Open, since here a file that cannot be opened is an answer and no
  // failure.
  Stream s = OpenStream(host, dos_path, OpenMode::kRead);
  return s ? s.file()->Size() : -1;
}

void Patch(Platform& host, const std::string& dos_path, uint64_t off,
           std::span<const uint8_t> bytes) {
  Stream s = Open(host, dos_path, OpenMode::kReadWrite);
  s.Seek(off);
  if (s.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
    Fail("cannot write", dos_path);
}

void PatchU16(Platform& host, const std::string& dos_path, uint64_t off, uint16_t value) {
  uint8_t b[2];
  StoreU16(b, 0, value);
  Patch(host, dos_path, off, b);
}

void PatchU32(Platform& host, const std::string& dos_path, uint64_t off, uint32_t value) {
  uint8_t b[4];
  StoreU32(b, 0, value);
  Patch(host, dos_path, off, b);
}

void CorruptByte(Platform& host, const std::string& dos_path, uint64_t off, uint8_t mask) {
  std::vector<uint8_t> b = ReadRange(host, dos_path, off, 1);
  // Reading first keeps Patch from growing the file when off lies at or past its end.
  if (b.size() != 1) Fail("no byte at that offset in", dos_path);
  b[0] ^= mask;
  Patch(host, dos_path, off, b);
}

void Truncate(Platform& host, const std::string& dos_path, uint64_t length) {
  // The platform cannot shorten a file: the kept part is read (its nonzero
  // chunks only), the file made anew and the part written back.
  const int64_t size = FileLength(host, dos_path);
  if (size < 0) Fail("cannot open", dos_path);
  // Both refusals come before the file is made anew, so a length too great leaves it as it was.
  if (length > static_cast<uint64_t>(size)) Fail("cannot lengthen", dos_path);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;
  {
    Stream in = Open(host, dos_path, OpenMode::kRead);
    for (uint64_t off = 0; off < length; off += CHUNK) {
      std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(CHUNK, length - off)));
      in.Seek(off);
      if (in.Read(buf.data(), buf.size()) != static_cast<int64_t>(buf.size()))
        Fail("cannot read", dos_path);
      if (std::any_of(buf.begin(), buf.end(), [](uint8_t b) { return b != 0; }))
        kept.emplace_back(off, std::move(buf));
    }
  }
  Stream out = Open(host, dos_path, OpenMode::kCreate);
  for (const auto& [off, buf] : kept) {
    out.Seek(off);
    if (out.Write(buf.data(), buf.size()) != static_cast<int64_t>(buf.size()))
      Fail("cannot write", dos_path);
  }
  // Zero chunks were not kept, so the file may end early: cut to 3 * CHUNK with a last chunk of
  // zeros, it ends at 2 * CHUNK or before, and one zero byte at length - 1 completes it.
  if (length > 0 && out.file()->Size() != static_cast<int64_t>(length)) {
    const uint8_t zero = 0;
    out.Seek(length - 1);
    if (out.Write(&zero, 1) != 1) Fail("cannot write", dos_path);
  }
}

void CopyFile(Platform& host, const std::string& from, const std::string& to) {
  Stream in = Open(host, from, OpenMode::kRead);
  const int64_t size = in.file()->Size();
  if (size < 0) Fail("cannot measure", from);
  Stream out = Open(host, to, OpenMode::kCreate);
  // An empty source still gives an empty target, made by the open above.
  if (size > 0) CopyPrefix(in, out, static_cast<uint64_t>(size), from);
}

void RemoveFile(Platform& host, const std::string& dos_path) {
  if (int rc = host.Remove(dos_path).error(); rc != 0)
    Fail(std::string("cannot remove (") + std::strerror(rc) + ")", dos_path);
}

}  // namespace bv::testing
