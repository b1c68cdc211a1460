#include "tests/support/fault_platform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace bv::testing {
namespace {

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::string path, FaultPlatform* owner)
      : base_(std::move(base)), path_(std::move(path)), owner_(owner) {}

  int64_t ReadAt(uint64_t off, void* buf, size_t n) override {
    FaultPlatform::Decision d = owner_->Check(FaultOp::kRead, path_);
    if (d.fail) return -1;
    if (d.short_transfer && n > 0) return base_->ReadAt(off, buf, n / 2);
    return base_->ReadAt(off, buf, n);
  }

  int64_t WriteAt(uint64_t off, const void* buf, size_t n) override {
    owner_->RecordWrite(path_, off, n);
    FaultPlatform::Decision d = owner_->Check(FaultOp::kWrite, path_);
    if (d.fail) return -1;
    if (d.short_transfer && n > 0) return base_->WriteAt(off, buf, n / 2);
    return base_->WriteAt(off, buf, n);
  }

  int Allocate(uint64_t len) override {
    owner_->Record("allocate " + path_ + " " + std::to_string(len));
    if (owner_->Check(FaultOp::kAllocate, path_).fail) return ENOSPC;
    if (std::optional<uint64_t>* free = owner_->FreeFor(path_); free && free->has_value()) {
      uint64_t grow = len > allocated_ ? len - allocated_ : 0;
      if (grow > **free) {
        owner_->MarkInjected();
        return ENOSPC;
      }
      **free -= grow;
    }
    int rc = base_->Allocate(len);
    if (rc == 0 && len > allocated_) allocated_ = len;
    return rc;
  }

  int Sync() override {
    owner_->Record("sync " + path_);
    if (owner_->Check(FaultOp::kSync, path_).fail) return EIO;
    return base_->Sync();
  }

  void StartWriteback() override { base_->StartWriteback(); }
  int64_t Size() override { return base_->Size(); }

 private:
  std::unique_ptr<File> base_;
  std::string path_;
  FaultPlatform* owner_;
  uint64_t allocated_ = 0;
};

bool Matches(const Fault& f, FaultOp op, std::string_view path) {
  if (f.op != op) return false;
  if (f.exact) return path == f.path_part;
  return f.path_part.empty() || path.find(f.path_part) != std::string_view::npos;
}

}  // namespace

FaultPlatform::FaultPlatform(Platform* base) : base_(base) {}
FaultPlatform::~FaultPlatform() = default;

void FaultPlatform::SetDriveFree(char drive_letter, uint64_t bytes) {
  free_[static_cast<char>(std::toupper(static_cast<unsigned char>(drive_letter)))] = bytes;
}

void FaultPlatform::Arm(Fault fault) { faults_.push_back(std::move(fault)); }
void FaultPlatform::DisarmAll() { faults_.clear(); }

int FaultPlatform::count(FaultOp op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

FaultPlatform::Decision FaultPlatform::Check(FaultOp op, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[op];
  injected_ = false;
  for (Fault& f : faults_) {
    if (!Matches(f, op, path)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    ++fired_;
    injected_ = true;
    Decision d{!f.short_transfer, f.short_transfer};
    if (!f.persistent) f.op = static_cast<FaultOp>(-1);  // spent
    return d;
  }
  return {};
}

std::optional<uint64_t>* FaultPlatform::FreeFor(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return nullptr;
  auto it = free_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
  return it == free_.end() ? nullptr : &it->second;
}

std::unique_ptr<File> FaultPlatform::Open(std::string_view path, OpenMode mode) {
  std::string p(path);
  bool create = mode == OpenMode::kCreate;
  Record(std::string(create ? "create " : "open ") + p);
  if (Check(create ? FaultOp::kCreate : FaultOp::kOpen, p).fail) return nullptr;
  std::unique_ptr<File> f = base_->Open(path, mode);
  if (!f) return nullptr;
  return std::make_unique<FaultFile>(std::move(f), p, this);
}

int FaultPlatform::Remove(std::string_view path) {
  Record("remove " + std::string(path));
  if (Check(FaultOp::kRemove, path).fail) return EIO;
  return base_->Remove(path);
}

int FaultPlatform::Rename(std::string_view from, std::string_view to) {
  Record("rename " + std::string(from) + " " + std::string(to));
  if (Check(FaultOp::kRename, from).fail) return EIO;
  return base_->Rename(from, to);
}

int FaultPlatform::RemoveFilesIn(std::string_view dir) {
  Record("erase " + std::string(dir));
  return base_->RemoveFilesIn(dir);
}

int FaultPlatform::SyncPath(std::string_view path) {
  Record("sync " + std::string(path));
  if (Check(FaultOp::kSync, path).fail) return EIO;
  return base_->SyncPath(path);
}

uint64_t FaultPlatform::DriveFreeBytes(int drive_number) {
  char letter = static_cast<char>('A' + drive_number - 1);
  auto it = free_.find(letter);
  if (it != free_.end() && it->second.has_value()) return *it->second;
  return base_->DriveFreeBytes(drive_number);
}

int FaultPlatform::CreateSemaphore(bool event, bool initial_state) {
  ++semaphores_;
  if (fail_semaphore_at_ == semaphores_) return 8;  // not enough memory
  return base_->CreateSemaphore(event, initial_state);
}

uint8_t FaultPlatform::PopupKey(std::string_view text) {
  popup_text_ = std::string(text);
  return popup_key_;
}

void FaultPlatform::WriteOut(std::string_view text) {
  out_.append(text);
  if (echo_) std::fwrite(text.data(), 1, text.size(), stdout);
}

void FaultPlatform::FlushOut() {
  if (echo_) std::fflush(stdout);
}

}  // namespace bv::testing
