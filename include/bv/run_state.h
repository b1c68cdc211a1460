// The state of one conversion run: every table and record that one step
// makes and a later one reads. The run that RunConversion makes owns it,
// every table empty at the start as a process's are, and hands it to each
// step in turn; nothing of it outlives the run but what the run returns.
// It also carries what the run was handed to work through: the platform
// (every host service, standard output included) and the progress display.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bv/db.h"

namespace bv {

class Causes;
class Platform;
class ProgressDisplay;

// What the transfers of a run write to its new files: bytes in all, and
// bytes since the open file's writeback was last started.
struct WriteTally {
  uint64_t written_bytes = 0;
  uint64_t unstarted_bytes = 0;
};

struct RunState {
  explicit RunState(Platform& on, ProgressDisplay* shown = nullptr)
      : platform(on), progress(shown) {}

  // The platform the run works on, and the progress display it reports
  // to (none when nothing is shown); both outlive the run.
  Platform& platform;
  ProgressDisplay* progress;

  // The configuration record: the old database's as read, then the new
  // one's as written; the old pack count taken from it, the new one from
  // the command line.
  DbConfig db_config;
  uint16_t npacks_old = 0;
  uint16_t npacks_new = 0;

  // The section the settings are searched in; unset until first named.
  std::optional<std::string> current_section;

  // The directory table: per slot up to MAX_NPDIR data-directory prefixes
  // (each ending in one backslash, directory 0 the primary one), their
  // lengths and count; the new server directory prefix.
  std::array<std::array<std::string, MAX_NPDIR>, NUM_SLOTS> npdir;
  std::array<std::array<uint32_t, MAX_NPDIR>, NUM_SLOTS> npdir_len{};
  std::array<uint8_t, NUM_SLOTS> npdir_cnt{};
  std::string srvdir;
  uint16_t srvdir_len = 0;
  // Whether the new server directory is the current one, decided once on
  // the directories the run holds; unset until they are held.
  std::optional<bool> srvdir_is_current;

  // Set before the first step that removes or writes anything: a run that
  // ends before it has left every directory as it was.
  bool changed_directories = false;

  // Per slot and file id: the data directory holding the file (0xFF when
  // not found).
  std::array<std::array<uint8_t, NUM_DB_FILES>, NUM_SLOTS> fileloc{};

  // The database layer's eleven semaphores, in order of creation.
  std::array<uint32_t, 11> db_locks{};

  // The old ring head and current pack, the new current pack, both
  // dictionary headers and the pack maps: filled once before any file is
  // converted, only read after.
  RingHead ring_head;
  uint16_t cuaprckid_old = 0;
  uint16_t cuaprckid_new = 0;
  GlobalHeader db_ghdr;
  GlobalHeader db_ghdr_new;
  std::vector<uint8_t> pid_map;     // per old pack: new pack id or NO_PACK
  std::vector<uint8_t> pidnew_map;  // per new pack: old pack id or NO_PACK

  // Free bytes per drive as last measured; 0 for drives not measured.
  std::array<uint64_t, NUM_DRIVES> drive_free{};

  // The one buffer of every bulk copy (FILE_BUFFER_SIZE bytes, the chunk
  // each copy moves at a time); the drive of the newest file made.
  std::unique_ptr<uint8_t[]> file_buffer;
  int newest_drive = 0;

  // Every file the run has made, in order of creation: each must reach the
  // disk before the configuration record is written; what its transfers
  // have written to them.
  std::vector<std::string> new_files;
  WriteTally writes;

  // The old pack headers of the surviving old packs, by old pack id.
  std::array<std::unique_ptr<uint8_t[]>, MAX_NPACKS> nphdr_tab;

  // What the run has been told of why it may stop, for its fatal end to
  // tell (procenv/causes.h); made with the run's first cause. Not one of
  // its tables: a step that only reads them tells it too.
  mutable std::shared_ptr<Causes> causes;
};

}  // namespace bv
