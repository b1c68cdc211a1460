// Prints the name of every database file, one a line, in the order of their
// ids, as the format's table names them: the scripts of the tests take the
// list of files from here (tests/plan_vs_real.py).
#include <cstdio>

#include "bv/db.h"
#include "format/file_table.h"

int main() {
  for (int id = 0; id < bv::NUM_DB_FILES; ++id) std::printf("%s\n", bv::DbFileName(id).c_str());
  return 0;
}
