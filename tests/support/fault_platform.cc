#include "tests/support/fault_platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace bv::testing {

class FaultFile final : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> base, std::string path, FaultPlatform* owner)
      : FileWrapper(std::move(base)), path_(std::move(path)), owner_(owner) {}
  ~FaultFile() override { owner_->Log({FileEvent::kClose, path_}); }

  HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    HostResult<int64_t> r = FaultedRead(off, buf, n);
    owner_->Log({FileEvent::kRead, path_, OpenMode::kRead, off, n, r.value});
    return r;
  }

  HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) override {
    HostResult<int64_t> r = FaultedWrite(off, buf, n);
    owner_->Log({FileEvent::kWrite, path_, OpenMode::kRead, off, n, r.value});
    return r;
  }

  // The loop's transfers of the same bytes: for each chunk of the copy (the
  // chunk the copier names), one read of the source and one write of this
  // file, faulted and recorded as those are. A failed read stops the copy
  // before the chunk, a short one after half of it (the copy then stops at
  // its read); a failed write stops it before the chunk, a short one after
  // half. What the copy moves is charged to a faked drive as a write's
  // bytes are. Each chunk passes down to the source's layers with this file
  // as the owner's copy target: the source's FaultFile (CopyInto) meets the
  // read's fault and the faults of this file's write, in the loop's order;
  // one of another platform refuses.
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t chunk) override {
    if (!owner_->kernel_copies() || owner_->copy_refused()) return std::nullopt;
    if (chunk == 0) chunk = n;
    CopyEnd total;
    do {
      const uint64_t at = total.copied;
      const size_t step = static_cast<size_t>(std::min<uint64_t>(chunk, n - at));
      const std::optional<CopyEnd> end = CopyChunk(src, src_off + at, dst_off + at, step);
      if (!end) {
        if (at == 0) return end;
        total.stop = CopyEnd::kSourceEnded;  // refused halfway: the loop moves the rest
        return total;
      }
      total.copied += end->copied;
      if (end->stop != CopyEnd::kDone) {
        total.stop = end->stop;
        total.status = end->status;
        return total;
      }
    } while (total.copied < n);
    return total;
  }

  // The read of one chunk copied into the owner's copy target, faulted and
  // recorded here; the target's write faults are its own.
  std::optional<CopyEnd> CopyInto(CopyDestination& dst, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    FaultFile* into = owner_->copy_target();
    if (into == nullptr) return std::nullopt;  // not a copy between this platform's files
    const std::optional<CopyEnd> end = FaultedCopy(*into, dst, src_off, dst_off, n);
    if (!end) return end;
    const auto moved = static_cast<int64_t>(end->copied);
    const int64_t got =
        end->stop == CopyEnd::kReadFailed ? (moved > 0 ? moved : -1) : static_cast<int64_t>(n);
    owner_->Log({FileEvent::kRead, path_, OpenMode::kRead, src_off, n, got, {}, true});
    return end;
  }

  HostStatus Allocate(uint64_t len) override {
    HostStatus status = FaultedAllocate(len);
    owner_->Log({FileEvent::kAllocate, path_, OpenMode::kRead, len, 0, status.error()});
    return status;
  }

  HostStatus Sync() override {
    HostStatus status =
        owner_->Check(FaultOp::kSync, path_).fail ? HostStatus::Untold(EIO) : target()->Sync();
    owner_->Log({FileEvent::kSync, path_, OpenMode::kRead, 0, 0, status.error()});
    return status;
  }

 private:
  // A short transfer moves half and is told no failure, as a host's short
  // transfer tells none.
  HostResult<int64_t> FaultedRead(uint64_t off, void* buf, size_t n) {
    FaultPlatform::Decision d = owner_->Check(FaultOp::kRead, path_);
    if (d.fail) return {-1, HostStatus::Untold(EIO)};
    if (d.short_transfer && n > 0) return {target()->ReadAt(off, buf, n / 2).value, {}};
    return target()->ReadAt(off, buf, n);
  }

  HostResult<int64_t> FaultedWrite(uint64_t off, const void* buf, size_t n) {
    FaultPlatform::Decision d = owner_->Check(FaultOp::kWrite, path_);
    if (d.fail) return {-1, HostStatus::Untold(EIO)};
    HostResult<int64_t> wrote = target()->WriteAt(off, buf, d.short_transfer && n > 0 ? n / 2 : n);
    if (wrote.value > 0)
      owner_->Charge(path_, off + static_cast<uint64_t>(wrote.value), /*must_fit=*/false);
    if (d.short_transfer) wrote.status = {};
    return wrote;
  }

  // One chunk of a copy into this file, handed down to the source with
  // this file as the copy target: its write is recorded after the source
  // has recorded the read, and what the host moved is charged.
  std::optional<CopyEnd> CopyChunk(File& src, uint64_t src_off, uint64_t dst_off, size_t n) {
    owner_->set_copy_target(this);
    const std::optional<CopyEnd> end = FileWrapper::CopyFrom(src, src_off, dst_off, n, n);
    owner_->set_copy_target(nullptr);
    if (!end) return end;
    if (end->copied > 0) owner_->Charge(path_, dst_off + end->copied, /*must_fit=*/false);
    if (end->stop == CopyEnd::kReadFailed) return end;
    const auto moved = static_cast<int64_t>(end->copied);
    const bool failed = end->stop == CopyEnd::kWriteFailed && moved == 0;
    owner_->Log(
        {FileEvent::kWrite, path_, OpenMode::kRead, dst_off, n, failed ? -1 : moved, {}, true});
    return end;
  }

  // The source's half of a chunk: the read's fault is this file's, the
  // write's the target's, asked in the loop's order (the read, then the
  // write); without a fault to fire, the host copies first and both count
  // after, so that a copy the host refuses counts no transfer.
  std::optional<CopyEnd> FaultedCopy(FaultFile& into, CopyDestination& dst, uint64_t src_off,
                                     uint64_t dst_off, size_t n) {
    if (!WouldFire(FaultOp::kRead) && !into.WouldFire(FaultOp::kWrite)) {
      std::optional<CopyEnd> end = FileWrapper::CopyInto(dst, src_off, dst_off, n);
      if (!end) {
        owner_->NoteCopyRefused();
        return end;
      }
      Check(FaultOp::kRead);
      into.Check(FaultOp::kWrite);
      return end;
    }
    FaultPlatform::Decision read = Check(FaultOp::kRead);
    if (read.fail) return CopyEnd{0, CopyEnd::kReadFailed, HostStatus::Untold(EIO)};
    if (read.short_transfer) return Partly(dst, src_off, dst_off, n / 2, CopyEnd::kReadFailed);
    FaultPlatform::Decision write = into.Check(FaultOp::kWrite);
    if (write.fail) return CopyEnd{0, CopyEnd::kWriteFailed, HostStatus::Untold(EIO)};
    if (write.short_transfer) return Partly(dst, src_off, dst_off, n / 2, CopyEnd::kWriteFailed);
    return FileWrapper::CopyInto(dst, src_off, dst_off, n);
  }

  // The host's copy of the first n bytes, then the stop.
  std::optional<CopyEnd> Partly(CopyDestination& dst, uint64_t src_off, uint64_t dst_off, size_t n,
                                CopyEnd::Stop stop) {
    std::optional<CopyEnd> end = FileWrapper::CopyInto(dst, src_off, dst_off, n);
    if (!end) return CopyEnd{0, stop, HostStatus::Untold(EIO)};
    end->stop = stop;
    end->status = HostStatus::Untold(EIO);
    return end;
  }

  // This file's faults of one kind: whether one would fire now, and the
  // operation counted.
  bool WouldFire(FaultOp op) const { return owner_->WouldFire(op, path_); }
  FaultPlatform::Decision Check(FaultOp op) { return owner_->Check(op, path_); }

  HostStatus FaultedAllocate(uint64_t len) {
    if (owner_->Check(FaultOp::kAllocate, path_).fail) return HostStatus::Untold(ENOSPC);
    // The faked drive is full: no failure of the host's.
    if (!owner_->Charge(path_, len, /*must_fit=*/true)) return HostStatus::Untold(ENOSPC);
    return target()->Allocate(len);
  }

  std::string path_;
  FaultPlatform* owner_;
};

namespace {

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
  space->device =
      FAKE_DEVICE | static_cast<uint64_t>(std::toupper(static_cast<unsigned char>(path[0])));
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

void FaultPlatform::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

std::vector<std::string> FaultPlatform::calls() const {
  std::vector<std::string> out;
  for (const FileEvent& e : events_) {
    switch (e.kind) {
      case FileEvent::kOpen:
        out.push_back("open " + e.path);
        break;
      case FileEvent::kCreate:
        out.push_back("create " + e.path);
        break;
      case FileEvent::kAllocate:
        out.push_back("allocate " + e.path + " " + std::to_string(e.offset));
        break;
      case FileEvent::kSync:
        out.push_back("sync " + e.path);
        break;
      case FileEvent::kSyncFilesystems:
        out.push_back("syncfs " + e.path);
        break;
      case FileEvent::kRemove:
        out.push_back("remove " + e.path);
        break;
      case FileEvent::kErase:
        out.push_back("erase " + e.path);
        break;
      case FileEvent::kRename:
        out.push_back("rename " + e.path + " " + e.to);
        break;
      case FileEvent::kExchange:
        out.push_back("exchange " + e.path + " " + e.to);
        break;
      case FileEvent::kRead:
      case FileEvent::kWrite:
      case FileEvent::kClose:
        break;
    }
  }
  return out;
}

std::vector<std::string> FaultPlatform::CallsStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (std::string& call : calls())
    if (std::string_view(call).starts_with(prefix)) out.push_back(std::move(call));
  return out;
}

int FaultPlatform::CallIndex(std::string_view call) const {
  const std::vector<std::string> all = calls();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == call) return static_cast<int>(i);
  return -1;
}

std::vector<FaultPlatform::WriteRecord> FaultPlatform::writes() const {
  std::vector<WriteRecord> out;
  for (const FileEvent& e : events_)
    if (e.kind == FileEvent::kWrite) out.push_back({e.path, e.offset, e.asked});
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
  // Memory and semaphores are no operations on a path.
  const bool on_path = op != FaultOp::kMemory && op != FaultOp::kSemaphore;
  if (op != FaultOp::kOpen && op != FaultOp::kRead && on_path) {
    if (cut_ && changes_ >= *cut_) return {true, false};
    ++changes_;
  }
  for (Fault& f : faults_) {
    if (!Matches(f, op, path)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    ++fired_;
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

HostResult<std::unique_ptr<File>> FaultPlatform::Open(std::string_view path, OpenMode mode) {
  std::string p(path);
  const bool create = mode == OpenMode::kCreate;
  if (create && before_create_) before_create_(path);
  HostResult<std::unique_ptr<File>> f{nullptr, HostStatus::Untold(EIO)};
  if (!Check(create ? FaultOp::kCreate : FaultOp::kOpen, p).fail) {
    std::optional<DirEntry> was;
    if (create && FreeFor(p) && FreeFor(p)->has_value()) was = EntryOf(p);
    f = target()->Open(path, mode);
    if (f.value && was) GiveBack(DirPart(p), *was);
  }
  Log({create ? FileEvent::kCreate : FileEvent::kOpen, p, mode, 0, 0, f.value ? 1 : 0});
  if (!f.value) return f;
  return {std::make_unique<FaultFile>(std::move(f.value), std::move(p), this), {}};
}

HostStatus FaultPlatform::Remove(std::string_view path) {
  HostStatus status =
      Check(FaultOp::kRemove, path).fail ? HostStatus::Untold(EIO) : RemoveOnHost(path);
  Log({FileEvent::kRemove, std::string(path), OpenMode::kRead, 0, 0, status.error()});
  return status;
}

HostStatus FaultPlatform::RemoveOnHost(std::string_view path) {
  std::optional<DirEntry> was;
  if (FreeFor(path) && FreeFor(path)->has_value()) was = EntryOf(path);
  HostStatus status = target()->Remove(path);
  if (status.ok() && was) GiveBack(DirPart(path), *was);
  return status;
}

HostStatus FaultPlatform::Rename(std::string_view from, std::string_view to) {
  HostStatus status =
      Check(FaultOp::kRename, from).fail ? HostStatus::Untold(EIO) : RenameOnHost(from, to);
  Log({FileEvent::kRename, std::string(from), OpenMode::kRead, 0, 0, status.error(),
       std::string(to)});
  return status;
}

HostStatus FaultPlatform::Exchange(std::string_view a, std::string_view b) {
  HostStatus status = HostStatus::Untold(Check(FaultOp::kExchange, a).fail ? EIO : exchange_error_);
  if (status.ok()) {
    const bool faked = FreeFor(a) && FreeFor(a)->has_value();
    std::optional<DirEntry> entry_a, entry_b;
    if (faked) {
      entry_a = EntryOf(a);
      entry_b = EntryOf(b);
    }
    status = target()->Exchange(a, b);
    // Each file keeps what it holds under the other's name.
    if (status.ok() && entry_a && entry_b) {
      const uint64_t held_a = Held(DirPart(a), *entry_a), held_b = Held(DirPart(b), *entry_b);
      charged_[Lower(WithSlash(DirPart(a)) + entry_a->name)] = held_b;
      charged_[Lower(WithSlash(DirPart(b)) + entry_b->name)] = held_a;
    }
  }
  Log({FileEvent::kExchange, std::string(a), OpenMode::kRead, 0, 0, status.error(),
       std::string(b)});
  return status;
}

HostStatus FaultPlatform::RenameOnHost(std::string_view from, std::string_view to) {
  const bool faked = FreeFor(to) && FreeFor(to)->has_value();
  std::optional<DirEntry> moved, replaced;
  if (faked) {
    moved = EntryOf(from);
    replaced = EntryOf(to);
  }
  HostStatus status = target()->Rename(from, to);
  if (status.ok() && moved) {
    // The file keeps what it holds under its new name; the one it replaced
    // gives its space back.
    if (replaced) GiveBack(DirPart(to), *replaced);
    const uint64_t held = Held(DirPart(from), *moved);
    charged_.erase(Lower(WithSlash(DirPart(from)) + moved->name));
    charged_[Lower(to)] = held;
  }
  return status;
}

HostStatus FaultPlatform::RemoveFilesIn(std::string_view dir) {
  std::optional<std::vector<DirEntry>> was;
  if (FreeFor(dir) && FreeFor(dir)->has_value()) was = target()->ListDirectory(dir);
  HostStatus status = target()->RemoveFilesIn(dir);
  if (was) {
    const std::string d(dir);
    for (const DirEntry& e : *was)
      if (!e.directory && !target()->Exists(WithSlash(d) + e.name)) GiveBack(d, e);
  }
  Log({FileEvent::kErase, std::string(dir), OpenMode::kRead, 0, 0, status.error()});
  return status;
}

HostStatus FaultPlatform::SyncPath(std::string_view path) {
  HostStatus status =
      Check(FaultOp::kSync, path).fail ? HostStatus::Untold(EIO) : target()->SyncPath(path);
  Log({FileEvent::kSync, std::string(path), OpenMode::kRead, 0, 0, status.error()});
  return status;
}

std::unique_ptr<uint8_t[]> FaultPlatform::AllocateZeroed(size_t n) {
  if (Check(FaultOp::kMemory, "").fail) return nullptr;
  return target()->AllocateZeroed(n);
}

void FaultPlatform::SyncFilesystemsOf(const std::vector<std::string>& dirs) {
  std::string spaced;
  for (const std::string& d : dirs) spaced += (spaced.empty() ? "" : " ") + d;
  target()->SyncFilesystemsOf(dirs);
  Log({FileEvent::kSyncFilesystems, spaced, OpenMode::kRead, 0, 0, 0});
}

uint32_t FaultPlatform::ProcessId() { return pid_ ? *pid_ : target()->ProcessId(); }

std::unique_ptr<SharedSegment> FaultPlatform::OpenSegment(std::string_view name, int* status) {
  segments_opened_.emplace_back(name);
  if (before_open_segment_) before_open_segment_(name);
  return target()->OpenSegment(name, status);
}

int FaultPlatform::CreateSemaphore(bool event, bool initial_state) {
  semaphores_.emplace_back(event, initial_state);
  if (Check(FaultOp::kSemaphore, "").fail) return 8;  // not enough memory
  return target()->CreateSemaphore(event, initial_state);
}

uint8_t FaultPlatform::PopupKey(std::string_view text) {
  popups_.emplace_back(text);
  if (keys_.empty()) return 0x01;
  return keys_[std::min(popups_.size(), keys_.size()) - 1];
}

bool FaultPlatform::SetSignalHandler(HostSignal sig, void (*handler)(int)) {
  if (refused_.count(sig) != 0) return false;
  signal_handlers_.push_back(sig);
  return !install_handlers_ || target()->SetSignalHandler(sig, handler);
}

std::optional<std::string> FaultPlatform::GetEnv(std::string_view name) {
  if (watch_causes_ && !error_terminal_ && name == "BVDB_PROGRESS") return "0";
  return target()->GetEnv(name);
}

void FaultPlatform::WriteOut(std::string_view text) {
  out_.append(text);
  if (echo_) std::fwrite(text.data(), 1, text.size(), stdout);
}

void FaultPlatform::FlushOut() {
  if (echo_) std::fflush(stdout);
}

}  // namespace bv::testing
