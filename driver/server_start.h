// What must change before the news server is started on the database a
// conversion has made. The server, like bvdbconf, reads config.np from the
// directory it is started in and finds its primary data directory by NPDIR
// (section [DB] of BRISVANE.INI in the directory BRISVANE names, else the
// server's own directory; then the NPDIR variable). A conversion changes
// neither the settings nor the environment, so after it NPDIR still names
// the old data directory: in place, the server directory then holds a
// record that does not match the database NPDIR leads to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bv/run_state.h"

namespace bv {

struct ServerStart {
  std::string server_dir;  // the new server directory, as given
  bool in_place = false;   // it is the current directory, the old server directory
  // The BRISVANE.INI a server started in server_dir reads ("" when none can
  // be named), and whether BRISVANE names its directory.
  std::string settings_file;
  bool settings_named = false;
  // Where NPDIR comes from for that server today: its settings file's
  // section [DB], else the environment, else nowhere.
  enum class Source { kSettings, kEnvironment, kNone } source = Source::kNone;
  std::string npdir_now;     // what it names today ("" for none)
  std::string npdir_new;     // the new primary data directory, as given
  bool npdir_ready = false;  // npdir_now already names it
  unsigned old_npacks = 0;
  unsigned new_npacks = 0;
};

// The change a completed run calls for, from its directory table, srvdir and
// pack counts and the settings and environment of host as they are now.
ServerStart ServerStartAfterRun(Platform& host, const RunState& run);

// The steps, each a sentence without indent: NPDIR (which file or variable,
// from what to what), then the server directory, most plainly in place.
std::vector<std::string> ServerStartSteps(const ServerStart& start);

// The heading line, then each step indented by two blanks.
std::vector<std::string> ServerStartLines(const ServerStart& start);

}  // namespace bv
