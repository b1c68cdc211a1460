// A database as the inspection tools see it: its directories, where each of
// its 29 files lies, and the few facts every tool reads first (config.np,
// the ring head, the dictionary headers, the file lengths). Everything is
// read through the platform, at absolute offsets, a bounded piece at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bv/db.h"
#include "config/stream.h"
#include "procenv/platform/platform.h"

namespace bv::inspect {

// An old database: every file exactly its data length, no end marker. A new
// one (as a conversion leaves it): every file its data length + 1, the byte
// 0x04 last; config.np and the reservation files in its server directory.
// kAuto decides by the file lengths.
enum class DbKind { kAuto, kOld, kNew };
std::string_view KindName(DbKind kind);  // "old", "new", "auto"

struct DbDescription {
  std::vector<std::string> data_dirs;  // DOS prefixes ending in one backslash; [0] the primary
  std::string server_dir;              // DOS prefix ending in a backslash; "" the current directory
  DbKind kind = DbKind::kAuto;
  int npacks = 0;              // 0: as config.np says
  bool from_settings = false;  // the data directories are those NPDIR names
};

// A description, or the reason none could be made.
struct Described {
  std::optional<DbDescription> db;
  std::string error;
};

// The DOS form of a directory given on a command line: a DOS path stays as
// it is; a relative host path is relative to the current directory either
// way; an absolute host path becomes the drive whose BRISVANE_DRIVE_X
// directory holds it (the deepest one), none when no drive does.
std::optional<std::string> DosPathOfArgument(Platform& host, std::string_view arg);

// A directory path with one backslash at its end (trailing separators
// removed first).
std::string DirPrefix(std::string_view dos_dir);

// The directories data.dir lists in the primary data directory `primary`
// (a prefix), read exactly as the conversion reads it. False when the list
// is invalid; an absent list gives no further directory.
bool ReadDataDirList(Platform& host, const std::string& primary, std::vector<std::string>* more);

// The old database as the conversion finds it: the primary data directory
// is NPDIR of section [DB] of BRISVANE.INI (or the NPDIR variable), further
// ones come from its data.dir, and the server directory is the current one.
Described DescribeFromSettings(Platform& host, DbKind kind = DbKind::kOld);

// A database named by its directories (host or DOS paths): one data
// directory, whose data.dir lists the others, or all of them; and the server
// directory that holds config.np.
Described DescribeByDirectories(Platform& host, const std::vector<std::string>& data_dirs,
                                std::string_view server_dir, DbKind kind);

// Where the files of a database lie: for each file id the data directories
// (indexes into data_dirs, in table order) that hold a file of its name.
struct FileLocations {
  std::array<std::vector<int>, NUM_DB_FILES> dirs;
  bool Found(int file_id) const { return !dirs[static_cast<size_t>(file_id)].empty(); }
};
FileLocations LocateFiles(Platform& host, const DbDescription& db);
// The path of the file in its first directory; "" when it is nowhere.
std::string FilePath(const DbDescription& db, const FileLocations& loc, int file_id);

// One file opened for reading, read at absolute offsets.
class Reader {
 public:
  Reader() = default;
  Reader(Platform& platform, const std::string& path);
  bool ok() const { return static_cast<bool>(stream_); }
  const std::string& path() const { return path_; }
  // Length in bytes, -1 when unknown.
  int64_t size() { return ok() ? stream_.file()->Size() : -1; }
  // Reads exactly out.size() bytes at off; false when fewer arrive.
  bool ReadAt(uint64_t off, std::span<uint8_t> out);
  // Why the host refused to open it, when it did and said why.
  const std::optional<HostFailure>& refusal() const { return refusal_; }

 private:
  std::string path_;
  Stream stream_;
  std::optional<HostFailure> refusal_;
};

// config.np as found in a server directory.
struct ConfigFacts {
  std::string path;
  bool present = false;
  int64_t length = -1;
  bool readable = false;  // at least its 3 bytes could be read
  DbConfig config;
  // The journal beside it, config.jnl, when a conversion in place there was
  // cut short during its commit; "" when there is none.
  std::string journal;
};
ConfigFacts ReadConfigFacts(Platform& host, const DbDescription& db);

// What every tool reads first.
struct DbFacts {
  FileLocations loc;
  std::array<std::string, NUM_DB_FILES> path;  // first location, "" when missing
  std::array<int64_t, NUM_DB_FILES> length{};  // -1 when missing or unreadable
  // Why a file that is there could not be opened ("is not a regular file"),
  // as the host told it; empty when it could.
  std::array<std::string, NUM_DB_FILES> refusal;
  ConfigFacts config;
  std::optional<RingHead> ring;                     // curperm.np's first 4 bytes
  std::array<std::optional<GlobalHeader>, 2> glob;  // headers of glob0.dic, glob1.dic
  uint32_t npacks = 0;         // from the description, config.np or header.np; 0 when unknown
  std::string npacks_source;   // where npacks came from
  DbKind kind = DbKind::kOld;  // as described, or as the lengths say
  // Old or new as the lengths say, whatever the description: a new
  // database's files are each one byte longer. kAuto when the pack count
  // is unknown.
  DbKind kind_by_lengths = DbKind::kAuto;
  // The pack count the lengths of the data files agree on (0: they do not),
  // and whether config.np gives another one: npacks is then the files'.
  uint32_t files_npacks = 0;
  bool config_mismatch = false;
};
DbFacts GatherFacts(Platform& host, const DbDescription& db);

// The dictionary header that sizes the database's pack table: that of the
// current pack's dictionary, glob(current mod 2).dic (glob0.dic while the
// ring head is unknown). None when that file has no readable header.
std::optional<GlobalHeader> CurrentHeader(const DbFacts& facts);

}  // namespace bv::inspect
