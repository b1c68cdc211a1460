/*
 * Builds a scratch folder tree that stands for drives C to F and keeps a host platform mapped onto
 * it. env_ holds the mapping: the constructor fills it, Rebuild makes a new host platform from it,
 * and HostPath resolves DOS paths against the same map, so the file helpers and the platform see
 * one tree. SetEnv changes env_ and rebuilds. The FaultPlatform object outlives each rebuild, so
 * references from platform() stay good.
 */
#include "tests/support/test_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "procenv/platform/dos_path.h"
#include "procenv/platform/posix_platform.h"
#include "procenv/registration.h"

namespace bv::testing {

namespace fs = std::filesystem;

TestHost::TestHost(std::string cwd) : cwd_(std::move(cwd)) {
  std::string tmpl = (fs::temp_directory_path() / "bvtest.XXXXXX").string();
  // mkdtemp replaces the six X in place, which is why it gets tmpl's own buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (char d = 'C'; d <= 'F'; ++d) {
    // For d = 'C' the folder is root_/c and the variable BRISVANE_DRIVE_C.
    std::string dir = root_ + "/" + static_cast<char>(d - 'A' + 'a');
    fs::create_directories(dir);
    env_[std::string("BRISVANE_DRIVE_") + d] = dir;
  }
  env_["BRISVANE"] = std::nullopt;
  env_["NPDIR"] = std::nullopt;
  ResetRegistration();
  Rebuild();
  // Comes after env_ is filled, because MakeDir maps cwd_ through the drive variables.
  MakeDir(cwd_);
}

TestHost::~TestHost() {
  ResetRegistration();
  // A file system error is dropped into ec; as an exception leaving the destructor it would end
  // the process.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestHost::Rebuild() {
  HostOptions options;
  options.env = env_;
  // Never the server's real process table: segment names get a prefix of
  // this test's own, under which no segment exists.
  options.segment_prefix = "bvtest" + std::to_string(::getpid()) + "_";
  if (!cwd_.empty()) {
    std::optional<std::string> base = MapDosPath(
        cwd_,
        [this](std::string_view n) -> std::optional<std::string> {
          auto it = env_.find(std::string(n));
          return it == env_.end() ? std::nullopt : it->second;
        },
        "");
    // A cwd_ that maps to no drive falls back to the root folder.
    options.base_dir = base.value_or(root_);
  }
  std::unique_ptr<Platform> host = MakeHostPlatform(options);
  if (fault_) {
    // Keep armed faults, free space and the record across a rebuild.
    fault_->set_target(host.get());
  } else {
    fault_ = std::make_unique<FaultPlatform>(host.get());
  }
  // The old host is destroyed here, after fault_ was pointed at the new one; in the other order
  // fault_ would hold a dangling target for a moment.
  host_ = std::move(host);
}

void TestHost::SetEnv(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
  Rebuild();
}

std::string TestHost::HostPath(const std::string& dos) const {
  // The inner MapDosPath gives the host folder of cwd_, the base for relative names: with cwd_
  // C:\SRV, x.dat is looked for in the folder of C:\SRV.
  std::optional<std::string> p = MapDosPath(
      dos,
      [this](std::string_view n) -> std::optional<std::string> {
        auto it = env_.find(std::string(n));
        return it == env_.end() ? std::nullopt : it->second;
      },
      MapDosPath(
          cwd_,
          [this](std::string_view n) -> std::optional<std::string> {
            auto it = env_.find(std::string(n));
            return it == env_.end() ? std::nullopt : it->second;
          },
          "")
          .value_or(root_));
  if (!p) throw std::runtime_error("path on no drive: " + dos);
  return *p;
}

void TestHost::MakeDir(const std::string& dos) { fs::create_directories(HostPath(dos)); }

void TestHost::WriteFile(const std::string& dos, const std::vector<uint8_t>& bytes) {
  std::string p = HostPath(dos);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
}

void TestHost::WriteText(const std::string& dos, const std::string& text) {
  WriteFile(dos, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> TestHost::ReadFile(const std::string& dos) const {
  // In one piece: some files the tests read are megabytes long.
  const std::string path = HostPath(dos);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + dos);
  std::vector<uint8_t> bytes(fs::file_size(path));
  // A file that has become shorter than the size just measured sets failbit, and the check below
  // throws.
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + dos);
  return bytes;
}

bool TestHost::Exists(const std::string& dos) const { return fs::exists(HostPath(dos)); }

int64_t TestHost::FileSize(const std::string& dos) const {
  std::error_code ec;
  auto n = fs::file_size(HostPath(dos), ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

void TestHost::RemoveFile(const std::string& dos) { fs::remove(HostPath(dos)); }

}  // namespace bv::testing
