// config.np, the configuration record: version 7 and the pack count.
#pragma once

namespace bv {

// The record's file name, in a server directory.
inline constexpr const char* CONFIG_NP_NAME = "config.np";

// Reads config.np of the current directory into db_config. Returns 0, or -1
// with db_errno -8 (cannot open for update), -4 (short) or -3 (version).
int ReadConfig();

// Writes db_config with npacks_new into srvdir + "config.np" and flushes it
// and its directory, or ends the run with "cannot write new config file"
// (db_errno -8 when it cannot be created, -5 when it is not written whole
// or cannot be flushed; the file is then removed again).
void WriteConfig();

}  // namespace bv
