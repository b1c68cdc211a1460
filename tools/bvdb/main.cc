// bvdb, the companion tool of bvdbconf: makes sample databases of the news
// server, checks databases, plans conversions and verifies their results.
#include <exception>

#include "tools/bvdb/cli.h"

int main(int argc, char** argv) {
  // The command line's own parsing may be refused memory as well.
  try {
    return bv::bvdb::RunBvdb(argc, argv);
  } catch (...) {
    return bv::bvdb::EndAtException(std::current_exception());
  }
}
