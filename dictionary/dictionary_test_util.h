// Test helpers of the dictionary folder: the old and new database
// directories and hand-built glob files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/db_files.h"
#include "config/directories.h"
#include "dictionary/gdict_file.h"
#include "storage/free_space.h"
#include "tests/support/data_dirs.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace bv::testing {

inline const std::string kOldDir = "D:\\OLD\\";
inline const std::string kNewDir = "E:\\NEW\\";

// The old database in D:\OLD\ with every file located there (whether it
// exists or not), the new one in E:\NEW\ with room for anything.
inline void UseDictDirs(RunState& run, TestHost& host) {
  SetDataDirs(run, MAIN_DB, {kOldDir});
  SetDataDirs(run, BACKUP_DB, {kNewDir});
  host.MakeDir(kOldDir);
  host.MakeDir(kNewDir);
  run.fileloc[MAIN_DB].fill(0);
  host.platform().SetDriveFree('E', uint64_t{1} << 30);
  GetFreeSectors(run, BACKUP_DB);
}

// A glob file image of a header and a pack count: zero everywhere but in
// the entries a case sets. Places come from GdictFileLayout, whose offsets
// the layout tests pin to literal numbers.
class GlobImage {
 public:
  GlobImage(const GlobalHeader& header, uint32_t npacks)
      : header_(header),
        w_(PackBitmapWidth(npacks)),
        l_(GdictFileLayout(header, w_)),
        bytes_(l_.size, 0) {
    header.Encode(bytes_);
  }

  const GdictLayout& layout() const { return l_; }
  uint32_t width() const { return w_; }

  void Symbol(uint32_t slot, uint16_t count, std::vector<uint8_t> bitmap, uint32_t key,
              GdictLink link) {
    Entry(l_.symcnt, l_.symbits, slot, count, bitmap);
    StoreU32(bytes_, l_.symkey + GDICT_KEY_SIZE * slot, key);
    link.Encode(bytes_, l_.symlink + GdictLink::kSize * slot);
  }
  void Subject(uint32_t id, uint16_t count, std::vector<uint8_t> bitmap) {
    Entry(l_.subjcnt, l_.subjbits, id, count, bitmap);
  }
  void Gword(uint32_t slot, uint16_t count, std::vector<uint8_t> bitmap, GwText text,
             GdictLink link) {
    Entry(l_.gwcnt, l_.gwbits, slot, count, bitmap);
    text.Encode(bytes_, l_.gwtext + GwText::kSize * slot);
    link.Encode(bytes_, l_.gwlink + GdictLink::kSize * slot);
  }
  void Core(uint32_t id, uint16_t count, std::vector<uint8_t> bitmap) {
    Entry(l_.corecnt, l_.corebits, id, count, bitmap);
  }
  void Text(int section, uint32_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), bytes_.begin() + l_.gwsect[section] + offset);
  }
  // Sets every byte of [from, to) to value (stray content in a region).
  void Fill(uint32_t from, uint32_t to, uint8_t value) {
    std::fill(bytes_.begin() + from, bytes_.begin() + to, value);
  }

  // The image cut to length bytes (the whole image, without end marker,
  // by default).
  std::vector<uint8_t> Bytes(size_t length = SIZE_MAX) const {
    return {bytes_.begin(), bytes_.begin() + static_cast<long>(std::min(length, bytes_.size()))};
  }

 private:
  void Entry(uint32_t counts, uint32_t bits, uint32_t i, uint16_t count,
             const std::vector<uint8_t>& bitmap) {
    StoreU16(bytes_, counts + GDICT_COUNT_SIZE * i, count);
    std::copy(bitmap.begin(), bitmap.end(), bytes_.begin() + bits + w_ * i);
  }

  GlobalHeader header_;
  uint32_t w_;
  GdictLayout l_;
  std::vector<uint8_t> bytes_;
};

// Bytes [off, off + n) of a file image.
inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t off, size_t n) {
  return {b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n)};
}

// The bytes of an array of a Gdict.
inline std::vector<uint8_t> Bytes(const GdictArray& a) {
  return {a.data.get(), a.data.get() + a.size};
}

}  // namespace bv::testing
