// A fingerprint of the files below host folders: each regular file's
// content hash and modification time, for tests that prove a run left a
// database exactly as it found it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bv::testing {

class Fingerprint {
 public:
  static Fingerprint Of(const std::vector<std::string>& host_dirs);

  bool operator==(const Fingerprint&) const = default;
  size_t size() const { return files_.size(); }
  // The files whose content or time differs, or that came or went.
  std::string DifferencesFrom(const Fingerprint& other) const;

 private:
  std::map<std::string, std::pair<size_t, std::filesystem::file_time_type>> files_;
};

}  // namespace bv::testing
