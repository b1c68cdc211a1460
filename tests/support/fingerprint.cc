/*
 * Takes a snapshot of all regular files below some folders and tells two snapshots apart. Of walks
 * the folders and stores a hash and a time under each path; DifferencesFrom then compares two such
 * maps without touching the disk again.
 */
#include "tests/support/fingerprint.h"

#include <fstream>
#include <functional>
#include <string_view>

namespace bv::testing {
namespace {

// A whole-file hash through the standard library's string hash, in blocks:
// fast enough to take after each of hundreds of runs.
size_t HashFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  size_t h = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    // The multiplication comes before the XOR, so the order of blocks counts as well as their
    // content.
    h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(block.data(), got));
  }
  return h;
}

}  // namespace

Fingerprint Fingerprint::Of(const std::vector<std::string>& host_dirs) {
  Fingerprint f;
  for (const std::string& dir : host_dirs) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      f.files_[e.path().string()] = {HashFile(e.path()), e.last_write_time()};
    }
  }
  return f;
}

// Call it on the earlier snapshot with the later one as argument: a path only in this one is
// "gone", one only in the other is "new". Changed content hides a changed time, and equal
// snapshots give an empty string.
std::string Fingerprint::DifferencesFrom(const Fingerprint& other) const {
  std::string d;
  for (const auto& [path, v] : files_) {
    auto it = other.files_.find(path);
    if (it == other.files_.end())
      d += " gone:" + path;
    else if (it->second.first != v.first)
      d += " content:" + path;
    else if (it->second.second != v.second)
      d += " time:" + path;
  }
  for (const auto& [path, v] : other.files_) {
    if (!files_.count(path)) d += " new:" + path;
  }
  return d;
}

}  // namespace bv::testing
