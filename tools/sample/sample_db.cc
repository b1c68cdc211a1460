// The sample generator: a recipe resolved into a Plan, then each file made
// by its routine, one source file for each group of files (sample_parts.h
// tells the records they write); here the whole database, its settings
// and its directories.
#include "tools/sample/sample_db.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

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
#include "procenv/platform/posix_platform.h"
#include "tools/sample/rng.h"
#include "tools/sample/sample_parts.h"

namespace bv::sample {
namespace internal {

// Making a directory that already exists has to count as success: the default SampleRecipe passes
// C:\SRV here twice, once as server_dir and once as ini_dir.
void MakeDir(Platform& platform, const std::string& dos) {
  if (int rc = platform.MakeDirectory(dos).error(); rc != 0)
    throw std::runtime_error("sample database: cannot make directory " + dos + " (" +
                             std::strerror(rc) + ")");
}

void WriteText(Platform& platform, const std::string& path, const std::string& text) {
  WriteWhole(platform, path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace internal

using namespace internal;

// Bytes 4 and 5 hold the pack, byte 7 stays zero, and the check is a hash of the seed and the
// fields before they are cut to their stored widths. ReadStamp in the test rebuilds it from the
// stored fields, so a file id must fit one byte and a pack 16 bits.
std::array<uint8_t, STAMP_SIZE> SliceStamp(uint32_t seed, const Stamp& s) {
  std::array<uint8_t, STAMP_SIZE> b{};
  b[0] = 'B';
  b[1] = 'V';
  b[2] = static_cast<uint8_t>(s.file_id);
  b[3] = static_cast<uint8_t>(s.region);
  StoreU16(b, 4, static_cast<uint16_t>(s.pack));
  b[6] = s.end ? 1 : 0;
  const uint64_t check =
      MixAll(seed, {kTagStamp, uint64_t(s.file_id), uint64_t(s.region), uint64_t(s.pack), b[6]});
  StoreU32(b, 8, static_cast<uint32_t>(check));
  StoreU32(b, 12, static_cast<uint32_t>(check >> 32));
  return b;
}

SampleDb MakeSampleDb(Platform& platform, const SampleRecipe& recipe) {
  Plan plan = Resolve(platform, recipe);

  SampleDb db;
  db.seed = recipe.seed;
  db.npacks = recipe.npacks;
  db.ring = plan.ring;
  db.data_dirs = recipe.data_dirs;
  db.server_dir = recipe.server_dir;
  db.in_use = plan.in_use;
  db.story_count = plan.stories;
  const int ndirs = static_cast<int>(recipe.data_dirs.size());
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    // With three directories and no file_dirs, file 27 goes to directory 0 and file 28 to
    // directory 1.
    db.file_dir[id] = recipe.file_dirs.empty() ? id % ndirs : recipe.file_dirs[id];
    db.file_path[id] = Join(recipe.data_dirs[db.file_dir[id]], DbFileName(id));
    // Taken before WriteDictionaries sets the roots and text fill, so a length must depend on the
    // header's capacities alone.
    db.file_length[id] = DbFileLength(id, plan.q, plan.header);
  }

  // Directories come first, as each write below needs its own to exist.
  for (const std::string& d : recipe.data_dirs) MakeDir(platform, d);
  MakeDir(platform, recipe.server_dir);

  // The settings name the primary directory; data.dir lists the others.
  if (!recipe.ini_dir.empty()) {
    MakeDir(platform, recipe.ini_dir);
    db.ini_path = Join(recipe.ini_dir, "BRISVANE.INI");
    WriteText(platform, db.ini_path, "[DB]\r\nNPDIR=" + recipe.data_dirs[0] + "\r\n");
  }
  if (ndirs > 1) {
    std::string list;
    // Starts at 1 because the list itself lies in directory 0.
    for (int i = 1; i < ndirs; ++i) list += recipe.data_dirs[i] + "\r\n";
    db.data_dir_list = Join(recipe.data_dirs[0], "data.dir");
    WriteText(platform, db.data_dir_list, list);
  }
  std::array<uint8_t, DbConfig::kSize> config{};
  DbConfig{DbConfig::kVersion, static_cast<uint16_t>(recipe.npacks)}.Encode(config);
  db.config_path = Join(recipe.server_dir, "config.np");
  WriteWhole(platform, db.config_path, config);

  // Has to run before the header is copied: db.header must equal what both glob files begin with,
  // and the routines after it are handed db.
  WriteDictionaries(plan, db);  // completes plan.header (roots, text fill)
  db.header = plan.header;
  WriteCurperm(plan, db);
  WritePackHeaders(plan, db);
  WriteCountBitmaps(plan, db);
  WriteProfileInfo(plan, db);
  WriteLinkHeaders(plan, db);
  WritePackFiles(plan, db);
  WriteCopiedSets(plan, db);
  return db;
}

// The recipe is read as given, without Resolve, so nothing here may rely on its defaults being
// filled in or its lists being checked.
SampleWorld MakeSampleWorld(const std::string& root, const SampleRecipe& recipe,
                            std::string_view extra_drives) {
  std::set<char> letters;
  auto note = [&](std::string_view dos) {
    // A zero result means the path names no drive, and no folder is made for it. The set keeps one
    // entry for directories that share a drive.
    if (char c = DriveLetterOf(dos)) letters.insert(c);
  };
  for (const std::string& d : recipe.data_dirs) note(d);
  note(recipe.server_dir);
  note(recipe.ini_dir);
  // The letter gets a colon, F becoming F:, so that it passes through the same parsing as a
  // directory.
  for (char c : extra_drives) note(std::string{c, ':'});

  SampleWorld world;
  world.root = root;
  // The drive folders lie outside every drive: relative paths of a host
  // platform rooted at the world's folder.
  HostOptions options;
  options.base_dir = root;
  std::unique_ptr<Platform> host = MakeHostPlatform(options);
  for (char c : letters) {
    // The arithmetic needs an upper-case letter: D gives d.
    const std::string name(1, static_cast<char>(c - 'A' + 'a'));
    if (int rc = host->MakeDirectory(name).error(); rc != 0)
      throw std::runtime_error("sample world: cannot make " + root + "/" + name + " (" +
                               std::strerror(rc) + ")");
    world.drives[c] = root + "/" + name;
    world.env[std::string("BRISVANE_DRIVE_") + c] = world.drives[c];
  }
  // Exactly one of the two variables is set: BRISVANE leads to the settings file, while NPDIR
  // names the primary directory itself when no such file is written.
  if (!recipe.ini_dir.empty()) {
    world.env["BRISVANE"] = recipe.ini_dir;
  } else {
    world.env["NPDIR"] = recipe.data_dirs.empty() ? std::string() : recipe.data_dirs[0];
  }
  return world;
}

}  // namespace bv::sample
