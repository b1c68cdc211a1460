// config.np, the configuration record: version 7 and the pack count.
#pragma once

#include <functional>

#include "bv/run_state.h"

namespace bv {

// The record's file name, in a server directory.
inline constexpr const char* CONFIG_NP_NAME = "config.np";
// The name the new record is written under first when it replaces the old
// one in place; it never outlives a run.
inline constexpr const char* CONFIG_TEMP_NAME = "config.np.tmp";

// Reads config.np of the current directory into db_config. Returns 0, or -1
// with db_errno -8 (cannot open for update), -4 (short) or -3 (version).
int ReadConfig(RunState& run);

// True when the new server directory srvdir is, as the host sees it, the
// current directory: the conversion then replaces the old record in place.
bool ServerDirIsCurrent(const RunState& run);

// Writes db_config with npacks_new into srvdir + "config.np" and flushes it
// and its directory, or ends the run with "cannot write new config file"
// (db_errno -8 when it cannot be created, -5 when it is not written whole
// or cannot be flushed; the file is then removed again). In place
// (ServerDirIsCurrent), the record is written to CONFIG_TEMP_NAME, flushed
// and renamed over the old one; a failure leaves the old record as it was
// (its bytes and its modification time). before_record, when given, runs
// once nothing can fail any more but the record itself: in place, once the
// new record is whole on the disk beside the old one, just before it
// replaces it; otherwise before config.np is made.
void WriteConfig(RunState& run, const std::function<void()>& before_record = {});

}  // namespace bv
