#include <memory>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "procenv/platform/posix_platform.h"

int main(int argc, char** argv) {
  // The one host platform of the process, handed to the run.
  const std::unique_ptr<bv::Platform> host = bv::MakeHostPlatform();
  return bv::RunBvdbconf(*host, std::vector<std::string>(argv, argv + argc));
}
