// config.np, the configuration record of a database, in its server
// directory. Exactly 3 bytes, little-endian, no header, padding or end
// marker:
//
//   offset  size  field     meaning
//   0       1     version   format version, always 7
//   1       2     npacks    number of news packs (unaligned)
#include "config/config_record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bv/db.h"
#include "config/directories.h"
#include "procenv/fatal.h"
#include "procenv/platform.h"

namespace bv {
namespace {

constexpr std::string_view WRITE_FAILED = "cannot write new config file";

}  // namespace

int ReadConfig(RunState& run) {
  run.db_config = {};
  // Opened for update although only read: a database whose record cannot be
  // rewritten is not one the server can run.
  Stream in = OpenStream(CONFIG_NP_NAME, OpenMode::kReadWrite);
  if (!in) {
    db_errno = DB_ERR_NOT_OPENED;
    return -1;
  }
  std::array<uint8_t, DbConfig::kSize> bytes{};
  if (in.Read(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
    db_errno = DB_ERR_SHORT_READ;
    return -1;
  }
  run.db_config = DbConfig::Decode(bytes);
  if (run.db_config.version != DbConfig::kVersion) {
    NoteCause(StrPrintf("%s: byte 0 holds the version %u where a configuration record holds %u: "
                        "the current directory is not an old server directory, or its record is "
                        "damaged",
                        PathOnHost(CONFIG_NP_NAME).c_str(), unsigned{run.db_config.version},
                        unsigned{DbConfig::kVersion}),
              CONFIG_NP_NAME);
    db_errno = DB_ERR_CONFIG_VERSION;
    return -1;
  }
  return 0;
}

bool ServerDirIsCurrent(const RunState& run) {
  std::optional<FileIdentity> here = Host().Identify(".");
  return here && Host().Identify(run.srvdir) == here;
}

namespace {

// Writes bytes under a temporary name in srvdir, flushes them and renames
// them over config.np: at every moment config.np holds either the record
// that was there or the whole new one. Returns 0, DB_ERR_NOT_OPENED (the
// temporary file cannot be created) or DB_ERR_SHORT_WRITE (not written
// whole, not flushed, not renamed); on failure the temporary file is gone
// and config.np untouched.
int ReplaceRecord(const RunState& run, std::span<const uint8_t> bytes,
                  const std::function<void()>& before_rename = {}) {
  const std::string path = run.srvdir + CONFIG_NP_NAME;
  const std::string temp = run.srvdir + CONFIG_TEMP_NAME;
  Stream out = OpenStream(temp, OpenMode::kCreate);
  if (!out) {
    NoteHostFailure();  // before the clean-up takes it away
    Host().Remove(temp);
    return DB_ERR_NOT_OPENED;
  }
  const bool written =
      out.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
      out.file()->Sync() == 0;
  out.Close();
  if (!written) {
    NoteHostFailure();
    Host().Remove(temp);
    return DB_ERR_SHORT_WRITE;
  }
  if (before_rename) before_rename();
  if (Host().Rename(temp, path) != 0) {
    NoteHostFailure();
    Host().Remove(temp);
    return DB_ERR_SHORT_WRITE;
  }
  return 0;
}

// The old record as it lies on the disk: every byte (it may be longer than
// the 3 that are read) and its modification time, so that it can be put
// back exactly. When it cannot be read whole, the bytes read at the start.
struct SavedRecord {
  std::vector<uint8_t> bytes;
  std::optional<int64_t> time;
};

SavedRecord SaveRecord(const std::string& path, std::span<const uint8_t> as_read) {
  SavedRecord saved{std::vector<uint8_t>(as_read.begin(), as_read.end()),
                    Host().ModifiedTime(path)};
  Stream in = OpenStream(path, OpenMode::kRead);
  const int64_t size = in ? in.file()->Size() : -1;
  if (size >= static_cast<int64_t>(as_read.size())) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (in.Read(bytes.data(), bytes.size()) == size) saved.bytes = std::move(bytes);
  }
  return saved;
}

// Converting in place: config.np is still the old database's record, the
// one thing that makes the old database usable. It is replaced in one step,
// and only once the new record is whole on the disk.
void ReplaceRecordInPlace(const RunState& run, std::span<const uint8_t> old_bytes,
                          std::span<const uint8_t> bytes,
                          const std::function<void()>& before_record) {
  const std::string path = run.srvdir + CONFIG_NP_NAME;
  const SavedRecord saved = SaveRecord(path, old_bytes);
  if (int rc = ReplaceRecord(run, bytes, before_record); rc != 0) {
    db_errno = rc;
    FatalError(WRITE_FAILED);
  }
  if (Host().SyncPath(run.srvdir) != 0) {
    // The replacement may not survive a power cut, so the run fails; the
    // old record goes back the same way, with its bytes and its time, as a
    // failed run must leave the old database as it found it.
    NoteHostFailure();
    ReplaceRecord(run, saved.bytes);
    if (saved.time) Host().SetModifiedTime(path, *saved.time);
    Host().SyncPath(run.srvdir);
    db_errno = DB_ERR_SHORT_WRITE;
    FatalError(WRITE_FAILED);
  }
}

}  // namespace

void WriteConfig(RunState& run, const std::function<void()>& before_record) {
  std::array<uint8_t, DbConfig::kSize> old_bytes{};
  run.db_config.Encode(old_bytes);
  run.db_config.npacks = run.npacks_new;
  std::array<uint8_t, DbConfig::kSize> bytes{};
  run.db_config.Encode(bytes);

  if (ServerDirIsCurrent(run)) {
    ReplaceRecordInPlace(run, old_bytes, bytes, before_record);
    return;
  }
  if (before_record) before_record();
  const std::string path = run.srvdir + CONFIG_NP_NAME;
  Stream out = OpenStream(path, OpenMode::kCreate);
  if (!out) {
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(WRITE_FAILED);
  }
  // config.np is what tells the server the new database is complete, so a
  // run may only succeed once the record itself and the directory entry
  // naming it are on the disk: a record lost to a power cut after a
  // successful run would leave a database without its pack count. A record
  // that was not written whole, or not flushed, is taken away again: the
  // run fails, and a failed run leaves no config.np behind.
  const bool written =
      out.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
      out.file()->Sync() == 0;
  out.Close();
  if (!written || Host().SyncPath(run.srvdir) != 0) {
    NoteHostFailure();  // before the clean-up takes it away
    Host().Remove(path);
    db_errno = DB_ERR_SHORT_WRITE;
    FatalError(WRITE_FAILED);
  }
}

}  // namespace bv
