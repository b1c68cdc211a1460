/*
 * Hands the whole command line, program name included, to RunBvdbconf and returns its result as
 * the exit status.
 */
#include <string>
#include <vector>

#include "driver/conversion.h"

int main(int argc, char** argv) {
  return bv::RunBvdbconf(std::vector<std::string>(argv, argv + argc));
}
