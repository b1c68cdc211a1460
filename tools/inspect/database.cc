/*
 * A database is first described, either from the settings or from directories given by the caller,
 * as a list of directory prefixes ending in a backslash. GatherFacts then finds each file under
 * those prefixes, reads lengths and leading records through Reader, and settles the pack count
 * before the kind, because the vote on the kind needs the count. Failures are returned as error
 * texts, empty optionals or false.
 */
#include "tools/inspect/database.h"

#include <algorithm>

#include "config/config_record.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/settings.h"
#include "config/stream.h"
#include "format/commit_journal.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "format/space_estimate.h"
#include "procenv/fatal.h"

namespace bv::inspect {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string WithBackslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The pack count a header.np of this length implies, by its kind: an old
// file holds whole records, a new one whole records and its end marker.
uint32_t PacksFromHeaderLength(int64_t length, DbKind* kind) {
  // A length of 8 * NPHDR_SIZE + 1 leaves remainder 1 and gives 8 packs, new. With any other
  // remainder than 0 or 1, kind keeps the value the caller gave it.
  if (length <= 0) return 0;
  const uint64_t len = static_cast<uint64_t>(length);
  uint64_t packs = 0;
  if (len % NPHDR_SIZE == 0) {
    packs = len / NPHDR_SIZE;
    *kind = DbKind::kOld;
  } else if (len % NPHDR_SIZE == 1) {
    packs = len / NPHDR_SIZE;
    *kind = DbKind::kNew;
  }
  // Zero stands for an unknown count. The kind may already have been set by then, even when the
  // count is out of range.
  return packs >= MIN_NPACKS && packs <= MAX_NPACKS ? static_cast<uint32_t>(packs) : 0;
}

// Old or new by a vote of the files whose length depends on the pack count
// alone: each exactly its data length votes old, each one byte longer new.
DbKind KindByLengths(const DbFacts& facts) {
  int old_votes = 0, new_votes = 0;
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    if (id == FID_CURPERM || id == FID_GLOB0 || id == FID_GLOB1 || id == FID_PRFINFO) continue;
    const int64_t len = facts.length[static_cast<size_t>(id)];
    if (len < 0) continue;
    // An empty GlobalHeader will do here, since the files whose length needs a real one were
    // skipped above.
    const uint64_t data = DbFileLength(id, facts.npacks, GlobalHeader{});
    if (static_cast<uint64_t>(len) == data) ++old_votes;
    if (static_cast<uint64_t>(len) == data + 1) ++new_votes;
  }
  // A tie counts as old, and so does a vote in which no file matched either length.
  return new_votes > old_votes ? DbKind::kNew : DbKind::kOld;
}

}  // namespace

std::string_view KindName(DbKind kind) {
  return kind == DbKind::kOld ? "old" : kind == DbKind::kNew ? "new" : "auto";
}

// A path with a drive letter, or one not starting with a slash, only has its slashes turned. An
// absolute host path is mapped back through the drive variables, and yields nothing when no drive
// holds it.
std::optional<std::string> DosPathOfArgument(Platform& host, std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  if (arg.size() >= 2 && arg[1] == ':' &&
      ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')))
    return WithBackslashes(arg);
  if (arg[0] != '/') return WithBackslashes(arg);

  // An absolute host path: the drive whose directory holds it most closely.
  char best = 0;
  size_t best_len = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::optional<std::string> dir = host.GetEnv(std::string("BRISVANE_DRIVE_") + letter);
    if (!dir || dir->empty() || (*dir)[0] != '/') continue;
    std::string root = *dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The character after the root must be a slash, or a drive at /srv/db would also claim
    // /srv/dbold.
    const bool inside = arg == root || root == "/" ||
                        (arg.size() > root.size() && arg.compare(0, root.size(), root) == 0 &&
                         arg[root.size()] == '/');
    // The longest root wins. With C at / and E at /mnt/e, the path /mnt/e/db goes to E, leaving
    // /db and so E:\db.
    if (inside && (best == 0 || root.size() > best_len)) {
      best = letter;
      best_len = root == "/" ? 0 : root.size();
    }
  }
  if (best == 0) return std::nullopt;
  std::string_view rest = arg.substr(std::min(best_len, arg.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(1, best) + ":\\" + WithBackslashes(rest);
}

std::string DirPrefix(std::string_view dos_dir) {
  std::string dir = WithBackslashes(dos_dir);
  while (!dir.empty() && IsSeparator(dir.back())) dir.pop_back();
  return dir + '\\';
}

bool ReadDataDirList(Platform& host, const std::string& primary, std::vector<std::string>* more) {
  // Read by the conversion's own reader, into a directory table of its own.
  RunState run(host);
  // The primary directory fills slot 0 and the count starts at 1, so whatever the reader adds
  // begins at slot 1. The caller already has slot 0, and more is left untouched on failure.
  run.npdir[BACKUP_DB][0] = primary;
  run.npdir_len[BACKUP_DB][0] = static_cast<uint32_t>(primary.size());
  run.npdir_cnt[BACKUP_DB] = 1;
  if (Get_All_Npdir(run, BACKUP_DB) != 0) return false;
  more->clear();
  for (int i = 1; i < run.npdir_cnt[BACKUP_DB]; ++i) more->push_back(run.npdir[BACKUP_DB][i]);
  return true;
}

Described DescribeFromSettings(Platform& host, DbKind kind) {
  Described out;
  std::optional<std::string> section;
  setIniSection(host, section, "DB");
  const std::optional<std::string> value = getIni(host, section, "NPDIR");
  if (!value) {
    out.error = "no NPDIR in section [DB] of BRISVANE.INI, nor in the environment";
    return out;
  }
  // The limit applies to the value itself, before the backslash is added.
  if (value->size() > DIR_PATH_MAX) {
    out.error = "NPDIR is longer than " + std::to_string(DIR_PATH_MAX) + " characters: " + *value;
    return out;
  }
  DbDescription db;
  db.kind = kind;
  db.from_settings = true;
  // The prefix is formed as the conversion forms it: the value and a backslash.
  db.data_dirs.push_back(*value + '\\');
  std::vector<std::string> more;
  if (!ReadDataDirList(host, db.data_dirs[0], &more)) {
    out.error = "invalid data.dir in " + db.data_dirs[0];
    return out;
  }
  db.data_dirs.insert(db.data_dirs.end(), more.begin(), more.end());
  out.db = std::move(db);
  return out;
}

Described DescribeByDirectories(Platform& host, const std::vector<std::string>& data_dirs,
                                std::string_view server_dir, DbKind kind) {
  Described out;
  if (data_dirs.empty()) {
    out.error = "no data directory given";
    return out;
  }
  if (data_dirs.size() > static_cast<size_t>(MAX_NPDIR)) {
    out.error = "more than " + std::to_string(MAX_NPDIR) + " data directories given";
    return out;
  }
  DbDescription db;
  db.kind = kind;
  // The helper fills in out.error itself, so its callers only have to return out when it fails.
  auto prefix_of = [&out, &host](std::string_view arg, std::string* prefix) {
    std::optional<std::string> dos = DosPathOfArgument(host, arg);
    if (!dos) {
      out.error = "directory " + std::string(arg) + " lies on no drive (set BRISVANE_DRIVE_X)";
      return false;
    }
    *prefix = DirPrefix(*dos);
    if (!host.Exists(*prefix)) {
      out.error = "directory " + std::string(arg) + " does not exist";
      return false;
    }
    return true;
  };
  for (const std::string& arg : data_dirs) {
    std::string prefix;
    if (!prefix_of(arg, &prefix)) return out;
    db.data_dirs.push_back(prefix);
  }
  // data.dir is consulted only when a single directory was given; several directories are taken as
  // the complete list, in the order given.
  if (db.data_dirs.size() == 1) {
    std::vector<std::string> more;
    if (!ReadDataDirList(host, db.data_dirs[0], &more)) {
      out.error = "invalid data.dir in " + db.data_dirs[0];
      return out;
    }
    db.data_dirs.insert(db.data_dirs.end(), more.begin(), more.end());
  }
  // An empty server directory is accepted and stays empty, while one that is given must exist.
  if (!server_dir.empty() && !prefix_of(server_dir, &db.server_dir)) return out;
  out.db = std::move(db);
  return out;
}

// Every directory holding a file is recorded, in list order, so a copy in directories 0 and 2
// gives {0, 2}. FilePath takes the first of them, and duplicates remain visible to the caller.
FileLocations LocateFiles(Platform& host, const DbDescription& db) {
  FileLocations loc;
  for (size_t d = 0; d < db.data_dirs.size(); ++d) {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      if (host.Exists(db.data_dirs[d] + DbFileName(id)))
        loc.dirs[static_cast<size_t>(id)].push_back(static_cast<int>(d));
    }
  }
  return loc;
}

std::string FilePath(const DbDescription& db, const FileLocations& loc, int file_id) {
  const std::vector<int>& dirs = loc.dirs[static_cast<size_t>(file_id)];
  if (dirs.empty()) return "";
  return db.data_dirs[static_cast<size_t>(dirs.front())] + DbFileName(file_id);
}

// A refused open does not fail the construction: the reason is kept in refusal_, and each later
// ReadAt returns false.
Reader::Reader(Platform& platform, const std::string& path) : path_(path) {
  HostResult<std::unique_ptr<File>> opened = platform.Open(path, OpenMode::kRead);
  refusal_ = opened.status.failure();
  if (opened.value) stream_ = Stream(std::move(opened.value), path);
}

bool Reader::ReadAt(uint64_t off, std::span<uint8_t> out) {
  if (!ok()) return false;
  if (out.empty()) return true;
  stream_.Seek(off);
  // A short read counts as a failure: asking for 4 bytes at offset 8 of a 10-byte file gets 2 and
  // returns false, though out may be partly written.
  return stream_.Read(out.data(), out.size()) == static_cast<int64_t>(out.size());
}

ConfigFacts ReadConfigFacts(Platform& host, const DbDescription& db) {
  ConfigFacts c;
  c.path = db.server_dir + CONFIG_NP_NAME;
  if (const std::string journal = db.server_dir + JOURNAL_NAME; host.Exists(journal))
    c.journal = journal;
  c.present = host.Exists(c.path);
  if (!c.present) return c;
  Reader r(host, c.path);
  c.length = r.size();
  // A file shorter than the record leaves readable false and config at its defaults, so readable
  // must be tested before config is used.
  std::array<uint8_t, DbConfig::kSize> bytes{};
  c.readable = r.ReadAt(0, bytes);
  if (c.readable) c.config = DbConfig::Decode(bytes);
  return c;
}

DbFacts GatherFacts(Platform& host, const DbDescription& db) {
  DbFacts f;
  f.loc = LocateFiles(host, db);
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    const size_t i = static_cast<size_t>(id);
    f.path[i] = FilePath(db, f.loc, id);
    // -1 marks a file found in no directory, which keeps it apart from an empty file of length 0.
    f.length[i] = -1;
    if (f.path[i].empty()) continue;
    Reader r(host, f.path[i]);
    if (!r.ok()) {
      if (const std::optional<HostFailure>& failure = r.refusal())
        f.refusal[i] = FailureReason(*failure);
    }
    f.length[i] = r.size();
    // The ring head and the dictionary headers stay empty when the file is too short to hold them,
    // so later code must test for them.
    if (id == FID_CURPERM) {
      std::array<uint8_t, RingHead::kSize> head{};
      if (r.ReadAt(0, head)) f.ring = RingHead::Decode(head);
    }
    if (id == FID_GLOB0 || id == FID_GLOB1) {
      std::array<uint8_t, GlobalHeader::kSize> head{};
      if (r.ReadAt(0, head))
        f.glob[static_cast<size_t>(id - FID_GLOB0)] = GlobalHeader::Decode(head);
    }
  }
  f.config = ReadConfigFacts(host, db);

  f.files_npacks = PacksFromFileLengths(f.length);

  DbKind header_kind = DbKind::kOld;
  const uint32_t from_header = PacksFromHeaderLength(f.length[FID_HEADER], &header_kind);
  const DbConfig& c = f.config.config;
  // A given count comes first, then a config.np with the right version and a count in range, then
  // the length of header.np. If config.np says 8 but the lengths point to 4, then 4 is used and
  // config_mismatch is set; when the lengths give no count, config.np stands.
  if (db.npacks > 0) {
    f.npacks = static_cast<uint32_t>(db.npacks);
    f.npacks_source = "given";
  } else if (f.config.readable && c.version == DbConfig::kVersion && c.npacks >= MIN_NPACKS &&
             c.npacks <= MAX_NPACKS) {
    f.npacks = c.npacks;
    f.npacks_source = "config.np";
    // A record that is not this database's would make every length wrong.
    if (f.files_npacks > 0 && f.files_npacks != c.npacks) {
      f.npacks = f.files_npacks;
      f.npacks_source = "the lengths of its files";
      f.config_mismatch = true;
    }
  } else if (from_header > 0) {
    f.npacks = from_header;
    f.npacks_source = "the length of header.np";
  }
  // The vote is taken even when the caller named the kind, so the two can be compared. Without a
  // pack count there are no expected lengths to vote on.
  if (f.npacks > 0) f.kind_by_lengths = KindByLengths(f);
  if (db.kind != DbKind::kAuto) {
    f.kind = db.kind;
  } else if (f.npacks > 0) {
    f.kind = f.kind_by_lengths;
  } else {
    // With no pack count, the remainder of header.np's length decides, and old is the default.
    f.kind = header_kind;
  }
  return f;
}

std::optional<GlobalHeader> CurrentHeader(const DbFacts& facts) {
  // The two dictionaries take turns by the parity of current: 6 selects glob0.dic and 7 glob1.dic.
  // Without a ring head glob0.dic is used, and the result is empty if the chosen header could not
  // be read.
  const size_t g = facts.ring ? facts.ring->current % 2 : 0;
  return facts.glob[g];
}

}  // namespace bv::inspect
