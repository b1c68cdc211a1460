// The pieces of the sample generator (sample_db.cc) that each of its files
// shares: the Plan a recipe resolves to, the file written piecewise, the
// stamps and picks of content, and the routine that makes each file.
//
// Every file is made by one routine from a resolved Plan; each routine draws
// from its own stream of the seed, so the content of one file never depends
// on another or on where files are put.
// Layouts and lengths: format/. Records written here:
//
//   pack header (4,404)   0 byte: 1 in use | 1 byte: 8 | 2 u32: 16,386 |
//                         6 u32: 2,596,866 | 10 u16: stories | 12: stamp |
//                         3,112 u16: 1 | 4,388: end stamp; other bytes a pattern
//   headline (315)        0..290 text "Pnnn Sssss ..." NUL-padded |
//                         291 + 4*i: StoryRef i, i = 0..5
//   count entry (10)      0 u16 count | 2 chunk mask (64 bits)
//   link header (70)      0 u16 records in use | 2 in-use bitmap (32) |
//                         34 u16 first in use | 36 u16 last in use |
//                         38 bitmap of in-use records with references (32)
//   link record (70)      0 byte 1 | 1 byte record number | 2 u16 lead story |
//                         4 u16 references in use | 6 u16 | 8 10 StoryRefs |
//                         48 16 bytes | 64 u16 previous, next, first record
//   story text            stamp | story s at 16 * Mapoff[s], NUL-padded to
//                         16 bytes | ... | end stamp in the last 16 bytes
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/stream.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"
#include "tools/sample/rng.h"
#include "tools/sample/sample_db.h"

namespace bv::sample::internal {

using Bytes = std::vector<uint8_t>;

// Tags of the generator's streams.
enum Tag : uint64_t {
  kTagStories = 1,
  kTagSlice,
  kTagHeader,
  kTagCounts,
  kTagLinks,
  kTagPack,
  kTagDict,
  kTagProfile,
  kTagStamp,
};

// The sample as resolved from its recipe: pack states, stories, header.
struct Plan {
  Plan(Platform& on, const SampleRecipe& s) : platform(on), recipe(s) {}
  Platform& platform;  // what the files are written through
  const SampleRecipe& recipe;
  uint32_t q = 0, w = 0;  // packs, and the width of a pack bitmap
  RingHead ring;
  GlobalHeader header;
  std::vector<bool> in_use;
  std::vector<uint16_t> stories;
  std::vector<int> used_packs;  // packs in use, ascending
  std::vector<int> targets;     // packs in use with at least one story
};

// One new file of the sample: written piecewise at absolute offsets, holes
// left as they are, finished at exactly its length.
class OutFile {
 public:
  // allocate: the whole length is allocated on disk first.
  OutFile(Platform& platform, std::string path, uint64_t length, bool allocate = false)
      : path_(std::move(path)),
        length_(length),
        stream_(OpenStream(platform, path_, OpenMode::kCreate)) {
    if (!stream_) throw std::runtime_error("sample database: cannot create " + path_);
    if (allocate && !stream_.file()->Allocate(length_).ok())
      throw std::runtime_error("sample database: cannot allocate " + path_);
  }

  void Put(uint64_t off, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (off + bytes.size() > length_)
      throw std::logic_error("sample database: write past the end of " + path_);
    stream_.Seek(off);
    if (stream_.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("sample database: cannot write " + path_);
    end_ = std::max(end_, off + bytes.size());
  }

  // Gives the file its length (a last zero byte when nothing reached it).
  void Finish() {
    if (end_ < length_) {
      const uint8_t zero = 0;
      Put(length_ - 1, {&zero, 1});
    }
    if (stream_.file()->Size() != static_cast<int64_t>(length_))
      throw std::runtime_error("sample database: wrong length of " + path_);
    stream_.Close();
  }

 private:
  std::string path_;
  uint64_t length_;
  Stream stream_;
  uint64_t end_ = 0;
};

[[noreturn]] void Invalid(const std::string& what);
std::string Join(const std::string& dir, std::string_view name);
void WriteWhole(Platform& platform, const std::string& path, std::span<const uint8_t> bytes);
void SetBit(std::span<uint8_t> bits, uint32_t n);
bool TestBit(std::span<const uint8_t> bits, uint32_t n);
void PutStamp(std::span<uint8_t> at, uint32_t seed, int file_id, Region region, int pack, bool end);
StoryRef PickRef(const Plan& plan, Rng& rng);
uint16_t PickPacks(const Plan& plan, Rng& rng, std::span<uint8_t> bits);
void AppendWords(std::string& text, Rng& rng, size_t limit, bool upper);

// The Plan of a recipe; invalid_argument for a recipe that names no database.
Plan Resolve(Platform& platform, const SampleRecipe& recipe);

void WriteCopiedSets(const Plan& plan, const SampleDb& db);

void WritePackHeaders(const Plan& plan, const SampleDb& db);

// Table entries tell their table and index: u32 t * 2^24 + 16 i + (seed mod
// 16), u16 t * 2^12 + (i mod 2^12), bytes i + 16 t + seed; table 4 (one
// entry per gword slot) a slot number below G for slots in use, else 0xFFFF.
void WriteCurperm(const Plan& plan, const SampleDb& db);

void WriteProfileInfo(const Plan& plan, const SampleDb& db);

// An entry describes the stories s0 .. s0 + c - 1 of its pack: count c, and
// chunk k of the story bitmap (stories 128 k .. 128 k + 127) marked in use.
void WriteCountBitmaps(const Plan& plan, const SampleDb& db);

void WriteLinkHeaders(const Plan& plan, const SampleDb& db);

void WritePackFiles(const Plan& plan, const SampleDb& db);

void WriteDictionaries(Plan& plan, const SampleDb& db);

void MakeDir(Platform& platform, const std::string& dos);

void WriteText(Platform& platform, const std::string& path, const std::string& text);

}  // namespace bv::sample::internal
