#include "driver/conversion_summary.h"

#include <cstdint>
#include <optional>
#include <span>

#include "bv/db.h"
#include "config/db_files.h"
#include "format/pack_header.h"
#include "packdata/pack_headers.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "storage/file_owners.h"
#include "storage/new_files.h"

namespace bv {
namespace {

// Every summary line starts so: a line of the terminal that starts with
// "bvdbconf: " is the cause of a fatal end, and there is one.
constexpr std::string_view PREFIX = "bvdbconf summary: ";

// The error line without its indent and line end.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \r\n");
  return text.substr(first, last - first + 1);
}

// Stories of the old packs the run dropped, from their headers in the old
// header.np (the run reads only those of the packs it keeps); none when
// they cannot be read.
std::optional<uint64_t> DroppedStories(const RunState& run) {
  Stream header = FopenDbfile(run, FID_HEADER, "rb", MAIN_DB);
  if (!header) return std::nullopt;
  uint64_t stories = 0;
  for (size_t p = 0; p < run.pid_map.size(); ++p) {
    if (run.pid_map[p] != NO_PACK) continue;
    uint8_t record[PackHeader::kSize];
    header.Seek(NphdrOffset(static_cast<uint32_t>(p)));
    if (header.Read(record, sizeof record) != static_cast<int64_t>(sizeof record))
      return std::nullopt;
    stories += PackHeader::Decode(record).story_count;
  }
  return stories;
}

}  // namespace

std::vector<std::string> ConversionSummary(const RunState& run, int status,
                                           const std::string& error_text,
                                           const std::string& open_item, double seconds,
                                           const std::string& stop_file, uint64_t made_bytes) {
  std::vector<std::string> lines;
  // The pack maps exist once the old ring head has been read; the story
  // counts of the kept packs once their headers have been copied.
  if (run.pid_map.size() == run.npacks_old && run.npacks_old > 0 && run.npacks_new > 0) {
    unsigned kept = 0;
    uint64_t stories = 0;
    bool counted = true;
    for (size_t p = 0; p < run.pid_map.size(); ++p) {
      if (run.pid_map[p] == NO_PACK) continue;
      ++kept;
      if (!run.nphdr_tab[p]) {
        counted = false;
        continue;
      }
      stories += PackHeader::Decode(std::span<const uint8_t>(run.nphdr_tab[p].get(), NPHDR_SIZE))
                     .story_count;
    }
    // A run that stopped carried nothing into a database the server can use.
    std::string line =
        std::string(PREFIX) +
        StrPrintf(status == 0 ? "%u packs to %u: %u packs kept, %u dropped"
                              : "%u packs to %u: %u packs to keep, %u to drop",
                  static_cast<unsigned>(run.npacks_old), static_cast<unsigned>(run.npacks_new),
                  kept, static_cast<unsigned>(run.npacks_old) - kept);
    if (counted && status == 0) {
      line += StrPrintf(", %llu stories carried", static_cast<unsigned long long>(stories));
      if (const std::optional<uint64_t> dropped = DroppedStories(run))
        line += StrPrintf(", %llu dropped", static_cast<unsigned long long>(*dropped));
    }
    lines.push_back(line);
  }
  // The progress line counts the bytes of the new files made; of those,
  // the bytes never written are allocated zeros.
  const uint64_t written = run.writes.written_bytes;
  std::string bytes =
      std::string(PREFIX) + StrPrintf("%s written in %.1f s", HumanBytes(written).c_str(), seconds);
  if (made_bytes > written) {
    bytes += StrPrintf(", into %s of new files (the rest allocated as zeros)",
                       HumanBytes(made_bytes).c_str());
  }
  lines.push_back(bytes);
  if (status == 0) {
    lines.push_back(std::string(PREFIX) + "the new database is complete");
    for (const std::string& note :
         OtherUsersDirectoryNotes(run.platform, NewDirectoriesWritten(run)))
      lines.push_back(std::string(PREFIX) + note);
  } else {
    std::string line = std::string(PREFIX) + "stopped";
    // The file that made it stop: the new one being written, or another
    // (an old file that fell short, say) while that one was being written.
    if (!stop_file.empty() && open_item != "writing " + stop_file) {
      line += " at " + stop_file;
      if (!open_item.empty()) line += ",";
    }
    if (!open_item.empty()) line += " while " + open_item;
    const std::string error = Trimmed(error_text);
    if (!error.empty()) line += ": " + error;
    line += run.changed_directories ? "; the new database is not complete"
                                    : "; nothing was written or removed";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace bv
