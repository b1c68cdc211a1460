// The one seam between the conversion and the host. Everything the host
// provides (files and transfers at an offset, allocation, flushing, directory
// clearing, drive free space, shared segments, semaphores, environment,
// process id, terminal, standard output and error, signals) goes through
// Platform, so that tests can swap it for one that injects faults or fakes
// free space.
//
// Paths are given in their DOS form ("D:\DATA\np0", "config.np"); the host
// implementation maps drive letters through BRISVANE_DRIVE_X and finds names
// without regard to ASCII case (see dos_path.h).
//
// Two kinds of host call do not go through it. The signal handler that ends
// a run writes its line and exits with write(2) and _exit(2) directly: a
// handler may only make async-signal-safe calls, and a platform's virtual
// calls (a test's, that records and allocates) are not. The path layer
// (dos_path.cc, host_names.cc) looks names up with lstat(2) and readdir(3)
// directly: it is how the host implementation finds a DOS name, not a
// service of its own, so a platform that replaces the host replaces it too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// An operation on a path that the host refused: the path as the program
// gave it, the host path it stands for (empty when it is on no mapped
// drive), and the system's error number.
struct HostFailure {
  std::string path;
  std::string host_path;
  int error = 0;
  std::string reason;  // told instead of the system's text for error, when set
};

// The outcome of a host call: success, or the error that stopped it with
// the host's failure to tell for it. A refusal that is no failure of the
// host's (a test's injected fault) carries its error and nothing to tell.
class [[nodiscard]] HostStatus {
 public:
  HostStatus() = default;
  HostStatus(HostFailure failure) : error_(failure.error), failure_(std::move(failure)) {}
  // A refusal with error and nothing the host tells of it.
  static HostStatus Untold(int error) {
    HostStatus status;
    status.error_ = error;
    return status;
  }

  bool ok() const { return error_ == 0; }
  // The system's error number; 0 on success.
  int error() const { return error_; }
  // What the host tells of the refusal; none on success and for a refusal
  // it does not tell.
  const std::optional<HostFailure>& failure() const { return failure_; }

 private:
  int error_ = 0;
  std::optional<HostFailure> failure_;
};

// A host call's value together with its outcome: a file opened (null when
// refused), the bytes a transfer moved (fewer than asked, or -1, when it
// stopped) and, whenever the host refused it, why.
template <typename T>
struct HostResult {
  T value{};
  HostStatus status;
};

// How a file is opened: "rb", "r+b" (must exist), "wb" (create or truncate).
enum class OpenMode { kRead, kReadWrite, kCreate };

// The far end of an in-kernel copy: the host's own file beneath the
// destination's layers, handed to the source's layers (see File::CopyInto).
// Only a host makes one, and only a file of the same host copies into it.
class CopyDestination {
 public:
  virtual ~CopyDestination() = default;

 protected:
  CopyDestination() = default;
};

// An open host file. Transfers happen at explicit absolute offsets and are
// retried until complete; a short count means end of file or an error.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at off. Returns the bytes read, or -1 when nothing
  // could be read because of an error, with the error that stopped it (none
  // at the end of the file).
  virtual HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) = 0;
  // Writes n bytes at off. Returns the bytes written, or -1, with the error
  // that stopped it.
  virtual HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) = 0;
  // Allocates bytes [0, len) on disk so that the file is not sparse and a
  // full disk shows now, its length then len; a file still holding whole
  // the blocks of AllocateAhead(len) keeps its length, for the write of its
  // last byte to set.
  virtual HostStatus Allocate(uint64_t len) = 0;
  // Gives a new, empty file the blocks of the len bytes it will hold, its
  // length left at 0, so that the writes that follow land in blocks of its
  // own instead of allocating as they go. Never fails: where they cannot be
  // had the file is left as it was, and Allocate gives it its blocks as
  // before. A file closed short of len gives back those past its length.
  virtual void AllocateAhead(uint64_t /*len*/) {}
  // Flushes data and metadata to the disk.
  virtual HostStatus Sync() = 0;
  // Starts the kernel's writeback of what has been written so far, without
  // waiting for it or for room in the disk's queue (a hint; never fails).
  virtual void StartWriteback() = 0;
  // Current length in bytes, or -1.
  virtual int64_t Size() = 0;
  // Takes back bytes [off, off+n) written where the file read zeros: below
  // length they read zeros again (a hole where the host can punch one), and
  // a file grown past length is cut back to it. Not a transfer of the run:
  // its outcome is never the cause of a stop.
  virtual HostStatus Unwrite(uint64_t off, uint64_t n, uint64_t length) = 0;

  // How an in-kernel copy ended: the bytes it copied and, when fewer than
  // asked, what stopped it, so that the caller can end the copy as a read
  // or a write of the same bytes would have ended (status: that read's or
  // write's refusal).
  struct CopyEnd {
    enum Stop : uint8_t { kDone, kSourceEnded, kReadFailed, kWriteFailed };
    uint64_t copied = 0;
    Stop stop = kDone;
    HostStatus status;
  };
  // Copies n bytes of src at src_off to this file at dst_off inside the
  // kernel, without passing them through the caller's memory. The copy
  // holds blocks of its own, as a written one would: where the filesystem
  // clones them and cannot unshare them, they are written again and that
  // filesystem is not copied into this way again. Returns how the copy ended, or
  // none when this pair of files cannot be copied that way and nothing was
  // done (the caller then moves the bytes itself through ReadAt and WriteAt).
  // The call passes down this file's layers; the host file beneath them
  // hands itself to src by CopyInto, so that src's layers see the copy too.
  // chunk is what the caller's loop would move with each read and write in
  // the copy's stead: the host copies the range whole, a layer that counts
  // transfers counts one read and one write per chunk.
  virtual std::optional<CopyEnd> CopyFrom(File& /*src*/, uint64_t /*src_off*/, uint64_t /*dst_off*/,
                                          size_t /*n*/, size_t /*chunk*/) {
    return std::nullopt;
  }
  // The source's half of CopyFrom: copies n bytes of this file at src_off
  // into dst at dst_off. It passes down this file's layers to the host file
  // beneath them, which copies between the two in the kernel. None when
  // this file is no source of dst's host (a file the overlay keeps) and
  // nothing was done.
  virtual std::optional<CopyEnd> CopyInto(CopyDestination& /*dst*/, uint64_t /*src_off*/,
                                          uint64_t /*dst_off*/, size_t /*n*/) {
    return std::nullopt;
  }
};

// Device and inode of an existing file or directory, to compare places as
// the host sees them.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One entry of a directory, as the host sees the entry itself (a link is
// not followed).
struct DirEntry {
  std::string name;
  bool directory = false;
  int64_t size = 0;        // length in bytes
  uint64_t allocated = 0;  // bytes it holds on the disk (st_blocks x 512)
  FileIdentity identity;
  uint64_t links = 1;  // names the file has; its space returns with the last
  // An ordinary file: not a directory, a symbolic link, a FIFO, a socket or
  // a device.
  bool regular = true;
  std::string link_target;  // what a symbolic link points at
  // False when this process may not remove or replace the entry even where
  // it may write the directory: in a sticky directory only the owner of the
  // entry or of the directory (or the superuser) may.
  bool removable = true;
  uint32_t owner = 0;  // the user the entry belongs to
};

// Space of the filesystem that holds a path.
struct DiskSpace {
  uint64_t device = 0;      // the filesystem, as FileIdentity::device names it
  uint64_t unit = 0;        // allocation unit in bytes (f_frsize)
  uint64_t available = 0;   // free bytes to an unprivileged user (f_bavail x unit)
  uint64_t free = 0;        // free bytes in all (f_bfree x unit)
  bool privileged = false;  // this process may allocate the difference (reserved blocks)
  bool read_only = false;   // mounted read-only: nothing on it can be written
  // Files it can still make for an unprivileged user (f_favail); none when
  // it keeps no count of them (f_files 0, as btrfs): no such limit.
  std::optional<uint64_t> free_files;
  // How far the free figures may be from what files can take, for a
  // filesystem that only estimates them (btrfs); 0 where they are exact.
  uint64_t estimate_error = 0;
  // A directory emptied of its names gives back its blocks (XFS keeps a
  // few names in the directory's inode).
  bool emptied_dirs_shrink = false;

  // The bytes beyond available that this process may still allocate: the
  // blocks the filesystem keeps back, open to the superuser alone.
  uint64_t ReserveOpenToProcess() const {
    return privileged && free > available ? free - available : 0;
  }
};

// A mapped named shared segment.
class SharedSegment {
 public:
  virtual ~SharedSegment() = default;
  virtual std::span<uint8_t> bytes() = 0;
};

// The text that tells a failure's reason: its own, or the system's.
std::string FailureReason(const HostFailure& failure);

// True when the failure is that the name, or a directory on its way, does
// not exist.
bool NamesNothing(const HostFailure& failure);

// Reasons of refusals that no error number tells well.
inline constexpr const char* NOT_REGULAR_REASON = "is not a regular file";
inline constexpr const char* DIRECTORY_IN_USE_REASON = "in use by another run";

// The system's text for an error number ("No such file or directory").
std::string SystemErrorText(int error);

// Operating-system status codes that callers compare against.
inline constexpr int OS_ERROR_FILE_NOT_FOUND = 2;
inline constexpr int OS_ERROR_INVALID_PARAMETER = 87;

// Signals the program handles: Ctrl-C, a termination request and a hang-up
// of the terminal end it; a write to a pipe without reader is ignored, and
// so is a write beyond the file size limit of the process, which then
// fails with EFBIG as any other refused write.
enum class HostSignal { kInterrupt, kTerminate, kHangUp, kBrokenPipe, kFileSizeLimit };

// The reason told for EFBIG when the file size limit of the process caused
// it: the limit in bytes and what to do.
std::string FileSizeLimitReason(uint64_t limit);

// The reason told for a file the run would write that belongs to another
// user (owner), neither to the running user nor to its directory's owner.
std::string OtherUsersFileReason(uint32_t owner);

// How a run holds a directory: shared by runs that only read it, exclusive
// for the one run that writes into it; none while it is only to be read
// through the hold before it is locked (a later hold of it locks the same
// handle).
enum class DirectoryLock { kNone, kShared, kExclusive };

// A range of a file that a run will read: its DOS path, where, how many bytes.
struct ReadRange {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A directory held open and locked by a run (see Platform::HoldDirectory);
// letting go of the object releases both.
class DirectoryHold {
 public:
  virtual ~DirectoryHold() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Opens an existing directory once and locks it, without waiting. While
  // the hold lives, every operation on the directory or on a name in it
  // goes through that handle, so that the directory swapped for another (or
  // for a link) afterwards changes nothing; holds of one directory under
  // several names share one handle and its strongest lock. A directory
  // that cannot be opened is held as absent: every operation on it or on a
  // name in it fails as it failed then, whatever appears at its name later.
  // Returns null with *in_use set when another process holds a lock that
  // conflicts, and null with it clear for a path on no mapped drive (with
  // the failure either way, and for an absent directory too).
  virtual HostResult<std::unique_ptr<DirectoryHold>> HoldDirectory(std::string_view dir,
                                                                   DirectoryLock lock,
                                                                   bool* in_use) = 0;

  // Files. Open returns null when the file cannot be opened in that mode.
  // Only regular files are opened, and none is waited for (a FIFO, socket
  // or device is refused). kCreate truncates an ordinary file of one name in
  // place; any other entry of the name (a link, a file with other names) is
  // removed and a new file made in its place, so that nothing outside the
  // directory is written.
  virtual HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) = 0;
  // True when a file or directory of that name exists (an existence test only).
  virtual bool Exists(std::string_view path) = 0;
  // Removes one file.
  virtual HostStatus Remove(std::string_view path) = 0;
  // Renames a file, replacing any file of the new name in one step.
  virtual HostStatus Rename(std::string_view from, std::string_view to) = 0;
  // Exchanges two existing files in one step: each name then names the
  // other's file, and at no moment does either name stand empty (the error
  // EINVAL: the filesystem cannot exchange).
  virtual HostStatus Exchange(std::string_view a, std::string_view b) = 0;
  // Removes every file of a directory, leaving subdirectories; the status
  // is that of the first failure.
  virtual HostStatus RemoveFilesIn(std::string_view dir) = 0;
  // Creates a directory and any of its missing parents (sample databases,
  // tools). Succeeds when the directory exists afterwards.
  virtual HostStatus MakeDirectory(std::string_view path) = 0;
  // Flushes an existing file or directory to the disk by path.
  virtual HostStatus SyncPath(std::string_view path) = 0;
  // Writes out what the filesystems holding these existing directories
  // have in memory and flushes each device once, so that flushing many
  // files by path afterwards finds them on the disk already instead of
  // flushing the device once a file, and so that the free space measured
  // next counts the blocks of files removed there (some filesystems give
  // them back only once the removal is written out). A hint: failures show
  // in the flushes by path that follow; platforms without such filesystems
  // do nothing (the overlay counts a removed file's blocks free at once).
  virtual void SyncFilesystemsOf(const std::vector<std::string>& /*dirs*/) {}

  // The ranges of files the run reads next, in the order it reads them,
  // in place of those named before (none: it reads no more of them). A
  // host may read them into its cache ahead of the run, on descriptors of
  // its own; nothing of it is reported or recorded as a failure, and a
  // host that does not changes nothing but the time the reads take.
  virtual void WillRead(const std::vector<ReadRange>& /*ranges*/) {}
  // Identity of an existing file or directory.
  virtual std::optional<FileIdentity> Identify(std::string_view path) = 0;
  // Modification time of an existing file or directory, in nanoseconds
  // since the epoch.
  virtual std::optional<int64_t> ModifiedTime(std::string_view path) = 0;
  // Sets the modification time of an existing file (one put back as it was
  // keeps the time it had).
  virtual HostStatus SetModifiedTime(std::string_view path, int64_t ns) = 0;
  // The entries of an existing directory ("." and ".." left out), in the
  // host's order; none when it cannot be read.
  virtual std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) = 0;
  // Allocation unit and free space of the filesystem holding an existing
  // path; none when it cannot be queried.
  virtual std::optional<DiskSpace> SpaceOf(std::string_view path) = 0;
  // True when this process may write the existing file, or make and remove
  // entries of the existing directory, that path names.
  virtual bool Writable(std::string_view path) = 0;
  // The user this process runs as, and the owner of an existing file or
  // directory (none when it does not exist).
  virtual uint32_t UserId() = 0;
  virtual std::optional<uint32_t> OwnerOf(std::string_view path) = 0;
  // The group of an existing file or directory (none when it does not exist),
  // and whether this process may give a file it makes in the existing
  // directory dir that group: as the superuser, as a member of the group, or
  // where dir gives its new files that group itself.
  virtual std::optional<uint32_t> GroupOf(std::string_view path) = 0;
  virtual bool MayGiveGroupIn(std::string_view dir, uint32_t group) = 0;
  // The name the host knows a user by; none when it knows none.
  virtual std::optional<std::string> UserNameOf(uint32_t /*user*/) { return std::nullopt; }
  // Gives the existing file path the owner, group and mode of the existing
  // file like (a file that replaces it); the error EPERM where this process
  // may not give that owner or group.
  virtual HostStatus GiveOwnerAndMode(std::string_view path, std::string_view like) = 0;
  // The largest length a file of this process may reach (ulimit -f): no
  // byte is written or allocated at or past it; none when unlimited.
  virtual std::optional<uint64_t> FileSizeLimit() { return std::nullopt; }

  // Memory for a working buffer: n zero-filled bytes, or null when the host
  // cannot give them.
  virtual std::unique_ptr<uint8_t[]> AllocateZeroed(size_t n) = 0;

  // Process environment.
  virtual std::optional<std::string> GetEnv(std::string_view name) = 0;
  virtual uint32_t ProcessId() = 0;
  // Opens an existing named segment ("\SHAREMEM\NAME"). On failure returns
  // null and sets *status to the system's code.
  virtual std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) = 0;
  // Creates a private mutex (event = false) or event semaphore that lives
  // until the process ends. Returns 0 or the system's code.
  virtual int CreateSemaphore(bool event, bool initial_state) = 0;
  // Shows text on the controlling terminal and waits for one key. Returns
  // its scan code (0x3B for F1); without a terminal, a code other than F1.
  virtual uint8_t PopupKey(std::string_view text) = 0;
  // Installs handler for the signal. Returns false when the host refuses.
  virtual bool SetSignalHandler(HostSignal sig, void (*handler)(int)) = 0;
  // Sets the signal to be ignored.
  virtual void IgnoreSignal(HostSignal sig) = 0;
  // Holds back (hold) or lets through again the signals that end the
  // program; one held meanwhile is delivered when they are let through.
  virtual void HoldSignals(bool hold) = 0;

  // Standard output: every line the program prints.
  virtual void WriteOut(std::string_view text) = 0;
  virtual void FlushOut() = 0;

  // Standard error, for a person at a terminal only (the progress display,
  // the cause of a fatal end): its width in columns when it is a terminal,
  // 0 when it is not.
  virtual int ErrorTerminalColumns() { return 0; }
  virtual void WriteErr(std::string_view /*text*/) {}

  // The absolute host path a path stands for, as the calls on it reach it
  // (through a held directory), to tell a person where a file is; none for
  // a path on no mapped drive.
  virtual std::optional<std::string> HostPathOf(std::string_view /*path*/) { return std::nullopt; }
};

// Free bytes of a drive (3 = C, 4 = D, ...), as available to an
// unprivileged user: the space of the drive's own folder; 0 for a drive
// that is not mapped or cannot be queried.
uint64_t DriveFreeBytes(Platform& platform, int drive_number);

// A File that passes every call to another one, so that a file which
// changes one behaviour overrides only that (as a test's faulty file does).
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  File* target() const { return target_.get(); }

  HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    return target_->ReadAt(off, buf, n);
  }
  HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) override {
    return target_->WriteAt(off, buf, n);
  }
  HostStatus Allocate(uint64_t len) override { return target_->Allocate(len); }
  void AllocateAhead(uint64_t len) override { target_->AllocateAhead(len); }
  HostStatus Sync() override { return target_->Sync(); }
  void StartWriteback() override { target_->StartWriteback(); }
  int64_t Size() override { return target_->Size(); }
  HostStatus Unwrite(uint64_t off, uint64_t n, uint64_t length) override {
    return target_->Unwrite(off, n, length);
  }
  // A copy passes each wrapper of both files: the destination's on the way
  // down by CopyFrom, the source's by CopyInto, src handed on whole, so
  // that a layer that minds a copy overrides the half of its own file.
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t chunk) override {
    return target_->CopyFrom(src, src_off, dst_off, n, chunk);
  }
  std::optional<CopyEnd> CopyInto(CopyDestination& dst, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    return target_->CopyInto(dst, src_off, dst_off, n);
  }

 private:
  std::unique_ptr<File> target_;
};

// A Platform that passes every call to another one (LevelDB's EnvWrapper):
// a platform that changes a few services overrides only those.
class PlatformWrapper : public Platform {
 public:
  // target must outlive this object.
  explicit PlatformWrapper(Platform* target) : target_(target) {}
  Platform* target() const { return target_; }
  void set_target(Platform* target) { target_ = target; }

  HostResult<std::unique_ptr<DirectoryHold>> HoldDirectory(std::string_view dir, DirectoryLock lock,
                                                           bool* in_use) override {
    return target_->HoldDirectory(dir, lock, in_use);
  }
  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    return target_->Open(path, mode);
  }
  bool Exists(std::string_view path) override { return target_->Exists(path); }
  HostStatus Remove(std::string_view path) override { return target_->Remove(path); }
  HostStatus Rename(std::string_view from, std::string_view to) override {
    return target_->Rename(from, to);
  }
  HostStatus Exchange(std::string_view a, std::string_view b) override {
    return target_->Exchange(a, b);
  }
  HostStatus RemoveFilesIn(std::string_view dir) override { return target_->RemoveFilesIn(dir); }
  HostStatus MakeDirectory(std::string_view path) override { return target_->MakeDirectory(path); }
  HostStatus SyncPath(std::string_view path) override { return target_->SyncPath(path); }
  void SyncFilesystemsOf(const std::vector<std::string>& dirs) override {
    target_->SyncFilesystemsOf(dirs);
  }
  void WillRead(const std::vector<ReadRange>& ranges) override { target_->WillRead(ranges); }
  std::optional<FileIdentity> Identify(std::string_view path) override {
    return target_->Identify(path);
  }
  std::optional<int64_t> ModifiedTime(std::string_view path) override {
    return target_->ModifiedTime(path);
  }
  HostStatus SetModifiedTime(std::string_view path, int64_t ns) override {
    return target_->SetModifiedTime(path, ns);
  }
  std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) override {
    return target_->ListDirectory(dir);
  }
  std::optional<DiskSpace> SpaceOf(std::string_view path) override {
    return target_->SpaceOf(path);
  }
  bool Writable(std::string_view path) override { return target_->Writable(path); }
  std::optional<uint64_t> FileSizeLimit() override { return target_->FileSizeLimit(); }
  uint32_t UserId() override { return target_->UserId(); }
  HostStatus GiveOwnerAndMode(std::string_view path, std::string_view like) override {
    return target_->GiveOwnerAndMode(path, like);
  }
  std::optional<uint32_t> OwnerOf(std::string_view path) override { return target_->OwnerOf(path); }
  std::optional<uint32_t> GroupOf(std::string_view path) override { return target_->GroupOf(path); }
  bool MayGiveGroupIn(std::string_view dir, uint32_t group) override {
    return target_->MayGiveGroupIn(dir, group);
  }
  std::optional<std::string> UserNameOf(uint32_t user) override {
    return target_->UserNameOf(user);
  }
  std::unique_ptr<uint8_t[]> AllocateZeroed(size_t n) override {
    return target_->AllocateZeroed(n);
  }
  std::optional<std::string> GetEnv(std::string_view name) override {
    return target_->GetEnv(name);
  }
  uint32_t ProcessId() override { return target_->ProcessId(); }
  std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) override {
    return target_->OpenSegment(name, status);
  }
  int CreateSemaphore(bool event, bool initial_state) override {
    return target_->CreateSemaphore(event, initial_state);
  }
  uint8_t PopupKey(std::string_view text) override { return target_->PopupKey(text); }
  bool SetSignalHandler(HostSignal sig, void (*handler)(int)) override {
    return target_->SetSignalHandler(sig, handler);
  }
  void IgnoreSignal(HostSignal sig) override { target_->IgnoreSignal(sig); }
  void HoldSignals(bool hold) override { target_->HoldSignals(hold); }
  void WriteOut(std::string_view text) override { target_->WriteOut(text); }
  void FlushOut() override { target_->FlushOut(); }
  int ErrorTerminalColumns() override { return target_->ErrorTerminalColumns(); }
  void WriteErr(std::string_view text) override { target_->WriteErr(text); }
  std::optional<std::string> HostPathOf(std::string_view path) override {
    return target_->HostPathOf(path);
  }

 private:
  Platform* target_;
};

}  // namespace bv
