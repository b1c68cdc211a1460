// Helpers of bvdb's tests: running the tool in-process on a TestHost, and
// reading what it printed.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_host.h"
#include "tools/bvdb/cli.h"

namespace bv::bvdb::testing {

struct ToolRun {
  int status = -1;
  std::string out;  // the reports (through the platform) and CLI11's help and version
  std::string err;
};

// Runs "bvdb ARGS..." in-process on platform, a layer over the test's.
inline ToolRun RunTool(bv::testing::TestHost& host, Platform& platform,
                       std::vector<std::string> args) {
  args.insert(args.begin(), "bvdb");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  host.platform().ClearOut();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ToolRun run;
  run.status = RunBvdb(platform, static_cast<int>(argv.size()), argv.data());
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.out = host.platform().out() + run.out;
  return run;
}

// Runs "bvdb ARGS..." in-process on the test's platform.
inline ToolRun RunTool(bv::testing::TestHost& host, std::vector<std::string> args) {
  return RunTool(host, host.platform(), std::move(args));
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

// The paths of the "----  Creating %s" lines of a conversion, in order.
inline std::vector<std::string> CreatedFiles(const std::string& conversion_output) {
  const std::string mark = "----  Creating ";
  std::vector<std::string> out;
  for (const std::string& line : Lines(conversion_output))
    if (line.rfind(mark, 0) == 0) out.push_back(line.substr(mark.size()));
  return out;
}

// The bytes of a string that holds each byte as the character of the same
// code point (as plan's bvdbconf_output does), decoded from UTF-8.
inline std::string CodePointsAsBytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == utf8.size()) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return out;
}

}  // namespace bv::bvdb::testing
