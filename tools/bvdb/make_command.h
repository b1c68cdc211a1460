// bvdb make: a sample database in a world of its own. Under a new (or
// empty) host folder it makes one folder per drive (c, d, e), maps the
// drives C:, D:, E: to them, and writes the old server directory C:\SRV
// (config.np, BRISVANE.INI), the data directories (D:\DB, then E:\DB1,
// D:\DB2, ... listed in D:\DB\data.dir) with the database, and the empty
// directories C:\NEWSRV and D:\NEWDB for a conversion.
#pragma once

#include <cstdint>
#include <string>

namespace bv::bvdb {

struct MakeOptions {
  std::string folder;
  int packs = 8;     // 4..128
  int current = -1;  // -1: packs - 1
  int oldest = -1;   // -1: (current + 1) mod packs
  int dirs = 1;      // data directories, 1..8
  uint32_t seed = 1;
  bool full = false;
  bool as_served = false;  // full text areas and slices, headlines and links partly unwritten
  bool allocated = false;  // pack, link and file-set files allocated before they are written
  int new_packs = 0;       // pack count of the printed conversion; 0: chosen
};

// Makes the world and returns what to print: where everything is, the
// environment of a run (export lines) and the command that converts the
// database (bvdbconf being the path of the converter to name in it).
// Throws std::invalid_argument for options that cannot be made (a usage
// error) and std::runtime_error when the folder cannot be written.
std::string MakeWorld(const MakeOptions& options, const std::string& bvdbconf);

// A word as the shell reads it back unchanged: as it is when it holds only
// safe characters, else in single quotes.
std::string ShellQuote(const std::string& word);

}  // namespace bv::bvdb
