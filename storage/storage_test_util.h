// Helpers of the storage tests, beside the shared test support: writing
// files at chosen offsets and setting their lengths, through the host's
// file system so that the platform neither records nor faults them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/cases.h"
#include "tests/support/data_dirs.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace bv::testing {

// Writes bytes at off of a file, creating it (and its folder) when absent;
// the rest of the file is left as it is, a hole where never written.
inline void PokeBytes(TestHost& host, const std::string& dos, uint64_t off,
                      const std::vector<uint8_t>& bytes) {
  const std::string path = host.HostPath(dos);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).close();
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Sets a file's length, extending it with a hole (the file must exist).
inline void SetLength(TestHost& host, const std::string& dos, uint64_t length) {
  std::filesystem::resize_file(host.HostPath(dos), length);
}

}  // namespace bv::testing
