// The input of the conversion fuzz target: a new pack count and a list of
// small edits to the files of a made old database. Regression tests that
// replay a found input decode it with the same routines.
//
//   bytes   field
//   1       new pack count: 4 + b mod 6 (4 to 9), capped by the caller
//   then edits, each:
//   1       target: (b & 0x7F) mod 30, a file id (0..28) or 29 for config.np;
//           bit 7 set: cut the file short instead of overwriting bytes
//   4       offset, u32 little-endian, taken mod the file's length
//   1       overwrite only: n = 1 + b mod 16 bytes follow
//   n       overwrite only: the bytes (fewer when the input ends)
//
// An edit whose fields are cut off by the end of the input is dropped;
// edits past MAX_EDITS are ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bv/coding.h"
#include "bv/db.h"
#include "tests/support/file_edit.h"
#include "tools/sample/sample_db.h"

namespace bv::fuzz {

inline constexpr int CONFIG_TARGET = NUM_DB_FILES;  // config.np
inline constexpr int NUM_TARGETS = NUM_DB_FILES + 1;
inline constexpr uint8_t CUT_BIT = 0x80;
inline constexpr size_t MAX_EDITS = 32;
inline constexpr size_t MAX_EDIT_BYTES = 16;
inline constexpr int MIN_NEW_NPACKS = 4;
inline constexpr int MAX_NEW_NPACKS = 9;

struct FileEdit {
  int target = 0;
  bool cut = false;
  uint32_t offset = 0;         // before reduction by the file's length
  std::vector<uint8_t> bytes;  // overwrite only
};

struct ConversionInput {
  int new_npacks = MIN_NEW_NPACKS;
  std::vector<FileEdit> edits;
};

// Decodes an input; the new pack count is at most max_npacks (4 to 9).
inline ConversionInput DecodeConversionInput(std::span<const uint8_t> data, int max_npacks) {
  ConversionInput in;
  if (data.empty()) return in;
  const int span = std::clamp(max_npacks, MIN_NEW_NPACKS, MAX_NEW_NPACKS) - MIN_NEW_NPACKS + 1;
  in.new_npacks = MIN_NEW_NPACKS + data[0] % span;
  size_t at = 1;
  while (in.edits.size() < MAX_EDITS && at + 5 <= data.size()) {
    FileEdit e;
    e.target = (data[at] & 0x7F) % NUM_TARGETS;
    e.cut = (data[at] & CUT_BIT) != 0;
    e.offset = LoadU32(data, at + 1);
    at += 5;
    if (!e.cut) {
      if (at >= data.size()) break;
      const size_t n = std::min<size_t>(1 + data[at] % MAX_EDIT_BYTES, data.size() - at - 1);
      e.bytes.assign(data.begin() + static_cast<ptrdiff_t>(at + 1),
                     data.begin() + static_cast<ptrdiff_t>(at + 1 + n));
      at += 1 + n;
      if (e.bytes.empty()) break;
    }
    in.edits.push_back(std::move(e));
  }
  return in;
}

// The DOS path an edit's target names in the made database.
inline std::string EditPath(const sample::SampleDb& db, int target) {
  return target == CONFIG_TARGET ? db.config_path : db.Path(target);
}

// Applies the edits in order, each to the file as the earlier ones left it:
// an overwrite at offset mod length (at 0 in an empty file; it may reach
// past the end and grow the file), a cut to offset mod length bytes.
inline void ApplyEdits(Platform& platform, const sample::SampleDb& db,
                       const std::vector<FileEdit>& edits) {
  for (const FileEdit& e : edits) {
    const std::string path = EditPath(db, e.target);
    const int64_t length = bv::testing::FileLength(platform, path);
    const uint64_t off = length > 0 ? e.offset % static_cast<uint64_t>(length) : 0;
    if (e.cut) {
      bv::testing::Truncate(platform, path, off);
    } else {
      bv::testing::Patch(platform, path, off, e.bytes);
    }
  }
}

}  // namespace bv::fuzz
