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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bv/db.h"
#include "config/directories.h"
#include "config/in_place_commit.h"
#include "config/stream.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

constexpr std::string_view WRITE_FAILED = "cannot write new config file";

// Why the current directory's record could not be opened for update, and
// what to do: the three refusals end with one line.
std::string UnopenedRecordCause(const RunState& run) {
  Platform& host = run.platform;
  const std::optional<HostFailure> failure = CausesOf(run).host_failure();
  const std::string reason = failure ? FailureReason(*failure) : "cannot be opened";
  if (failure && failure->reason == NOT_REGULAR_REASON) {
    return PathOnHost(host, CONFIG_NP_NAME) + " " + reason +
           ": an old server directory holds its record as a file of 3 bytes";
  }
  if (!host.Exists(CONFIG_NP_NAME)) {
    const std::optional<std::string> here = host.HostPathOf(".");
    return "no config.np in the current directory" + (here ? " (" + *here + ")" : std::string()) +
           ": bvdbconf runs in the old server directory";
  }
  return PathOnHost(host, CONFIG_NP_NAME) + ": " + reason +
         ": the record is opened for update, as the server opens it; give this user write "
         "access to it";
}

}  // namespace

int ReadConfig(RunState& run) {
  run.db_config = {};
  // Opened for update although only read: a database whose record cannot be
  // rewritten is not one the server can run.
  Stream in = OpenStream(run, CONFIG_NP_NAME, OpenMode::kReadWrite);
  if (!in) {
    NoteCause(run, UnopenedRecordCause(run), CONFIG_NP_NAME);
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
    NoteCause(run,
              StrPrintf("%s: byte 0 holds the version %u where a configuration record holds %u: "
                        "the current directory is not an old server directory, or its record is "
                        "damaged",
                        PathOnHost(run.platform, CONFIG_NP_NAME).c_str(),
                        unsigned{run.db_config.version}, unsigned{DbConfig::kVersion}),
              CONFIG_NP_NAME);
    db_errno = DB_ERR_CONFIG_VERSION;
    return -1;
  }
  return 0;
}

bool ServerDirIsCurrent(const RunState& run) {
  if (run.srvdir_is_current) return *run.srvdir_is_current;
  std::optional<FileIdentity> here = run.platform.Identify(".");
  return here && run.platform.Identify(run.srvdir) == here;
}

namespace {

// Converting in place: config.np is still the old database's record, the
// one thing that makes the old database usable, and the reservation files
// beside it are the old server's. The new record is written and flushed
// beside it, and all of them give way together, or none does.
void CommitRecordInPlace(const RunState& run, std::span<const uint8_t> bytes) {
  const std::vector<Replacement> names = InPlaceReplacements();
  Stream out = OpenStream(run, run.srvdir + CONFIG_TEMP_NAME, OpenMode::kCreate);
  if (!out) {
    NoteHostFailure(run);  // before the clean-up takes it away
    DiscardReplacements(run.platform, CausesOf(run), run.srvdir, names);
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(run, WRITE_FAILED);
  }
  if (!TakeOwnerOfReplaced(run.platform, CausesOf(run), run.srvdir + CONFIG_TEMP_NAME,
                           run.srvdir + CONFIG_NP_NAME)) {
    out.Close();
    DiscardReplacements(run.platform, CausesOf(run), run.srvdir, names);
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(run, WRITE_FAILED);
  }
  const bool written =
      out.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
      ToldHost(run, out.file()->Sync()).ok();
  out.Close();
  if (!written) {
    NoteHostFailure(run);
    DiscardReplacements(run.platform, CausesOf(run), run.srvdir, names);
    db_errno = DB_ERR_SHORT_WRITE;
    FatalError(run, WRITE_FAILED);
  }
  const CommitStop stop = CommitReplacements(run.platform, CausesOf(run), run.srvdir, names);
  if (stop.stage == CommitStop::kNone) return;
  // A reservation file that cannot take its place says so, as one that
  // cannot be made does.
  if (stop.stage == CommitStop::kSwap && stop.name != CONFIG_NP_NAME)
    FatalErrorF(run, "Cannot Create %s", stop.name.c_str());
  db_errno = DB_ERR_SHORT_WRITE;
  FatalError(run, WRITE_FAILED);
}

}  // namespace

void WriteConfig(RunState& run) {
  run.db_config.npacks = run.npacks_new;
  std::array<uint8_t, DbConfig::kSize> bytes{};
  run.db_config.Encode(bytes);

  if (ServerDirIsCurrent(run)) {
    CommitRecordInPlace(run, bytes);
    return;
  }
  const std::string path = run.srvdir + CONFIG_NP_NAME;
  Stream out = OpenStream(run, path, OpenMode::kCreate);
  if (!out) {
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(run, WRITE_FAILED);
  }
  // config.np is what tells the server the new database is complete, so a
  // run may only succeed once the record itself and the directory entry
  // naming it are on the disk: a record lost to a power cut after a
  // successful run would leave a database without its pack count. A record
  // that was not written whole, or not flushed, is taken away again: the
  // run fails, and a failed run leaves no config.np behind.
  const bool written =
      out.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
      ToldHost(run, out.file()->Sync()).ok();
  out.Close();
  if (!written || !ToldHost(run, run.platform.SyncPath(run.srvdir)).ok()) {
    NoteHostFailure(run);  // before the clean-up takes it away
    ToldHost(run, run.platform.Remove(path));
    db_errno = DB_ERR_SHORT_WRITE;
    FatalError(run, WRITE_FAILED);
  }
}

}  // namespace bv
