// Sample databases: a complete old database of the news server (the 29
// files, data.dir, config.np and BRISVANE.INI), made through the platform so
// that tests write into a TestHost's folder and `bvdb make` into a real one.
//
// The content is small, plausible and self-consistent, and the same seed
// always gives the same bytes:
//   - dictionaries whose counts equal the set bits of their pack bitmaps,
//     symbols with unique keys and gwords with texts, each table a valid
//     search tree; glob(current mod 2).dic is the current dictionary, the
//     other copy the same without the current pack's bits;
//   - pack headers with story counts, headlines and link records whose
//     story references point at existing stories of packs in use, or are
//     none (pack 0xFFFF);
//   - count entries with a count and a nonzero chunk mask for packs in use;
//   - the ring head (current, oldest) and pack tables of recognisable values;
//   - in every slice of a copied file set, and in every story text area, a
//     16-byte stamp at its start and its end naming the file, the region and
//     the pack it was written for (SliceStamp, ReadStamp), so a test can tell
//     which old pack landed where.
// Packs outside the ring (oldest .. current) and the packs listed as empty
// hold nothing: zero slices, a fresh pack header, no dictionary bits.
// Unwritten bytes are holes, so a sample is fast to make; full_content
// fills every slice, headline table, text area and link area instead.
// as_served is the shape a running server leaves: every slice and text area
// full, but each headline table holding only its pack's stories (a few
// thousand) and each link area only its records in use, the rest never
// written; with allocated, every pack, link and file-set file is allocated
// on disk before it is written, so what was never written is allocated but
// unwritten rather than a hole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bv/db.h"

namespace bv {
class Platform;
}

namespace bv::sample {

struct SampleRecipe {
  int npacks = 4;    // 1..128 (the server makes 4..128)
  int current = -1;  // newest pack; -1: npacks - 1
  int oldest = -1;   // first pack of the ring in use; -1: (current + 1) mod npacks, a full ring
  std::vector<int> empty_packs;  // packs of the ring that hold nothing all the same

  // Data directories (DOS paths, no trailing backslash): directory 0 is the
  // primary one; with more than one, its data.dir lists the others (CR LF).
  std::vector<std::string> data_dirs = {"D:\\DB"};
  // Per file id (29 entries) the index of its data directory; empty: file id
  // mod the number of directories.
  std::vector<int> file_dirs;
  std::string server_dir = "C:\\SRV";  // receives config.np (07, npacks LE)
  std::string ini_dir = "C:\\SRV";     // receives BRISVANE.INI; empty: none written

  uint32_t seed = 1;
  bool full_content = false;
  bool as_served = false;
  bool allocated = false;

  // Dictionary header: gstatus, capacities and the numbers of symbols and
  // gwords in use are taken from here; sroot, groot, ngsect and ngwbyte are
  // those of the content made.
  GlobalHeader header = {0, 30000, 6144, 27000, 64, 0, 96, 0, 0, 0};

  // Stories of each pack in use: -1 picks 1..48 per pack from the seed
  // (8,192 with full_content, 512..2,048 as_served); story_counts (npacks
  // entries) overrides it.
  int stories_per_pack = -1;
  std::vector<int> story_counts;
};

struct SampleDb {
  uint32_t seed = 0;
  int npacks = 0;
  RingHead ring;                       // as written at the start of curperm.np
  GlobalHeader header;                 // as written at the start of both glob files
  std::vector<std::string> data_dirs;  // DOS, as given in the SampleRecipe
  std::string server_dir;
  std::array<int, NUM_DB_FILES> file_dir{};          // data directory index by file id
  std::array<std::string, NUM_DB_FILES> file_path;   // DOS path by file id
  std::array<uint64_t, NUM_DB_FILES> file_length{};  // exact length by file id
  std::vector<bool> in_use;                          // per pack: holds content
  std::vector<uint16_t> story_count;                 // per pack (0 for packs not in use)
  std::string config_path;                           // server_dir\config.np
  std::string ini_path;                              // ini_dir\BRISVANE.INI, empty when none
  std::string data_dir_list;                         // data_dirs[0]\data.dir, empty when none

  const std::string& Path(int file_id) const { return file_path.at(file_id); }
};

// Writes the sample database the SampleRecipe describes, creating its directories,
// through platform: on a TestHost's platform its creates and writes pass the
// FaultPlatform too, so make the sample before arming faults and count
// operations from then on. Throws std::invalid_argument for a recipe that
// cannot be made and std::runtime_error when a file cannot be written.
SampleDb MakeSampleDb(Platform& platform, const SampleRecipe& recipe);

// Stamps. A stamp is 16 bytes: "BV", file id, region, pack (u16), 0 at a
// start / 1 at an end, 0, then 8 bytes derived from the seed and the rest.
enum class Region : uint8_t {
  kSlice = 0,        // first slice of a copied file set
  kSecondSlice = 1,  // second slice (cdict.np, date.idx)
  kStoryText = 2,    // story text area of a pack slot
  kPackHeader = 3,   // inside a pack header record (offsets 12 and 4,388)
  kProfileInfo = 4,  // prfinfo.dat (pack 0)
};
inline constexpr size_t STAMP_SIZE = 16;
struct Stamp {
  int file_id = 0;
  Region region = Region::kSlice;
  int pack = 0;
  bool end = false;
  bool operator==(const Stamp&) const = default;
};
std::array<uint8_t, STAMP_SIZE> SliceStamp(uint32_t seed, const Stamp& stamp);

// The host folders of a world: one folder per drive letter under root.
struct SampleWorld {
  std::string root;                        // host folder, absolute
  std::map<char, std::string> drives;      // drive letter -> host folder
  std::map<std::string, std::string> env;  // BRISVANE_DRIVE_X and BRISVANE
};
// Creates under the absolute host folder root a folder per drive letter
// (named by the letter in lower case) that the SampleRecipe's directories use, and
// those of extra_drives, and returns the environment a run needs: the drive
// mapping, and BRISVANE naming its ini_dir. Throws std::runtime_error
// when a folder cannot be made.
SampleWorld MakeSampleWorld(const std::string& root, const SampleRecipe& recipe,
                            std::string_view extra_drives = "");

}  // namespace bv::sample
