// The verification behind `bvdb verify`, as its parts share it: the facts
// of both databases, how a difference or a problem of the old database is
// reported (directly, or into the log of the piece that runs), and the
// primitives every rule is made of. The rules stand in files of their own,
// grouped as format/ groups the files: verify_gdict.cc (glob0.dic,
// glob1.dic), verify_count_files.cc, verify_curperm.cc,
// verify_pack_headers.cc (header.np), verify_pack_files.cc (np0..np3),
// verify_link_areas.cc (linkhdr.np) and verify_file_table.cc (lengths and
// end markers, the file sets, the reservation files).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/inspect/compare.h"
#include "tools/inspect/piece_runner.h"
#include "tools/inspect/verify.h"

namespace bv::inspect {

class Verifier {
 public:
  Verifier(Platform& platform, const DbDescription& old_db, const DbDescription& new_db,
           const VerifyOptions& options, VerifyResult* result)
      : platform_(platform),
        old_db_(old_db),
        new_db_(new_db),
        options_(options),
        result_(result),
        comparer_(options.progress) {}

  // A verifier of pieces for one thread: the facts of the main one, its own
  // files and buffers, its findings to log.
  explicit Verifier(const Verifier& main)
      : platform_(main.platform_),
        old_db_(main.old_db_),
        new_db_(main.new_db_),
        options_(main.options_),
        result_(main.result_),
        old_(main.old_),
        new_(main.new_),
        current_glob_(main.current_glob_),
        old_stories_(main.old_stories_),
        usable_(main.usable_),
        base_differences_(main.result_->differences.size()),
        comparer_(main.options_.progress) {}

  void Run();

 private:
  // ---- Pieces: independent parts of the new database, in the order they
  // are reported. A family of pieces is given up at its first unreadable
  // old region, as one loop over them would be.

  struct Piece {
    int family;
    std::function<void(Verifier&)> run;
  };
  std::vector<Piece> Pieces() const;
  // Runs the pieces side by side, then takes their findings in order until
  // the differences asked for are found.
  void RunPieces(const std::vector<Piece>& pieces);

  // ---- Reporting.

  // Differences found so far: those of the result, and in a piece those
  // of the result before the pieces and of the piece.
  size_t DifferencesFound() const {
    return log_ ? base_differences_ + log_->differences : result_->differences.size();
  }
  bool Full() const {
    return options_.max_differences != 0 && DifferencesFound() >= options_.max_differences;
  }
  void Differ(std::string file, int64_t offset, std::string what, std::string expected,
              std::string found);
  // The old database is not one a conversion accepts (or cannot be read):
  // nothing of the new one can be judged against it. ends_family: the
  // pieces after this one of its kind are not verified.
  void InputProblem(ProblemKind kind, const std::string& file, int pack, int record, int64_t offset,
                    std::string text, bool ends_family = false);
  void InputProblemNow(Problem problem);
  // One more region of len bytes compared.
  void Counted(uint64_t len);

  // ---- Files.

  const std::string& OldPath(int id) const { return old_.path[static_cast<size_t>(id)]; }
  const std::string& NewPath(int id) const { return new_.path[static_cast<size_t>(id)]; }
  std::string NewLabel(int id) const { return NewPath(id).empty() ? DbFileName(id) : NewPath(id); }
  Reader& Old(int id) { return Open(old_readers_, id, OldPath(id)); }
  Reader& New(int id) { return Open(new_readers_, id, NewPath(id)); }
  Reader& Open(std::array<std::unique_ptr<Reader>, NUM_DB_FILES>& readers, int id,
               const std::string& path);
  // True when the new file holds at least its data, so its regions can be
  // compared; its length was judged already.
  bool Usable(int id) const { return usable_[static_cast<size_t>(id)] && !Full(); }

  // ---- Primitives. Offsets are those of the new file.

  // The new range must hold the bytes of the old one.
  void ExpectCopy(int new_id, uint64_t new_off, Reader& src, uint64_t src_off, uint64_t len,
                  const std::string& what);
  void ExpectCopy(int new_id, uint64_t new_off, int old_id, uint64_t old_off, uint64_t len,
                  const std::string& what) {
    ExpectCopy(new_id, new_off, Old(old_id), old_off, len, what);
  }
  // The new range must hold nothing but the byte fill.
  void ExpectFill(int new_id, uint64_t new_off, uint64_t len, uint8_t fill,
                  const std::string& what);
  // The new range must hold the bytes worked out for it.
  void ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                   const Describe& describe);
  // ExpectBytes for a region described by a fixed text, field by field of
  // `field` bytes.
  void ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                   const std::string& what, size_t field = 1);

  // ---- The old database: what the conversion reads before converting.

  bool ReadOldDatabase();
  void ReadOldStoryCounts();
  // The new pack count: config.np, which a complete conversion writes last.
  bool NewPackCount();

  // ---- The rules, file by file.

  // Every new file: in one directory, its data length + 1 bytes long, the
  // end marker last.
  void VerifySizes();
  // glob0.dic and glob1.dic.
  void VerifyDictionaryHeaders();
  void VerifyGlobTables(int id);
  void CountTable(int id, const char* name, int src, uint64_t old_cnt, uint64_t old_bits,
                  uint32_t old_entries, uint64_t new_cnt, uint64_t new_bits, uint32_t new_entries);
  void CarriedArray(int id, const char* name, int src, uint64_t old_at, uint32_t old_entries,
                    uint64_t new_at, uint32_t new_entries, uint32_t element, uint8_t fill);
  // Count bitmaps.
  void VerifyCountFile(const KntbmFile& f);
  // curperm.np.
  void VerifyCurperm();
  // header.np.
  void VerifyPackHeaders();
  // Pack files.
  StoryRef Renumber(StoryRef ref, bool clear, const std::string& file, uint64_t at);
  void VerifyPackFile(uint32_t j);
  // linkhdr.np.
  void VerifyLinkArea(uint32_t j);
  // The file sets.
  void VerifySlices(const FileSet& set, uint32_t j);
  // prfinfo.dat.
  void VerifyProfileInfo();
  // The reservation files of the new server directory.
  void VerifyServerFiles();

  Platform& platform_;
  const DbDescription& old_db_;
  const DbDescription& new_db_;
  const VerifyOptions& options_;
  VerifyResult* result_;
  DbFacts old_, new_;
  int current_glob_ = FID_GLOB0;
  std::vector<uint16_t> old_stories_;
  std::array<bool, NUM_DB_FILES> usable_{};
  size_t base_differences_ = 0;
  PieceLog* log_ = nullptr;  // while a piece runs
  std::array<std::unique_ptr<Reader>, NUM_DB_FILES> old_readers_, new_readers_;
  std::vector<uint8_t> found_;
  RangeComparer comparer_;
};

}  // namespace bv::inspect
