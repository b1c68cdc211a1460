// The check behind `bvdb check`, as its parts share it: the facts of the
// database, how a problem is added and the progress shown, and the checks.
// The checks stand in files of their own, grouped as format/ groups the
// files: check_gdict.cc (glob0.dic, glob1.dic), check_curperm.cc (the ring
// head), check_pack_headers.cc (header.np), check_pack_files.cc (the
// headlines of np0..np3), check_link_areas.cc (linkhdr.np) and
// check_file_table.cc (lengths and end markers, the reservation files);
// check.cc runs them, with where the files lie, config.np and its journal,
// and the process table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "tools/inspect/check.h"
#include "tools/inspect/database.h"
#include "tools/inspect/problems.h"

namespace bv::inspect {

// One check of a database, its facts gathered.
class Checker {
 public:
  Checker(Platform& platform, const DbDescription& db, const CheckOptions& options,
          CheckResult* result)
      : platform_(platform),
        db_(db),
        options_(options),
        result_(result),
        list_(options.max_per_kind) {}

  void Run();

 private:
  // ---- Reporting: each problem, and the progress on a terminal (bytes
  // read of the regions checked).
  void Add(ProblemKind kind, const std::string& file, int pack, int record, int64_t offset,
           std::string text) {
    list_.Add(kind, file, pack, record, offset, std::move(text));
  }
  bool Read(Reader& r, uint64_t off, std::span<uint8_t> out);
  void Showing(const std::string& label) const;
  void ShowTotal();
  void Unreadable(int id, int pack, int record, uint64_t offset, const char* what);

  // ---- Files.

  const std::string& PathOf(int id) const { return facts_.path[static_cast<size_t>(id)]; }
  // The file's name for a problem: its path, or its bare name when it is nowhere.
  std::string FileLabel(int id) const { return PathOf(id).empty() ? DbFileName(id) : PathOf(id); }
  int64_t LengthOf(int id) const { return facts_.length[static_cast<size_t>(id)]; }
  // True when the file holds at least its data, so its regions can be read.
  bool Readable(int id, uint64_t data_length) const {
    return LengthOf(id) >= 0 && static_cast<uint64_t>(LengthOf(id)) >= data_length;
  }
  // A reference's pack is none or a pack of the database.
  bool RefInRange(const StoryRef& ref) const {
    return ref.pack == StoryRef::kNone || ref.pack < npacks_;
  }

  // ---- Where the files lie, config.np and its journal, the process table.

  void CheckLocations();
  void CheckJournal();
  void CheckConfig();
  void ReportForeignConfig();
  void CheckProcessTable();

  // ---- The checks, file by file.

  // curperm.np.
  void CheckRingHead();
  // Every file: its length and end marker; the reservation files of a new
  // server directory.
  std::optional<GlobalHeader> SizingHeader(int id) const;
  void CheckLengths();
  void CheckEndMarker(ProblemKind kind, const std::string& path, uint64_t data);
  void CheckServerFiles();
  // glob0.dic and glob1.dic.
  void CheckDictionary(int id);
  void CheckCounts(Reader& r, int id, const char* what, uint64_t cnt_at, uint64_t bits_at,
                   uint32_t entries, uint32_t width);
  void CheckLinks(Reader& r, int id, const char* what, uint64_t links_at, uint32_t slots);
  void CheckTexts(Reader& r, int id, uint64_t text_at, const GlobalHeader& h);
  // header.np.
  void CheckStoryCounts();
  // The pack files.
  void CheckHeadlines();
  // linkhdr.np.
  void CheckLinkRecords();

  Platform& platform_;
  const DbDescription& db_;
  const CheckOptions& options_;
  CheckResult* result_;
  ProblemList list_;
  DbFacts facts_;
  uint32_t npacks_ = 0;
  std::vector<uint16_t> story_count_;
};

}  // namespace bv::inspect
