// config.np, the configuration record: version 7 and the pack count.
#pragma once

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
// Once the run holds its directories, the answer decided then
// (srvdir_is_current).
bool ServerDirIsCurrent(const RunState& run);

// Writes db_config with npacks_new into srvdir + "config.np" and flushes it
// and its directory, or ends the run with "cannot write new config file"
// (db_errno -8 when it cannot be created, -5 when it is not written whole
// or cannot be flushed; the file is then removed again). In place
// (ServerDirIsCurrent), the record is written to CONFIG_TEMP_NAME, flushed,
// and replaces the old one together with the reservation files made
// beside the old server's own (in_place_commit.h): a failure leaves every
// old file in its place ("Cannot Create NAME" when a reservation file
// cannot take its place).
void WriteConfig(RunState& run);

}  // namespace bv
