// Reading the text files of the configuration (BRISVANE.INI, data.dir) the
// way the system's text routines read them: a line is taken in pieces of a
// bounded length, each piece ending after a line feed or at the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "procenv/platform.h"

namespace bv {

enum class PieceResult { kPiece, kEnd, kError };

// Reads the next piece at the stream's position: at most max bytes, stopping
// after a line feed, and leaves the position just after it. The piece's text
// ends at its first NUL byte, as a C string would; the position does not.
// kEnd at the end of the file, kError when the file cannot be read.
inline PieceResult ReadLinePiece(Stream& in, size_t max, std::string& piece) {
  const uint64_t start = in.Tell();
  piece.resize(max);
  const int64_t got = max > 0 ? in.Read(piece.data(), max) : 0;
  if (got <= 0) {
    piece.clear();
    return got < 0 ? PieceResult::kError : PieceResult::kEnd;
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
inline void SkipPastLineFeed(Stream& in) {
  char chunk[128];
  for (;;) {
    const uint64_t start = in.Tell();
    const int64_t got = in.Read(chunk, sizeof chunk);
    if (got <= 0) return;
    std::string_view text(chunk, static_cast<size_t>(got));
    if (size_t lf = text.find('\n'); lf != std::string_view::npos) {
      in.Seek(start + lf + 1);
      return;
    }
  }
}

}  // namespace bv
