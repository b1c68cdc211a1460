// bvdb, the companion tool of bvdbconf: makes sample databases of the news
// server, checks databases, plans conversions and verifies their results.
#include <exception>
#include <memory>

#include "procenv/platform/posix_platform.h"
#include "tools/bvdb/cli.h"

int main(int argc, char** argv) {
  // The command line's own parsing may be refused memory as well.
  try {
    // The one host platform of the process, handed to the tool.
    const std::unique_ptr<bv::Platform> host = bv::MakeHostPlatform();
    return bv::bvdb::RunBvdb(*host, argc, argv);
  } catch (...) {
    return bv::bvdb::EndAtException(std::current_exception());
  }
}
