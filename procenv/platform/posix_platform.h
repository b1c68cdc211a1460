// The Linux host: the platform of the running program, and the one the
// tests build over a folder of their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "procenv/platform/platform.h"

namespace bv {

// The real host implementation (POSIX), built with options for tests.
struct HostOptions {
  // Directory that paths without a drive letter are relative to; empty for
  // the process's current directory.
  std::string base_dir;
  // Prefix put before shared segment names, so tests can run side by side.
  std::string segment_prefix;
  // Environment variables seen by the program instead of the process's own
  // (a name mapped to none is unset); names not listed come from the process.
  std::map<std::string, std::optional<std::string>> env;
};
std::unique_ptr<Platform> MakeHostPlatform(HostOptions options = {});

// The host's shared memory object for a segment name: "\SHAREMEM\NAME" is
// "/" + prefix + "NAME" (prefix empty in production, so "/BVPID20").
std::string SegmentObjectName(std::string_view segment_name, std::string_view prefix);

}  // namespace bv
