// bvdb, the companion tool of bvdbconf: makes sample databases of the news
// server (and, as it grows, checks and shows them).
#include "tools/bvdb/cli.h"

int main(int argc, char** argv) { return bv::bvdb::RunBvdb(argc, argv); }
