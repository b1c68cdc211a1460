// A temporary host for tests: a folder with one subfolder per drive (C to
// F), the host platform mapped onto them, and a FaultPlatform over it that
// the test hands to what it runs. The registration is forgotten on entry and
// exit; every run has a state of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fault_platform.h"

namespace bv::testing {

class TestHost {
 public:
  // cwd is the DOS directory that relative paths resolve against (the old
  // server directory of a run); it is created.
  explicit TestHost(std::string cwd = "C:\\SRV");
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  FaultPlatform& platform() { return *fault_; }
  const std::string& root() const { return root_; }
  const std::string& cwd() const { return cwd_; }

  // Sets or (with none) unsets a variable the program sees. BRISVANE and
  // NPDIR start unset; BRISVANE_DRIVE_C..F name the drive folders.
  void SetEnv(const std::string& name, std::optional<std::string> value);

  // Host path of a DOS path (drive letter or relative to cwd).
  std::string HostPath(const std::string& dos) const;
  void MakeDir(const std::string& dos);
  void WriteFile(const std::string& dos, const std::vector<uint8_t>& bytes);
  void WriteText(const std::string& dos, const std::string& text);
  std::vector<uint8_t> ReadFile(const std::string& dos) const;
  bool Exists(const std::string& dos) const;
  // File length, or -1 when absent.
  int64_t FileSize(const std::string& dos) const;
  void RemoveFile(const std::string& dos);

 private:
  void Rebuild();

  std::string root_;
  std::string cwd_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Platform> host_;
  std::unique_ptr<FaultPlatform> fault_;
};

}  // namespace bv::testing
