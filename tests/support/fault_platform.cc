#include "tests/support/fault_platform.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>

namespace bv::testing {
namespace {

class FaultFile final : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> base, std::string path, FaultPlatform* owner)
      : FileWrapper(std::move(base)), path_(std::move(path)), owner_(owner) {}

  int64_t ReadAt(uint64_t off, void* buf, size_t n) override {
    FaultPlatform::Decision d = owner_->Check(FaultOp::kRead, path_);
    if (d.fail) return -1;
    if (d.short_transfer && n > 0) return target()->ReadAt(off, buf, n / 2);
    return target()->ReadAt(off, buf, n);
  }

  int64_t WriteAt(uint64_t off, const void* buf, size_t n) override {
    owner_->RecordWrite(path_, off, n);
    FaultPlatform::Decision d = owner_->Check(FaultOp::kWrite, path_);
    if (d.fail) return -1;
    const int64_t wrote = target()->WriteAt(off, buf, d.short_transfer && n > 0 ? n / 2 : n);
    if (wrote > 0) owner_->Charge(path_, off + static_cast<uint64_t>(wrote), /*must_fit=*/false);
    return wrote;
  }

  // One read of the source and one write of this file, faulted as those
  // are: a failed read copies nothing, a short one half (the copy then
  // stops at its read); a failed write copies nothing, a short one half.
  // What the copy moves is charged to a faked drive as a write's bytes are.
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    FaultFile* from = FileWrapper::LayerOf<FaultFile>(src);
    if (from == nullptr || from->owner_ != owner_ || !owner_->kernel_copies() ||
        owner_->copy_refused())
      return std::nullopt;
    const std::string& src_path = from->path_;
    if (!owner_->WouldFire(FaultOp::kRead, src_path) &&
        !owner_->WouldFire(FaultOp::kWrite, path_)) {
      // Counted only when the host copies: a refused copy is no transfer.
      std::optional<CopyEnd> end = Copy(src, src_off, dst_off, n);
      if (!end) {
        owner_->NoteCopyRefused();
        return end;
      }
      owner_->Check(FaultOp::kRead, src_path);
      owner_->RecordWrite(path_, dst_off, n);
      owner_->Check(FaultOp::kWrite, path_);
      return end;
    }
    FaultPlatform::Decision read = owner_->Check(FaultOp::kRead, src_path);
    if (read.fail) return CopyEnd{0, CopyEnd::kReadFailed};
    if (read.short_transfer) return Partly(src, src_off, dst_off, n / 2, CopyEnd::kReadFailed);
    owner_->RecordWrite(path_, dst_off, n);
    FaultPlatform::Decision write = owner_->Check(FaultOp::kWrite, path_);
    if (write.fail) return CopyEnd{0, CopyEnd::kWriteFailed};
    if (write.short_transfer) return Partly(src, src_off, dst_off, n / 2, CopyEnd::kWriteFailed);
    return Copy(src, src_off, dst_off, n);
  }

  int Allocate(uint64_t len) override {
    owner_->Record("allocate " + path_ + " " + std::to_string(len));
    if (owner_->Check(FaultOp::kAllocate, path_).fail) return ENOSPC;
    if (!owner_->Charge(path_, len, /*must_fit=*/true)) {
      owner_->MarkInjected();  // the faked drive is full: no failure of the host's
      return ENOSPC;
    }
    return target()->Allocate(len);
  }

  int Sync() override {
    owner_->Record("sync " + path_);
    if (owner_->Check(FaultOp::kSync, path_).fail) return EIO;
    return target()->Sync();
  }

 private:
  // The host's copy, its bytes charged.
  std::optional<CopyEnd> Copy(File& src, uint64_t src_off, uint64_t dst_off, size_t n) {
    std::optional<CopyEnd> end = FileWrapper::CopyFrom(src, src_off, dst_off, n);
    if (end && end->copied > 0) owner_->Charge(path_, dst_off + end->copied, /*must_fit=*/false);
    return end;
  }

  // The first n bytes copied, then the stop.
  std::optional<CopyEnd> Partly(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                CopyEnd::Stop stop) {
    std::optional<CopyEnd> end = Copy(src, src_off, dst_off, n);
    if (!end) return CopyEnd{0, stop};
    end->stop = stop;
    return end;
  }

  std::string path_;
  FaultPlatform* owner_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string WithSlash(std::string_view dir) {
  std::string d(dir);
  if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
  return d;
}

std::string DirPart(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

uint64_t RoundUp(uint64_t n, uint64_t unit) { return unit <= 1 ? n : (n + unit - 1) / unit * unit; }

bool Matches(const Fault& f, FaultOp op, std::string_view path) {
  if (f.op != op) return false;
  if (f.exact) return path == f.path_part;
  return f.path_part.empty() || path.find(f.path_part) != std::string_view::npos;
}

}  // namespace

FaultPlatform::FaultPlatform(Platform* base) : PlatformWrapper(base) {}
FaultPlatform::~FaultPlatform() = default;

void FaultPlatform::SetDriveFree(char drive_letter, uint64_t bytes, uint64_t unit) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive_letter)));
  free_[letter] = bytes;
  unit_[letter] = unit == 0 ? 1 : unit;
}

uint64_t FaultPlatform::UnitFor(std::string_view path) const {
  auto it = unit_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
  return it == unit_.end() ? 1 : it->second;
}

bool FaultPlatform::Charge(std::string_view path, uint64_t extent, bool must_fit) {
  std::optional<uint64_t>* free = FreeFor(path);
  if (!free || !free->has_value()) return true;
  uint64_t& charged = charged_[Lower(path)];
  const uint64_t want = RoundUp(extent, UnitFor(path));
  const uint64_t grow = want > charged ? want - charged : 0;
  if (grow > **free && must_fit) return false;
  **free -= std::min(grow, **free);
  charged += grow;
  return true;
}

// What a file on a faked drive holds: what it was charged, or for a file
// that was there before, what the host gives it.
uint64_t FaultPlatform::Held(const std::string& dir, const DirEntry& e) const {
  auto it = charged_.find(Lower(WithSlash(dir) + e.name));
  return it == charged_.end() ? e.allocated : it->second;
}

void FaultPlatform::GiveBack(const std::string& dir, const DirEntry& e) {
  std::optional<uint64_t>* free = FreeFor(dir);
  if (!free || !free->has_value()) return;
  **free += Held(dir, e);
  charged_.erase(Lower(WithSlash(dir) + e.name));
}

// The entry an existing file has in its directory, found as the host finds names.
std::optional<DirEntry> FaultPlatform::EntryOf(std::string_view path) {
  const std::string dir = DirPart(path);
  const std::string name = Lower(path.substr(dir.size()));
  std::optional<std::vector<DirEntry>> entries = target()->ListDirectory(dir.empty() ? "." : dir);
  if (!entries) return std::nullopt;
  std::optional<DirEntry> found;
  for (const DirEntry& e : *entries) {
    if (e.name == path.substr(dir.size())) return e;
    if (!found && Lower(e.name) == name) found = e;
  }
  return found;
}

std::optional<DiskSpace> FaultPlatform::SpaceOf(std::string_view path) {
  std::optional<DiskSpace> space = target()->SpaceOf(path);
  std::optional<uint64_t>* free = FreeFor(path);
  if (!space || !free || !free->has_value()) return space;
  // A filesystem of its own, counted in its units.
  space->device = FAKE_DEVICE | static_cast<uint64_t>(std::toupper(static_cast<unsigned char>(path[0])));
  space->unit = UnitFor(path);
  space->available = space->free = **free;
  space->privileged = false;
  return space;
}

std::optional<std::vector<DirEntry>> FaultPlatform::ListDirectory(std::string_view dir) {
  std::optional<std::vector<DirEntry>> entries = target()->ListDirectory(dir);
  std::optional<uint64_t>* free = FreeFor(dir);
  if (!entries || !free || !free->has_value()) return entries;
  for (DirEntry& e : *entries) e.allocated = Held(std::string(dir), e);
  return entries;
}

void FaultPlatform::Arm(Fault fault) { faults_.push_back(std::move(fault)); }
void FaultPlatform::DisarmAll() { faults_.clear(); }

int FaultPlatform::count(FaultOp op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FaultPlatform::CallsStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& call : calls_)
    if (std::string_view(call).starts_with(prefix)) out.push_back(call);
  return out;
}

bool FaultPlatform::WouldFire(FaultOp op, std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Fault& f : faults_) {
    if (Matches(f, op, path) && f.skip == 0) return true;
  }
  return false;
}

FaultPlatform::Decision FaultPlatform::Check(FaultOp op, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[op];
  // Memory is no operation on a path: the host's record of those stands.
  const bool on_path = op != FaultOp::kMemory;
  if (on_path) injected_ = false;
  for (Fault& f : faults_) {
    if (!Matches(f, op, path)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    ++fired_;
    if (on_path) injected_ = true;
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
  std::optional<DirEntry> was;
  if (create && FreeFor(p) && FreeFor(p)->has_value()) was = EntryOf(p);
  std::unique_ptr<File> f = target()->Open(path, mode);
  if (!f) return nullptr;
  if (was) GiveBack(DirPart(p), *was);
  return std::make_unique<FaultFile>(std::move(f), p, this);
}

int FaultPlatform::Remove(std::string_view path) {
  Record("remove " + std::string(path));
  if (Check(FaultOp::kRemove, path).fail) return EIO;
  std::optional<DirEntry> was;
  if (FreeFor(path) && FreeFor(path)->has_value()) was = EntryOf(path);
  const int rc = target()->Remove(path);
  if (rc == 0 && was) GiveBack(DirPart(path), *was);
  return rc;
}

int FaultPlatform::Rename(std::string_view from, std::string_view to) {
  Record("rename " + std::string(from) + " " + std::string(to));
  if (Check(FaultOp::kRename, from).fail) return EIO;
  const bool faked = FreeFor(to) && FreeFor(to)->has_value();
  std::optional<DirEntry> moved, replaced;
  if (faked) {
    moved = EntryOf(from);
    replaced = EntryOf(to);
  }
  const int rc = target()->Rename(from, to);
  if (rc == 0 && moved) {
    // The file keeps what it holds under its new name; the one it replaced
    // gives its space back.
    if (replaced) GiveBack(DirPart(to), *replaced);
    const uint64_t held = Held(DirPart(from), *moved);
    charged_.erase(Lower(WithSlash(DirPart(from)) + moved->name));
    charged_[Lower(to)] = held;
  }
  return rc;
}

int FaultPlatform::RemoveFilesIn(std::string_view dir) {
  Record("erase " + std::string(dir));
  std::optional<std::vector<DirEntry>> was;
  if (FreeFor(dir) && FreeFor(dir)->has_value()) was = target()->ListDirectory(dir);
  const int rc = target()->RemoveFilesIn(dir);
  if (was) {
    const std::string d(dir);
    for (const DirEntry& e : *was)
      if (!e.directory && !target()->Exists(WithSlash(d) + e.name)) GiveBack(d, e);
  }
  return rc;
}

int FaultPlatform::SyncPath(std::string_view path) {
  Record("sync " + std::string(path));
  if (Check(FaultOp::kSync, path).fail) return EIO;
  return target()->SyncPath(path);
}

std::unique_ptr<uint8_t[]> FaultPlatform::AllocateZeroed(size_t n) {
  if (Check(FaultOp::kMemory, "").fail) return nullptr;
  return target()->AllocateZeroed(n);
}

uint64_t FaultPlatform::DriveFreeBytes(int drive_number) {
  char letter = static_cast<char>('A' + drive_number - 1);
  auto it = free_.find(letter);
  if (it != free_.end() && it->second.has_value()) return *it->second;
  return target()->DriveFreeBytes(drive_number);
}

int FaultPlatform::CreateSemaphore(bool event, bool initial_state) {
  if (Check(FaultOp::kSemaphore, "").fail) return 8;  // not enough memory
  return target()->CreateSemaphore(event, initial_state);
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
