// bvdb, the companion tool of bvdbconf: makes sample databases of the news
// server, checks databases, plans conversions and verifies their results.
#include "tools/bvdb/cli.h"

int main(int argc, char** argv) { return bv::bvdb::RunBvdb(argc, argv); }
