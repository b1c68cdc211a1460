// Reading the text files of the configuration (BRISVANE.INI, data.dir) the
// way the system's text routines read them: a line is taken in pieces of a
// bounded length, each piece ending after a line feed or at the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/stream.h"
#include "procenv/platform/platform.h"

namespace bv {

enum class PieceResult { kPiece, kEnd, kError };

// True when a read at start that brought got of the asked bytes stopped
// before the end of the file: the transfer fell short, it did not meet the
// end.
inline bool StoppedShort(Stream& in, uint64_t start, int64_t got) {
  const int64_t size = in.file() != nullptr ? in.file()->Size() : -1;
  return size < 0 || start + static_cast<uint64_t>(got) < static_cast<uint64_t>(size);
}

// Reads the next piece at the stream's position: at most max bytes, stopping
// after a line feed, and leaves the position just after it. The piece's text
// ends at its first NUL byte, as a C string would; the position does not.
// kEnd at the end of the file, kError when the file cannot be read (a read
// that brings fewer bytes than asked before the end of the file included:
// its piece would split a line where the file has none).
inline PieceResult ReadLinePiece(Stream& in, size_t max, std::string& piece) {
  const uint64_t start = in.Tell();
  piece.resize(max);
  const int64_t got = max > 0 ? in.Read(piece.data(), max) : 0;
  if (got < 0 || (static_cast<size_t>(got) < max && StoppedShort(in, start, got))) {
    piece.clear();
    return PieceResult::kError;
  }
  if (got == 0) {
    piece.clear();
    return PieceResult::kEnd;
  }
  size_t len = static_cast<size_t>(got);
  if (size_t lf = std::string_view(piece.data(), len).find('\n'); lf != std::string_view::npos)
    len = lf + 1;
  in.Seek(start + len);
  piece.resize(len);
  if (size_t nul = piece.find('\0'); nul != std::string::npos) piece.resize(nul);
  return PieceResult::kPiece;
}

// Moves the position past the next line feed, or to the end of the file.
// False when the file cannot be read on the way.
inline bool SkipPastLineFeed(Stream& in) {
  char chunk[128];
  for (;;) {
    const uint64_t start = in.Tell();
    const int64_t got = in.Read(chunk, sizeof chunk);
    if (got < 0 || (static_cast<size_t>(got) < sizeof chunk && StoppedShort(in, start, got)))
      return false;
    if (got == 0) return true;
    std::string_view text(chunk, static_cast<size_t>(got));
    if (size_t lf = text.find('\n'); lf != std::string_view::npos) {
      in.Seek(start + lf + 1);
      return true;
    }
  }
}

}  // namespace bv
