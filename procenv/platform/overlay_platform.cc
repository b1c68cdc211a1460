#include "procenv/platform/overlay_platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "procenv/platform/dos_path.h"
#include "procenv/platform/overlay_space.h"
#include "procenv/platform/range_set.h"

namespace bv {
namespace {

// Allocation units held by a file.
using Units = RangeSet;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Inode numbers of the overlay's files, apart from any the host gives.
constexpr uint64_t OVERLAY_INODE = uint64_t{1} << 63;

std::string DirQuery(const std::string& dir_part) { return dir_part.empty() ? "." : dir_part; }

// The host's error for a path whose directory does not exist: its own
// refusal of a read there, which makes nothing (a directory it holds as
// absent fails as it failed at the hold); else, below a file, the path
// leads through something that is not a directory, or a directory on the
// way is missing.
int NoDirectoryError(Platform& host, std::string_view path, std::string dir) {
  if (const HostResult<std::unique_ptr<File>> read = host.Open(path, OpenMode::kRead);
      !read.value) {
    const std::optional<HostFailure>& failure = read.status.failure();
    if (failure && (failure->error == ENOENT || failure->error == ENOTDIR)) return failure->error;
  }
  while (!dir.empty()) {
    if (host.Identify(dir)) return host.ListDirectory(dir) ? ENOENT : ENOTDIR;
    dir.pop_back();  // the separator, then the last component
    const size_t slash = dir.find_last_of("\\/");
    if (slash == std::string::npos) break;
    dir.resize(slash + 1);
  }
  return ENOENT;
}

// The host's error for a write to a place it does not let this process
// write: a read-only filesystem, or no permission.
int Unwritable(Platform& host, const std::string& path) {
  const std::optional<DiskSpace> space = host.SpaceOf(path);
  return space && space->read_only ? EROFS : EACCES;
}

}  // namespace

struct OverlayPlatform::Dir {
  std::string dos;  // the prefix the run first named it by
  FileIdentity id;
  std::vector<DirEntry> real;  // the host's entries when the run first changed it
  std::vector<bool> gone;      // per host entry: no longer in the view
  std::map<std::string, std::shared_ptr<Node>> made;
  Fs* fs = nullptr;  // the filesystem that holds it, once asked
  // Its own blocks, given back when the run emptied it on a filesystem
  // whose emptied directories shrink; taken again once it holds more names
  // than fit in its inode.
  uint64_t shrunk = 0;
};

// A file of the overlay: its space and bytes, its name and its times.
struct OverlayPlatform::Node : overlay::FileSpace {
  Dir* dir = nullptr;
  std::string name;
  uint64_t inode = 0;
  uint64_t last_length = 0;  // the length it had when the run removed it
  bool linked = true;
  int handles = 0;
  // Whose file it is, as its filesystem counts files: one the overlay made
  // (counted among files_made), a host file of one name it stands for
  // (which goes back with it), or one whose host file has other names.
  enum class Count { kMade, kHost, kNone } count = Count::kNone;
  int64_t mtime = NowNanos();  // changed by every write, as the host's would be
  // A host file that an exchange moved into the overlay: what its removal
  // is to tell, and the directory it was in.
  std::optional<Removal> host_file;
  Dir* host_dir = nullptr;

  void Touch() { mtime = NowNanos(); }
};

// An open file of the overlay.
class OverlayPlatform::NodeFile final : public File {
 public:
  NodeFile(OverlayPlatform* owner, std::shared_ptr<Node> node, bool writable)
      : owner_(owner), node_(std::move(node)), writable_(writable) {
    ++node_->handles;
  }
  ~NodeFile() override {
    if (--node_->handles == 0 && !node_->linked) owner_->ReleaseNode(*node_);
  }

  HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    bool inexact = false;
    const uint64_t len = node_->Read(off, buf, n, &inexact);
    if (inexact) owner_->NoteInexact();
    return {static_cast<int64_t>(len), {}};
  }

  HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) override {
    if (!writable_) return {-1, owner_->Told(Path(), EBADF)};
    // The host writes up to the file size limit and refuses the rest.
    const uint64_t fits = owner_->FitsUnderLimit(off, n);
    if (fits == 0 && n > 0) return {-1, owner_->ToldBeyondLimit(Path())};
    const int64_t put = node_->Put(off, static_cast<const uint8_t*>(buf), fits);
    if (put > 0) node_->Touch();
    // Short where the space ran out, as the host's write would end.
    if (put == static_cast<int64_t>(fits) && fits < n)
      return {put, owner_->ToldBeyondLimit(Path())};
    return {put, owner_->Told(Path(), put == static_cast<int64_t>(n) ? 0 : ENOSPC)};
  }

  HostStatus Allocate(uint64_t len) override {
    if (!writable_) return owner_->Told(Path(), EBADF);
    if (owner_->FitsUnderLimit(0, len) < len) return owner_->ToldBeyondLimit(Path());
    return owner_->Told(Path(), node_->Allocate(len));
  }

  HostStatus Sync() override { return {}; }
  void StartWriteback() override {}
  int64_t Size() override { return static_cast<int64_t>(node_->length); }
  HostStatus Unwrite(uint64_t off, uint64_t n, uint64_t length) override {
    if (!writable_) return owner_->Told(Path(), EBADF);
    node_->Unwrite(off, n, length);
    node_->Touch();
    return {};
  }

  // The length is checked and the space taken; the bytes stay where they
  // are unless this file keeps its bytes. It ends as the host's copy ends:
  // short where the source ends, at the write where the space runs out.
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t /*chunk*/) override {
    if (!writable_) return CopyEnd{0, CopyEnd::kWriteFailed, owner_->Told(Path(), EBADF)};
    const int64_t src_size = src.Size();
    if (src_size < 0) return CopyEnd{0, CopyEnd::kReadFailed, {}};
    uint64_t held = static_cast<uint64_t>(src_size) > src_off
                        ? std::min<uint64_t>(n, static_cast<uint64_t>(src_size) - src_off)
                        : 0;
    CopyEnd::Stop short_stop = held < n ? CopyEnd::kSourceEnded : CopyEnd::kDone;
    HostStatus stopped;
    // The host copies up to the file size limit and refuses the rest.
    if (const uint64_t fits = owner_->FitsUnderLimit(dst_off, held); fits < held) {
      stopped = owner_->ToldBeyondLimit(Path());
      held = fits;
      short_stop = CopyEnd::kWriteFailed;
    }
    if (held == 0) return CopyEnd{0, short_stop, stopped};
    std::vector<uint8_t> data;
    if (node_->held && dst_off + held <= overlay::HELD_BYTES) {
      data.resize(held);
      const HostResult<int64_t> got = src.ReadAt(src_off, data.data(), held);
      if (got.value < 0) return CopyEnd{0, CopyEnd::kReadFailed, got.status};
      if (static_cast<uint64_t>(got.value) < held) {
        data.resize(static_cast<size_t>(got.value));
        const int64_t put = node_->Put(dst_off, data.data(), data.size());
        if (put > 0) node_->Touch();
        return CopyEnd{put > 0 ? static_cast<uint64_t>(put) : 0, CopyEnd::kReadFailed, got.status};
      }
    }
    const int64_t put = node_->Put(dst_off, data.empty() ? nullptr : data.data(), held);
    if (put < 0) return CopyEnd{0, CopyEnd::kWriteFailed, owner_->Told(Path(), ENOSPC)};
    node_->Touch();
    if (static_cast<uint64_t>(put) < held)
      return CopyEnd{static_cast<uint64_t>(put), CopyEnd::kWriteFailed,
                     owner_->Told(Path(), ENOSPC)};
    return CopyEnd{held, short_stop, stopped};
  }

 private:
  std::string Path() const { return node_->dir->dos + node_->name; }

  OverlayPlatform* owner_;
  std::shared_ptr<Node> node_;
  bool writable_;
};

// A host file opened for update: read where it is, and copied up into the
// overlay by the first change.
class OverlayPlatform::HostView final : public FileWrapper {
 public:
  HostView(OverlayPlatform* owner, std::unique_ptr<File> file, std::string path)
      : FileWrapper(std::move(file)), owner_(owner), path_(std::move(path)) {}

  HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    return copy_ ? copy_->ReadAt(off, buf, n) : FileWrapper::ReadAt(off, buf, n);
  }
  HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) override {
    if (!Copy()) return {-1, HostStatus::Untold(EIO)};
    return copy_->WriteAt(off, buf, n);
  }
  HostStatus Allocate(uint64_t len) override {
    return Copy() ? copy_->Allocate(len) : HostStatus::Untold(EIO);
  }
  HostStatus Sync() override { return {}; }
  void StartWriteback() override {}
  int64_t Size() override { return copy_ ? copy_->Size() : FileWrapper::Size(); }
  HostStatus Unwrite(uint64_t off, uint64_t n, uint64_t length) override {
    return Copy() ? copy_->Unwrite(off, n, length) : HostStatus::Untold(EIO);
  }
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t chunk) override {
    if (!Copy()) return CopyEnd{0, CopyEnd::kWriteFailed, HostStatus::Untold(EIO)};
    return copy_->CopyFrom(src, src_off, dst_off, n, chunk);
  }
  // As a source it is the host's file until a change has copied it up;
  // from then on its bytes are the overlay's, which no host copy reaches.
  std::optional<CopyEnd> CopyInto(CopyDestination& dst, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    return copy_ ? copy_->CopyInto(dst, src_off, dst_off, n)
                 : FileWrapper::CopyInto(dst, src_off, dst_off, n);
  }

 private:
  bool Copy() {
    if (!copy_) {
      std::shared_ptr<Node> node = owner_->CopyUp(path_);
      if (node) copy_ = std::make_unique<NodeFile>(owner_, std::move(node), true);
    }
    return copy_ != nullptr;
  }

  OverlayPlatform* owner_;
  std::string path_;
  std::unique_ptr<NodeFile> copy_;
};

OverlayPlatform::OverlayPlatform(Platform* target) : PlatformWrapper(target) {}
OverlayPlatform::~OverlayPlatform() = default;

std::vector<OverlayPlatform::Made> OverlayPlatform::made() const {
  std::vector<Made> out;
  for (const std::shared_ptr<Node>& n : made_)
    out.push_back({n->dir->dos, n->name, n->linked ? n->length : n->last_length, n->linked});
  return out;
}

OverlayPlatform::Fs& OverlayPlatform::FsOf(uint64_t device, const std::string& path) {
  std::unique_ptr<Fs>& fs = fs_[device];
  if (!fs) {
    fs = std::make_unique<Fs>();
    fs->base = target()->SpaceOf(DirQuery(path)).value_or(DiskSpace{});
    fs->base.device = device;
    fs->reported = fs->base.available;
    // The run steers by the drive query; where the drive's own folder is
    // on this filesystem, that is the figure to start from.
    if (const char letter = DriveLetterOf(path); letter != 0) {
      const std::string root = std::string(1, letter) + ":\\";
      const std::optional<DiskSpace> drive = target()->SpaceOf(root);
      if (drive && drive->device == device) fs->reported = drive->available;
    }
  }
  return *fs;
}

// Space is accounted per filesystem as the space query names it, so that
// two drives on one filesystem share their free space.
OverlayPlatform::Fs& OverlayPlatform::FsOfDir(Dir& dir) {
  if (!dir.fs) {
    const std::string query = DirQuery(dir.dos);
    const std::optional<DiskSpace> space = target()->SpaceOf(query);
    dir.fs = &FsOf(space ? space->device : dir.id.device, query);
  }
  return *dir.fs;
}

void OverlayPlatform::ReleaseNode(Node& node) {
  node.Truncate();
  node.Touch();
  // Its file goes, and with it the filesystem's count of one.
  if (node.count == Node::Count::kMade && node.fs->files_made > 0) --node.fs->files_made;
  if (node.count == Node::Count::kHost) ++node.fs->files_released;
  node.count = Node::Count::kNone;
}

OverlayPlatform::Place OverlayPlatform::Locate(std::string_view path, bool touch) {
  Place place;
  const DosPathParts parts = SplitDosPath(path);
  place.dir_part = parts.dir;
  place.name = parts.name;
  if (!place.name.empty()) place.dir = DirOf(place.dir_part, touch);
  return place;
}

OverlayPlatform::Dir* OverlayPlatform::DirOf(const std::string& dos_dir, bool touch) {
  const std::string query = DirQuery(dos_dir);
  const std::optional<FileIdentity> id = target()->Identify(query);
  if (!id) return nullptr;
  const IdKey key{id->device, id->inode};
  if (auto it = dirs_.find(key); it != dirs_.end()) return it->second.get();
  if (!touch) return nullptr;
  // Nothing changes below a directory the host cannot list (or a file).
  std::optional<std::vector<DirEntry>> entries = target()->ListDirectory(query);
  if (!entries) return nullptr;
  auto dir = std::make_unique<Dir>();
  dir->dos = dos_dir;
  dir->id = *id;
  dir->real = std::move(*entries);
  dir->gone.assign(dir->real.size(), false);
  Dir* out = dir.get();
  dirs_.emplace(key, std::move(dir));
  return out;
}

// The host looks a name up exactly first, then regardless of ASCII case.
// The names of the view, the overlay's files before the host's, looked up
// as the host looks them up.
OverlayPlatform::Found OverlayPlatform::Find(Dir& dir, const std::string& name) {
  std::vector<std::string_view> names;
  std::vector<std::shared_ptr<Node>*> nodes;
  std::vector<const DirEntry*> reals;
  for (auto& [made_name, node] : dir.made) {
    names.push_back(made_name);
    nodes.push_back(&node);
  }
  for (size_t i = 0; i < dir.real.size(); ++i) {
    if (dir.gone[i]) continue;
    names.push_back(dir.real[i].name);
    reals.push_back(&dir.real[i]);
  }
  Found found;
  const size_t i = FindName(names, name);
  if (i < nodes.size()) {
    found.node = *nodes[i];
  } else if (i < names.size()) {
    found.real = reals[i - nodes.size()];
  }
  return found;
}

std::string OverlayPlatform::RealPath(const Place& place, const DirEntry& real) {
  return place.dir_part + real.name;
}

void OverlayPlatform::Unlink(Dir& dir, const DirEntry& real, bool replaced, bool emptied) {
  const size_t i = static_cast<size_t>(&real - dir.real.data());
  dir.gone[i] = true;
  removals_.push_back(
      {dir.dos, real.name, real.size, replaced, real.regular, real.links, real.link_target});
  const IdKey key{real.identity.device, real.identity.inode};
  // Emptying a file returns its space at once; removing a name, only when
  // it was the file's last.
  const bool last = emptied || ++unlinked_names_[key] >= real.links;
  if (last && emptied_.insert(key).second) {
    FsOfDir(dir).released += real.allocated;
    // Emptied in place, the file stays: the overlay's file of that name
    // stands for it.
    if (!emptied) ++FsOfDir(dir).files_released;
  }
}

void OverlayPlatform::Unlink(Dir& dir, const std::string& name) {
  auto it = dir.made.find(name);
  if (it == dir.made.end()) return;
  std::shared_ptr<Node> node = it->second;
  dir.made.erase(it);
  // A host file that an exchange moved is removed as a file of the host,
  // replaced when its first name holds another file now.
  if (node->host_file) {
    Removal removal = *node->host_file;
    removal.replaced = node->host_dir->made.count(removal.name) > 0;
    removals_.push_back(std::move(removal));
  }
  node->linked = false;
  node->last_length = node->length;
  if (node->handles == 0) ReleaseNode(*node);
}

std::shared_ptr<OverlayPlatform::Node> OverlayPlatform::NewNode(Dir& dir, const std::string& name) {
  auto node = std::make_shared<Node>();
  node->dir = &dir;
  node->name = name;
  node->fs = &FsOfDir(dir);
  node->unit = std::max<uint64_t>(node->fs->base.unit, 1);
  node->inode = OVERLAY_INODE | next_inode_++;
  dir.made[name] = node;
  Regrow(dir);
  made_.push_back(node);
  return node;
}

std::shared_ptr<OverlayPlatform::Node> OverlayPlatform::CopyUp(const std::string& path) {
  Place place = Locate(path, true);
  if (!place.dir) return nullptr;
  Found found = Find(*place.dir, place.name);
  if (found.node) return found.node;
  if (!found.real || found.real->directory) return nullptr;
  const DirEntry real = *found.real;
  std::vector<uint8_t> bytes;
  if (static_cast<uint64_t>(real.size) <= overlay::HELD_BYTES) {
    std::unique_ptr<File> file = target()->Open(RealPath(place, real), OpenMode::kRead).value;
    bytes.resize(static_cast<size_t>(real.size));
    if (!file || file->ReadAt(0, bytes.data(), bytes.size()).value != real.size) return nullptr;
  }
  // The same file under the same name: no space moves.
  place.dir->gone[static_cast<size_t>(found.real - place.dir->real.data())] = true;
  std::shared_ptr<Node> node = NewNode(*place.dir, real.name);
  node->foreign = real.allocated;
  node->mtime = target()->ModifiedTime(RealPath(place, real)).value_or(node->mtime);
  node->length = static_cast<uint64_t>(real.size);
  node->held = node->length <= overlay::HELD_BYTES;
  if (node->held) node->bytes = std::move(bytes);
  if (real.links == 1) node->count = Node::Count::kHost;
  return node;
}

// A new file of the name in dir, where its filesystem can make one more;
// none where it cannot (ENOSPC), as the host's creation fails.
std::shared_ptr<OverlayPlatform::Node> OverlayPlatform::MadeFile(Dir& dir,
                                                                 const std::string& name) {
  Fs& fs = FsOfDir(dir);
  if (!fs.CanMakeFile()) return nullptr;
  std::shared_ptr<Node> node = NewNode(dir, name);
  node->count = Node::Count::kMade;
  ++fs.files_made;
  return node;
}

HostResult<std::unique_ptr<File>> OverlayPlatform::Open(std::string_view path, OpenMode mode) {
  using Opened = HostResult<std::unique_ptr<File>>;
  const bool create = mode == OpenMode::kCreate;
  Place place = Locate(path, create);
  if (place.name.empty() && create) return {nullptr, Told(path, EISDIR)};  // never made
  if (!place.dir) {
    if (create) return {nullptr, Told(path, NoDirectoryError(*target(), path, place.dir_part))};
    Opened file = target()->Open(path, mode);
    if (!file.value || mode == OpenMode::kRead) return file;
    return {std::make_unique<HostView>(this, std::move(file.value), std::string(path)), {}};
  }
  Found found = Find(*place.dir, place.name);
  if (found.node) {
    if (create) {
      found.node->Truncate();
      found.node->Touch();
    }
    return {std::make_unique<NodeFile>(this, found.node, mode != OpenMode::kRead), {}};
  }
  if (found.real) {
    const std::string real_path = RealPath(place, *found.real);
    if (!create) {
      Opened file = target()->Open(real_path, mode);
      if (!file.value || mode == OpenMode::kRead) return file;
      return {std::make_unique<HostView>(this, std::move(file.value), real_path), {}};
    }
    if (found.real->directory) return {nullptr, Told(path, EISDIR)};
    // An ordinary file of one name is emptied in place; any other entry is
    // removed and a new file made, as the host does.
    const bool in_place = found.real->regular && found.real->links == 1;
    if (in_place && !target()->Writable(real_path))
      return {nullptr, Told(path, Unwritable(*target(), real_path))};
    // Another user's file is left as it is, as the host leaves it.
    if (in_place && found.real->owner != target()->UserId() &&
        target()->OwnerOf(DirQuery(place.dir_part)) != found.real->owner)
      return {nullptr, Told(path, EPERM, OtherUsersFileReason(found.real->owner))};
    if (!in_place && !target()->Writable(DirQuery(place.dir_part)))
      return {nullptr, Told(path, Unwritable(*target(), DirQuery(place.dir_part)))};
    if (!in_place && !found.real->removable) return {nullptr, Told(path, EPERM)};
    const std::string name = found.real->name;
    Unlink(*place.dir, *found.real, /*replaced=*/true, /*emptied=*/in_place);
    if (in_place) {
      // The same file, emptied: no new one to count.
      std::shared_ptr<Node> node = NewNode(*place.dir, name);
      node->count = Node::Count::kHost;
      return {std::make_unique<NodeFile>(this, std::move(node), true), {}};
    }
    // The name went first; a new file is made in its place.
    std::shared_ptr<Node> node = MadeFile(*place.dir, name);
    if (!node) return {nullptr, Told(path, ENOSPC)};
    return {std::make_unique<NodeFile>(this, std::move(node), true), {}};
  }
  if (!create) return {nullptr, Told(path, ENOENT)};
  if (!target()->Writable(DirQuery(place.dir_part)))
    return {nullptr, Told(path, Unwritable(*target(), DirQuery(place.dir_part)))};
  std::shared_ptr<Node> node = MadeFile(*place.dir, place.name);
  if (!node) return {nullptr, Told(path, ENOSPC)};
  return {std::make_unique<NodeFile>(this, std::move(node), true), {}};
}

bool OverlayPlatform::Exists(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->Exists(path);
  Found found = Find(*place.dir, place.name);
  return found.node || found.real;
}

HostStatus OverlayPlatform::Remove(std::string_view path) { return Told(path, RemoveHere(path)); }

int OverlayPlatform::RemoveHere(std::string_view path) {
  Place place = Locate(path, true);
  if (place.name.empty()) return target()->Identify(path) ? EISDIR : ENOENT;
  if (!place.dir) return ENOENT;
  Found found = Find(*place.dir, place.name);
  if (!found.node && !found.real) return ENOENT;
  if (found.real && found.real->directory) return EISDIR;
  if (!target()->Writable(DirQuery(place.dir_part)))
    return Unwritable(*target(), DirQuery(place.dir_part));
  if (found.real && !found.real->removable) return EPERM;
  if (found.node) {
    Unlink(*place.dir, found.node->name);
  } else {
    Unlink(*place.dir, *found.real, /*replaced=*/false, /*emptied=*/false);
  }
  return 0;
}

HostStatus OverlayPlatform::Rename(std::string_view from, std::string_view to) {
  return Told(from, RenameHere(from, to));
}

int OverlayPlatform::RenameHere(std::string_view from, std::string_view to) {
  Place src = Locate(from, true);
  Place dst = Locate(to, true);
  if (!src.dir || !dst.dir) return ENOENT;
  Found found = Find(*src.dir, src.name);
  if (!found.node && !found.real) return ENOENT;
  if (found.real && found.real->directory) return EISDIR;
  if (!target()->Writable(DirQuery(src.dir_part)))
    return Unwritable(*target(), DirQuery(src.dir_part));
  if (!target()->Writable(DirQuery(dst.dir_part)))
    return Unwritable(*target(), DirQuery(dst.dir_part));
  if (found.real && !found.real->removable) return EPERM;
  std::shared_ptr<Node> node = found.node ? found.node : CopyUp(RealPath(src, *found.real));
  if (!node) return EIO;
  Found there = Find(*dst.dir, dst.name);
  if (there.node == node) return 0;
  if (there.real && there.real->directory) return EISDIR;
  if (there.real && !there.real->removable) return EPERM;
  const std::string name = there.node ? there.node->name : there.real ? there.real->name : dst.name;
  if (there.node) Unlink(*dst.dir, there.node->name);
  if (there.real) Unlink(*dst.dir, *there.real, /*replaced=*/true, /*emptied=*/false);
  node->dir->made.erase(node->name);
  node->dir = dst.dir;
  node->name = name;
  dst.dir->made[name] = node;
  Regrow(*dst.dir);
  return 0;
}

HostStatus OverlayPlatform::Exchange(std::string_view a, std::string_view b) {
  return Told(a, ExchangeHere(a, b));
}

// Both files become files of the overlay, which then trade places: each
// keeps its bytes and the space it holds.
int OverlayPlatform::ExchangeHere(std::string_view a, std::string_view b) {
  Place pa = Locate(a, true);
  Place pb = Locate(b, true);
  if (!pa.dir || !pb.dir) return ENOENT;
  Found fa = Find(*pa.dir, pa.name);
  Found fb = Find(*pb.dir, pb.name);
  if ((!fa.node && !fa.real) || (!fb.node && !fb.real)) return ENOENT;
  if ((fa.real && fa.real->directory) || (fb.real && fb.real->directory)) return EISDIR;
  for (const std::string& dir : {pa.dir_part, pb.dir_part}) {
    if (!target()->Writable(DirQuery(dir))) return Unwritable(*target(), DirQuery(dir));
  }
  if ((fa.real && !fa.real->removable) || (fb.real && !fb.real->removable)) return EPERM;
  const std::string real_b = fb.real ? RealPath(pb, *fb.real) : std::string();
  std::shared_ptr<Node> na = fa.node ? fa.node : CopyUp(RealPath(pa, *fa.real));
  std::shared_ptr<Node> nb = fb.node ? fb.node : CopyUp(real_b);
  if (!na || !nb) return EIO;
  if (na == nb) return 0;
  if (na->fs != nb->fs) return EXDEV;
  for (auto [node, real] : {std::pair{na, fa.real}, std::pair{nb, fb.real}}) {
    if (!real || node->host_file) continue;
    node->host_file = Removal{node->dir->dos, real->name,  real->size,       false,
                              real->regular,  real->links, real->link_target};
    node->host_dir = node->dir;
  }
  Dir* dir_a = na->dir;
  Dir* dir_b = nb->dir;
  const std::string name_a = na->name, name_b = nb->name;
  dir_a->made.erase(name_a);
  dir_b->made.erase(name_b);
  na->dir = dir_b;
  na->name = name_b;
  dir_b->made[name_b] = na;
  nb->dir = dir_a;
  nb->name = name_a;
  dir_a->made[name_a] = nb;
  return 0;
}

HostStatus OverlayPlatform::RemoveFilesIn(std::string_view dir_path) {
  return Told(dir_path, RemoveFilesHere(dir_path));
}

int OverlayPlatform::RemoveFilesHere(std::string_view dir_path) {
  Dir* dir = DirOf(std::string(dir_path), true);
  if (!dir) return ENOENT;
  const bool writable = target()->Writable(DirQuery(std::string(dir_path)));
  int first_error = 0;
  for (size_t i = 0; i < dir->real.size(); ++i) {
    if (dir->gone[i] || dir->real[i].directory) continue;
    if (!writable || !dir->real[i].removable) {
      if (first_error == 0) first_error = writable ? EPERM : EACCES;
      continue;
    }
    Unlink(*dir, dir->real[i], /*replaced=*/false, /*emptied=*/false);
  }
  std::vector<std::string> made;
  for (const auto& entry : dir->made) made.push_back(entry.first);
  for (const std::string& name : made) {
    if (writable) {
      Unlink(*dir, name);
    } else {
      first_error = EACCES;
    }
  }
  ShrinkIfEmpty(*dir);
  return first_error;
}

// Names an XFS directory keeps in its inode, for the short names of a
// database (its inode of 512 bytes holds some 20 of them; fewer are counted
// so that the block is charged back no later than the filesystem takes it).
constexpr size_t SHORT_FORM_NAMES = 8;

void OverlayPlatform::ShrinkIfEmpty(Dir& dir) {
  if (dir.shrunk > 0 || !dir.made.empty()) return;
  for (size_t i = 0; i < dir.real.size(); ++i)
    if (!dir.gone[i]) return;
  Fs& fs = FsOfDir(dir);
  if (!fs.base.emptied_dirs_shrink) return;
  const std::optional<std::vector<DirEntry>> parent = target()->ListDirectory(dir.dos + "..");
  if (!parent) return;
  for (const DirEntry& e : *parent) {
    if (e.identity != dir.id) continue;
    dir.shrunk = e.allocated;
    fs.released += e.allocated;
  }
}

void OverlayPlatform::Regrow(Dir& dir) {
  if (dir.shrunk == 0 || dir.made.size() <= SHORT_FORM_NAMES) return;
  Fs& fs = FsOfDir(dir);
  fs.released -= std::min(fs.released, dir.shrunk);
  dir.shrunk = 0;
}

HostStatus OverlayPlatform::MakeDirectory(std::string_view path) { return Told(path, EROFS); }

HostStatus OverlayPlatform::SyncPath(std::string_view path) { return Told(path, SyncHere(path)); }

int OverlayPlatform::SyncHere(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->Identify(path) ? 0 : ENOENT;
  Found found = Find(*place.dir, place.name);
  return found.node || found.real ? 0 : ENOENT;
}

std::optional<FileIdentity> OverlayPlatform::Identify(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->Identify(path);
  Found found = Find(*place.dir, place.name);
  if (found.node) return FileIdentity{place.dir->id.device, found.node->inode};
  if (found.real) return target()->Identify(RealPath(place, *found.real));
  return std::nullopt;
}

std::optional<int64_t> OverlayPlatform::ModifiedTime(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->ModifiedTime(path);
  Found found = Find(*place.dir, place.name);
  if (found.node) return found.node->mtime;
  if (found.real) return target()->ModifiedTime(RealPath(place, *found.real));
  return std::nullopt;
}

// A host file whose time is set becomes a file of the overlay; the host's
// keeps its time.
HostStatus OverlayPlatform::SetModifiedTime(std::string_view path, int64_t ns) {
  Place place = Locate(path, true);
  if (!place.dir) return Told(path, target()->Identify(path) ? EROFS : ENOENT);
  Found found = Find(*place.dir, place.name);
  if (!found.node && !found.real) return Told(path, ENOENT);
  if (found.real && found.real->directory) return Told(path, EROFS);
  std::shared_ptr<Node> node = found.node ? found.node : CopyUp(RealPath(place, *found.real));
  if (!node) return Told(path, EIO);
  node->mtime = ns;
  return {};
}

std::optional<uint64_t> OverlayPlatform::FirstDriveFree(int drive_number) const {
  const auto it = first_drive_free_.find(drive_number);
  if (it == first_drive_free_.end()) return std::nullopt;
  return it->second;
}

std::optional<OverlayPlatform::Tightest> OverlayPlatform::TightestOn(int drive_number) {
  if (drive_number < 1 || drive_number > 26) return std::nullopt;
  const std::string root = std::string(1, static_cast<char>('A' + drive_number - 1)) + ":\\";
  const std::optional<DiskSpace> space = target()->SpaceOf(root);
  if (!space) return std::nullopt;
  const auto it = fs_.find(space->device);
  if (it == fs_.end() || (it->second->least_left == UINT64_MAX && it->second->most_short == 0))
    return std::nullopt;
  return Tightest{it->second->least_left, it->second->most_short};
}

std::optional<std::vector<DirEntry>> OverlayPlatform::ListDirectory(std::string_view dir_path) {
  Dir* dir = DirOf(std::string(dir_path), false);
  if (!dir) return target()->ListDirectory(dir_path);
  std::vector<DirEntry> out;
  for (size_t i = 0; i < dir->real.size(); ++i)
    if (!dir->gone[i]) out.push_back(dir->real[i]);
  for (const auto& [name, node] : dir->made) {
    DirEntry e;
    e.name = name;
    e.size = static_cast<int64_t>(node->length);
    e.allocated = node->Holds();
    e.identity = {dir->id.device, node->inode};
    e.owner = target()->UserId();  // made by this process
    out.push_back(std::move(e));
  }
  return out;
}

// A drive's own folder (D:\ for drive D) is the drive's figure, moved by what the
// overlay has taken from and given back to its filesystem; the first the
// run is told of is kept (FirstDriveFree).
std::optional<DiskSpace> OverlayPlatform::SpaceOf(std::string_view path) {
  const bool drive_root = path.size() == 3 && path[1] == ':' && path[2] == '\\' &&
                          std::isupper(static_cast<unsigned char>(path[0]));
  std::string query(path);
  if (!drive_root) {
    Place place = Locate(path, false);
    if (place.dir && Find(*place.dir, place.name).node) query = DirQuery(place.dir_part);
  }
  std::optional<DiskSpace> space = target()->SpaceOf(query);
  if (!space) return std::nullopt;
  const Fs& fs = FsOf(space->device, query);
  const uint64_t moved_free = fs.base.free + fs.released;
  space->available = fs.Available();
  space->free = moved_free > fs.taken ? moved_free - fs.taken : 0;
  space->free_files = fs.FreeFiles();
  if (drive_root) first_drive_free_.emplace(path[0] - 'A' + 1, space->available);
  return space;
}

// Only the superuser gives a file another user's ownership; the group is
// taken as one the user may give.
HostStatus OverlayPlatform::GiveOwnerAndMode(std::string_view path, std::string_view like) {
  const std::optional<uint32_t> owner = OwnerOf(like);
  if (!owner) return Told(like, ENOENT);
  if (!Exists(path)) return Told(path, ENOENT);
  const uint32_t me = target()->UserId();
  return Told(path, me == 0 || *owner == me ? 0 : EPERM);
}

std::optional<uint32_t> OverlayPlatform::OwnerOf(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->OwnerOf(path);
  Found found = Find(*place.dir, place.name);
  if (found.node) return target()->UserId();  // made by this process
  if (found.real) return target()->OwnerOf(RealPath(place, *found.real));
  return std::nullopt;
}

// A file the overlay made has no group to give; the others have the host's.
std::optional<uint32_t> OverlayPlatform::GroupOf(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->GroupOf(path);
  Found found = Find(*place.dir, place.name);
  if (found.real) return target()->GroupOf(RealPath(place, *found.real));
  return std::nullopt;
}

bool OverlayPlatform::Writable(std::string_view path) {
  Place place = Locate(path, false);
  if (!place.dir) return target()->Writable(path);
  Found found = Find(*place.dir, place.name);
  if (found.node) return true;
  return found.real && target()->Writable(RealPath(place, *found.real));
}

std::unique_ptr<SharedSegment> OverlayPlatform::OpenSegment(std::string_view, int* status) {
  *status = OS_ERROR_FILE_NOT_FOUND;
  return nullptr;
}

int OverlayPlatform::CreateSemaphore(bool, bool) { return 0; }

// No terminal is asked: a key other than F1.
uint8_t OverlayPlatform::PopupKey(std::string_view) { return 0x01; }

bool OverlayPlatform::SetSignalHandler(HostSignal, void (*)(int)) { return true; }
void OverlayPlatform::IgnoreSignal(HostSignal) {}

void OverlayPlatform::WriteOut(std::string_view text) { out_.append(text); }
int OverlayPlatform::ErrorTerminalColumns() { return 0; }
void OverlayPlatform::WriteErr(std::string_view) {}
void OverlayPlatform::FlushOut() {}

HostStatus OverlayPlatform::Told(std::string_view path, int rc, std::string reason) {
  if (rc == 0) return {};
  return HostFailure{std::string(path), target()->HostPathOf(path).value_or(""), rc,
                     std::move(reason)};
}

uint64_t OverlayPlatform::FitsUnderLimit(uint64_t off, uint64_t n) {
  const std::optional<uint64_t> limit = target()->FileSizeLimit();
  if (!limit || off + n <= *limit) return n;
  return off < *limit ? *limit - off : 0;
}

HostStatus OverlayPlatform::ToldBeyondLimit(std::string_view path) {
  return Told(path, EFBIG, FileSizeLimitReason(target()->FileSizeLimit().value_or(0)));
}

}  // namespace bv
