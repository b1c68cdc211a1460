// A platform that reads the host for real and writes nothing. Every change a
// run makes to files (creation, truncation, writes, allocation, removal,
// renaming) lands in an overlay kept in memory over the directories it
// touches; seen through the platform, a removed file is gone and a created
// file exists with its length. Free space follows the overlay per
// filesystem: removing a file gives back the bytes it held on the disk, and
// a file takes its written and allocated ranges rounded out to the
// filesystem's allocation unit, as a filesystem that nothing else writes to
// would account them. Bulk copies check the source's length and move no
// bytes. Small files keep their bytes, so that a run reads back what it
// wrote; large ones keep only their length and the space they take.
//
// Standard output is kept, not printed; standard error is not a terminal;
// signals, segments, semaphores and the terminal are left alone, and no
// modification time changes on the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "procenv/platform/overlay_space.h"
#include "procenv/platform/platform.h"

namespace bv {

class OverlayPlatform final : public PlatformWrapper {
 public:
  // Files up to this length keep their bytes in the overlay.
  static constexpr uint64_t HELD_BYTES = overlay::HELD_BYTES;

  // target must outlive this object; it is only read.
  explicit OverlayPlatform(Platform* target);
  ~OverlayPlatform() override;

  // A file of the host that the run removed, or emptied by creating a file
  // of its name.
  struct Removal {
    std::string dir;   // DOS prefix of its directory, as the run first named it
    std::string name;  // its name on the host
    int64_t size = 0;
    bool replaced = false;  // emptied by a new file of the same name
    // What the name held, when it was not an ordinary file of one name: a
    // link's target and the file's other names are left alone.
    bool regular = true;
    uint64_t links = 1;
    std::string link_target;
  };
  const std::vector<Removal>& removals() const { return removals_; }

  // A file the run made, as it is now.
  struct Made {
    std::string dir;  // DOS prefix of its directory
    std::string name;
    uint64_t length = 0;  // when removed again, the length it had then
    bool exists = true;   // false once the run removed it again
  };
  std::vector<Made> made() const;

  // The tightest the run came on the filesystem of a drive (3 = C, ...):
  // the fewest free bytes it left there and the most bytes it lacked; none
  // for a drive the run took no room on.
  struct Tightest {
    uint64_t least_left = UINT64_MAX;
    uint64_t most_short = 0;
  };
  std::optional<Tightest> TightestOn(int drive_number);
  // The free bytes the run was first told of a drive (the space check's
  // figure), or none when it never asked.
  std::optional<uint64_t> FirstDriveFree(int drive_number) const;

  // Everything the run printed.
  const std::string& out() const { return out_; }

  // True when the run read bytes of a large file it wrote, which the
  // overlay did not keep (they read as zero).
  bool inexact() const { return inexact_; }

  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override;
  bool Exists(std::string_view path) override;
  HostStatus Remove(std::string_view path) override;
  HostStatus Rename(std::string_view from, std::string_view to) override;
  HostStatus Exchange(std::string_view a, std::string_view b) override;
  HostStatus RemoveFilesIn(std::string_view dir) override;
  HostStatus MakeDirectory(std::string_view path) override;
  HostStatus SyncPath(std::string_view path) override;
  // The bulk bytes are never moved, so they are not read ahead either.
  void WillRead(const std::vector<ReadRange>& /*ranges*/) override {}
  // Nothing of the host's is written, so nothing of it is flushed.
  void SyncFilesystemsOf(const std::vector<std::string>& /*dirs*/) override {}
  std::optional<FileIdentity> Identify(std::string_view path) override;
  std::optional<int64_t> ModifiedTime(std::string_view path) override;
  HostStatus SetModifiedTime(std::string_view path, int64_t ns) override;
  std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) override;
  std::optional<DiskSpace> SpaceOf(std::string_view path) override;
  bool Writable(std::string_view path) override;
  std::optional<uint32_t> OwnerOf(std::string_view path) override;
  std::optional<uint32_t> GroupOf(std::string_view path) override;
  bool MayGiveGroupIn(std::string_view dir, uint32_t group) override {
    return target()->MayGiveGroupIn(dir, group);
  }
  HostStatus GiveOwnerAndMode(std::string_view path, std::string_view like) override;
  std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) override;
  int CreateSemaphore(bool event, bool initial_state) override;
  uint8_t PopupKey(std::string_view text) override;
  bool SetSignalHandler(HostSignal sig, void (*handler)(int)) override;
  void IgnoreSignal(HostSignal sig) override;
  void WriteOut(std::string_view text) override;
  void FlushOut() override;
  // No progress display: the dry run's standard error is not a terminal.
  int ErrorTerminalColumns() override;
  void WriteErr(std::string_view text) override;
  // Signals are left alone: holding them would hold them for the tool.
  void HoldSignals(bool) override {}
  // Held on the host for real, for the length of the dry run: that is how
  // it meets another run's locks as the run would; its refusal is the host's.
  HostResult<std::unique_ptr<DirectoryHold>> HoldDirectory(std::string_view dir, DirectoryLock lock,
                                                           bool* in_use) override {
    return target()->HoldDirectory(dir, lock, in_use);
  }

  // Internal, for the overlay's files.
  struct Node;
  struct Dir;
  using Fs = overlay::FsSpace;
  class NodeFile;
  class HostView;
  // A file goes: the bytes it holds return to its filesystem.
  void ReleaseNode(Node& node);
  // The host file that path names becomes a file of the overlay, with its
  // bytes when it is small (a file rewritten in place, or renamed).
  std::shared_ptr<Node> CopyUp(const std::string& path);
  void NoteInexact() { inexact_ = true; }
  // The overlay's own outcome of an operation on path (0 or an errno
  // value, with its reason when the system's text does not tell it), as the
  // host would tell it.
  HostStatus Told(std::string_view path, int rc, std::string reason = {});
  // Of n bytes at off, how many a file may take under the host's file size
  // limit, which the dry run's process has as the run's would.
  uint64_t FitsUnderLimit(uint64_t off, uint64_t n);
  // The refusal of a write past that limit (EFBIG).
  HostStatus ToldBeyondLimit(std::string_view path);

 private:
  using IdKey = std::pair<uint64_t, uint64_t>;
  // Where a path leads: its directory (null when it has none that exists)
  // and the name in it.
  struct Place {
    Dir* dir = nullptr;
    std::string dir_part;  // the path up to the name, as given
    std::string name;      // empty for a path that names a directory
  };
  struct Found {
    std::shared_ptr<Node> node;      // a file of the overlay
    const DirEntry* real = nullptr;  // or a file of the host still there
  };

  // The operations proper, whose outcome Told tells.
  int RemoveHere(std::string_view path);
  int RenameHere(std::string_view from, std::string_view to);
  int ExchangeHere(std::string_view a, std::string_view b);
  int RemoveFilesHere(std::string_view dir);
  int SyncHere(std::string_view path);

  Place Locate(std::string_view path, bool touch);
  Dir* DirOf(const std::string& dos_dir, bool touch);
  Found Find(Dir& dir, const std::string& name);
  Fs& FsOf(uint64_t device, const std::string& path);
  Fs& FsOfDir(Dir& dir);
  // An emptied directory gives back its blocks where its filesystem's do;
  // it takes them again once it holds more names than its inode keeps.
  void ShrinkIfEmpty(Dir& dir);
  void Regrow(Dir& dir);
  // The host file's name leaves the view (replaced: for a new file of that
  // name); its space returns with its last name, or at once when the file
  // was emptied in place.
  void Unlink(Dir& dir, const DirEntry& real, bool replaced, bool emptied);
  void Unlink(Dir& dir, const std::string& name);
  std::shared_ptr<Node> NewNode(Dir& dir, const std::string& name);
  std::shared_ptr<Node> MadeFile(Dir& dir, const std::string& name);
  // The host path of a host file still in the view: the exact name, so
  // that the host's own name lookup cannot pick another.
  static std::string RealPath(const Place& place, const DirEntry& real);

  std::map<IdKey, std::unique_ptr<Dir>> dirs_;
  std::map<uint64_t, std::unique_ptr<Fs>> fs_;
  std::map<int, uint64_t> first_drive_free_;  // by drive number
  std::map<IdKey, uint64_t> unlinked_names_;  // host files: names removed so far
  std::set<IdKey> emptied_;                   // host files whose space has returned
  std::vector<Removal> removals_;
  std::vector<std::shared_ptr<Node>> made_;  // in order of creation
  std::string out_;
  uint64_t next_inode_ = 1;
  bool inexact_ = false;
};

}  // namespace bv
