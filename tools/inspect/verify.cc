#include "tools/inspect/verify.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "bv/fatal.h"
#include "config/db_files.h"
#include "procenv/progress.h"

namespace bv::inspect {
namespace {

// Entries of a dictionary table, headline records and count records
// worked out and compared at once.
constexpr uint32_t ENTRIES_PER_CHUNK = 4096;
constexpr uint32_t HEADLINES_PER_CHUNK = 200;
constexpr uint32_t COUNT_RECORDS_PER_CHUNK = 32;
// Problems of the old database listed before the rest are left out.
constexpr size_t MAX_INPUT_PROBLEMS = 20;
// Bytes read from each side at a time when a large region is compared:
// large enough that a read costs little more than the copy it makes.
constexpr size_t COMPARE_BYTES = 1 << 20;
// Pieces verified side by side at most: past a few, the disk is the limit.
constexpr unsigned MAX_THREADS = 4;

// The first byte where two ranges of equal length differ (a at a_off + i
// against b at b_off + i), or where one of them cannot be read.
struct RangeDiff {
  bool differs = false;
  bool unreadable = false;  // a read fell short: at is where the block began
  uint64_t at = 0;          // offset within the range
  uint8_t a = 0, b = 0;
};

// The first byte of a that differs from b (n bytes each), n when none:
// memcmp finds out whether any does at the speed of memory.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) == 0) return n;
  return static_cast<size_t>(std::mismatch(a, a + n, b).first - a);
}

// A block of COMPARE_BYTES holding nothing but one byte value.
const uint8_t* FillBlock(uint8_t fill) {
  static const std::array<std::vector<uint8_t>, 2> blocks = {
      std::vector<uint8_t>(COMPARE_BYTES, 0x00), std::vector<uint8_t>(COMPARE_BYTES, 0xFF)};
  if (fill == 0x00) return blocks[0].data();
  if (fill == 0xFF) return blocks[1].data();
  thread_local std::vector<uint8_t> other;
  if (other.empty() || other[0] != fill) other.assign(COMPARE_BYTES, fill);
  return other.data();
}

// What one piece of the verification found, in the order found, with the
// counts of regions and bytes as they stood then: the pieces run side by
// side and their findings are then taken in the order a verification of
// one piece after another would have made them.
struct Event {
  bool input = false;        // a problem of the old database, else a difference
  bool ends_family = false;  // the rest of the piece's family was given up
  Difference difference;
  Problem problem;
  uint64_t regions = 0, bytes = 0;
};
struct PieceLog {
  std::vector<Event> events;
  size_t differences = 0;
  uint64_t regions = 0, bytes = 0;
};

// Bytes as "12 34 56".
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) out += StrPrintf(i == 0 ? "%02X" : " %02X", bytes[i]);
  return out;
}

std::string RefText(const StoryRef& r) {
  if (r.pack == StoryRef::kNone) return StrPrintf("no pack (FFFF), story %u", r.story);
  return StrPrintf("pack %u, story %u", r.pack, r.story);
}

// What a differing byte of a computed region is, and the field it belongs to.
struct DiffText {
  std::string what;
  std::string expected;
  std::string found;
};
using Describe = std::function<DiffText(size_t at, std::span<const uint8_t> expected,
                                        std::span<const uint8_t> found)>;

// The field [start, start + len) around a differing byte, shown as bytes.
DiffText FieldText(std::string what, std::span<const uint8_t> expected,
                   std::span<const uint8_t> found, size_t start, size_t len) {
  len = std::min(len, expected.size() - start);
  return {std::move(what), Hex(expected.subspan(start, len)), Hex(found.subspan(start, len))};
}

class Verifier {
 public:
  Verifier(const DbDescription& old_db, const DbDescription& new_db, const VerifyOptions& options,
           VerifyResult* result)
      : old_db_(old_db), new_db_(new_db), options_(options), result_(result) {}

  // A verifier of pieces for one thread: the facts of the main one, its own
  // files and buffers, its findings to log.
  explicit Verifier(const Verifier& main)
      : old_db_(main.old_db_),
        new_db_(main.new_db_),
        options_(main.options_),
        result_(main.result_),
        old_(main.old_),
        new_(main.new_),
        current_glob_(main.current_glob_),
        old_stories_(main.old_stories_),
        usable_(main.usable_),
        base_differences_(main.result_->differences.size()) {}

  void Run() {
    DbDescription old_db = old_db_, new_db = new_db_;
    old_db.kind = DbKind::kOld;
    new_db.kind = DbKind::kNew;
    old_ = GatherFacts(old_db);
    new_ = GatherFacts(new_db);
    if (!ReadOldDatabase()) return;
    if (!NewPackCount()) return;
    const uint32_t q = result_->old_npacks, p = result_->new_npacks;
    result_->map = BuildPackMap(q, p, result_->old_ring.current);
    result_->new_header = NewGlobalHeader(result_->old_header, static_cast<int>(p));
    ReadOldStoryCounts();

    VerifySizes();
    if (ProgressDisplay* progress = ActiveProgress()) {
      uint64_t total = 0;
      for (int id = 0; id < NUM_DB_FILES; ++id)
        if (usable_[static_cast<size_t>(id)])
          total += DbFileLength(id, result_->new_npacks, result_->new_header);
      progress->SetTotal(total);
      progress->StartItem("verifying " + new_db_.data_dirs[0], 0);
    }
    RunPieces(Pieces());
  }

 private:
  // ---- Pieces: independent parts of the new database, in the order they
  // are reported. A family of pieces is given up at its first unreadable
  // old region, as one loop over them would be.

  struct Piece {
    int family;
    std::function<void(Verifier&)> run;
  };

  std::vector<Piece> Pieces() const {
    std::vector<Piece> pieces;
    int family = 0;
    auto add = [&](std::function<void(Verifier&)> run) { pieces.push_back({family, std::move(run)}); };
    add([](Verifier& v) { v.VerifyDictionaryHeaders(); });
    for (int g = FID_GLOB0; g <= FID_GLOB1; ++g) {
      ++family;
      add([g](Verifier& v) {
        if (v.Usable(g)) v.VerifyGlobTables(g);
      });
    }
    ++family;
    for (const KntbmFile& f : KNTBM_FILES) add([&f](Verifier& v) { v.VerifyCountFile(f); });
    ++family;
    add([](Verifier& v) { v.VerifyCurperm(); });
    add([](Verifier& v) {
      if (v.Usable(FID_PRFINFO))
        v.ExpectFill(FID_PRFINFO, 0, PRFINFO_SIZE, 0, "prfinfo.dat, renewed empty");
    });
    add([](Verifier& v) { v.VerifyPackHeaders(); });
    ++family;
    for (uint32_t j = 0; j < result_->new_npacks; ++j)
      add([j](Verifier& v) { v.VerifyPackFile(j); });
    ++family;
    for (uint32_t j = 0; j < result_->new_npacks; ++j)
      add([j](Verifier& v) { v.VerifyLinkArea(j); });
    ++family;
    for (const FileSet& set : COPIED_FILE_SETS)
      for (uint32_t j = 0; j < result_->new_npacks; ++j)
        add([&set, j](Verifier& v) { v.VerifySlices(set, j); });
    ++family;
    add([](Verifier& v) { v.VerifyServerFiles(); });
    return pieces;
  }

  // Runs the pieces on a few threads, then takes their findings in order
  // until the differences asked for are found.
  void RunPieces(const std::vector<Piece>& pieces) {
    std::vector<PieceLog> logs(pieces.size());
    std::atomic<size_t> next{0};
    // The first piece that found all the differences asked for: those
    // after it need not run.
    std::atomic<size_t> first_full{pieces.size()};
    auto work = [&]() {
      Verifier v(*this);
      for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
        if (i > first_full.load()) continue;
        v.log_ = &logs[i];
        pieces[i].run(v);
        if (v.Full()) {
          size_t seen = first_full.load();
          while (i < seen && !first_full.compare_exchange_weak(seen, i)) {
          }
        }
      }
    };
    const unsigned threads =
        std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();

    std::vector<bool> ended(static_cast<size_t>(pieces.back().family) + 1, false);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (ended[static_cast<size_t>(pieces[i].family)]) continue;
      for (const Event& e : logs[i].events) {
        if (e.input) {
          InputProblemNow(e.problem);
        } else {
          Differ(e.difference.file, e.difference.offset, e.difference.what,
                 e.difference.expected, e.difference.found);
        }
        if (Full()) {
          result_->regions += e.regions;
          result_->bytes += e.bytes;
          return;
        }
        if (e.ends_family) ended[static_cast<size_t>(pieces[i].family)] = true;
      }
      result_->regions += logs[i].regions;
      result_->bytes += logs[i].bytes;
    }
  }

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
              std::string found) {
    if (Full()) return;
    Difference d{std::move(file), offset, std::move(what), std::move(expected), std::move(found)};
    if (log_) {
      Event e;
      e.difference = std::move(d);
      e.regions = log_->regions;
      e.bytes = log_->bytes;
      log_->events.push_back(std::move(e));
      ++log_->differences;
      return;
    }
    result_->differences.push_back(std::move(d));
    if (Full()) result_->stopped = true;
  }
  // The old database is not one a conversion accepts (or cannot be read):
  // nothing of the new one can be judged against it. ends_family: the
  // pieces after this one of its kind are not verified.
  void InputProblem(ProblemKind kind, const std::string& file, int pack, int record, int64_t offset,
                    std::string text, bool ends_family = false) {
    Problem problem{kind, file, pack, record, offset, std::move(text)};
    if (log_) {
      Event e;
      e.input = true;
      e.ends_family = ends_family;
      e.problem = std::move(problem);
      e.regions = log_->regions;
      e.bytes = log_->bytes;
      log_->events.push_back(std::move(e));
      return;
    }
    InputProblemNow(std::move(problem));
  }
  void InputProblemNow(Problem problem) {
    result_->unreadable = true;
    if (result_->input_problems.size() < MAX_INPUT_PROBLEMS)
      result_->input_problems.push_back(std::move(problem));
  }
  // One more region of len bytes compared.
  void Counted(uint64_t len) {
    uint64_t& regions = log_ ? log_->regions : result_->regions;
    uint64_t& bytes = log_ ? log_->bytes : result_->bytes;
    ++regions;
    bytes += len;
  }
  // len bytes of the new database compared, for the progress display.
  static void Progressed(uint64_t len) {
    if (ProgressDisplay* progress = ActiveProgress()) {
      progress->Add(len);
      progress->Redraw();
    }
  }

  // ---- Files.

  const std::string& OldPath(int id) const { return old_.path[static_cast<size_t>(id)]; }
  const std::string& NewPath(int id) const { return new_.path[static_cast<size_t>(id)]; }
  std::string NewLabel(int id) const { return NewPath(id).empty() ? DbFileName(id) : NewPath(id); }
  Reader& Old(int id) { return Open(old_readers_, id, OldPath(id)); }
  Reader& New(int id) { return Open(new_readers_, id, NewPath(id)); }
  static Reader& Open(std::array<std::unique_ptr<Reader>, NUM_DB_FILES>& readers, int id,
                      const std::string& path) {
    std::unique_ptr<Reader>& r = readers[static_cast<size_t>(id)];
    if (!r) r = std::make_unique<Reader>(path);
    return *r;
  }
  // True when the new file holds at least its data, so its regions can be
  // compared; its length was judged already.
  bool Usable(int id) const { return usable_[static_cast<size_t>(id)] && !Full(); }

  // ---- Primitives. Offsets are those of the new file.

  // The new range must hold the bytes of the old one.
  void ExpectCopy(int new_id, uint64_t new_off, Reader& src, uint64_t src_off, uint64_t len,
                  const std::string& what) {
    if (len == 0 || Full()) return;
    Counted(len);
    const RangeDiff d = Compare(src, src_off, New(new_id), new_off, len);
    if (!d.differs) return;
    if (d.unreadable) {
      Differ(NewLabel(new_id), static_cast<int64_t>(new_off + d.at), what, "readable bytes",
             "a read that fell short (in " + src.path() + " or the new file)");
      return;
    }
    Differ(NewLabel(new_id), static_cast<int64_t>(new_off + d.at),
           StrPrintf("%s, byte %llu of %llu (from %s at %llu)", what.c_str(),
                     static_cast<unsigned long long>(d.at), static_cast<unsigned long long>(len),
                     src.path().c_str(), static_cast<unsigned long long>(src_off + d.at)),
           StrPrintf("%02X", d.a), StrPrintf("%02X", d.b));
  }
  void ExpectCopy(int new_id, uint64_t new_off, int old_id, uint64_t old_off, uint64_t len,
                  const std::string& what) {
    ExpectCopy(new_id, new_off, Old(old_id), old_off, len, what);
  }

  // The new range must hold nothing but the byte fill.
  void ExpectFill(int new_id, uint64_t new_off, uint64_t len, uint8_t fill,
                  const std::string& what) {
    if (len == 0 || Full()) return;
    Counted(len);
    Buffers();
    const uint8_t* expected = FillBlock(fill);
    for (uint64_t done = 0; done < len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(COMPARE_BYTES, len - done));
      std::span<uint8_t> s(block_a_.data(), n);
      if (!New(new_id).ReadAt(new_off + done, s)) {
        Differ(NewLabel(new_id), static_cast<int64_t>(new_off + done), what, "readable bytes",
               "a read that fell short");
        return;
      }
      const size_t i = FirstDifference(s.data(), expected, n);
      if (i < n) {
        const uint64_t at = done + i;
        Differ(NewLabel(new_id), static_cast<int64_t>(new_off + at),
               StrPrintf("%s, byte %llu of %llu", what.c_str(), static_cast<unsigned long long>(at),
                         static_cast<unsigned long long>(len)),
               StrPrintf("%02X", fill), StrPrintf("%02X", s[i]));
        return;
      }
      done += n;
      Progressed(n);
    }
  }

  // The first byte where two ranges differ, compared a large block at a time.
  RangeDiff Compare(Reader& a, uint64_t a_off, Reader& b, uint64_t b_off, uint64_t len) {
    Buffers();
    RangeDiff d;
    for (uint64_t done = 0; done < len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(COMPARE_BYTES, len - done));
      std::span<uint8_t> as(block_a_.data(), n), bs(block_b_.data(), n);
      if (!a.ReadAt(a_off + done, as) || !b.ReadAt(b_off + done, bs)) {
        d.differs = d.unreadable = true;
        d.at = done;
        return d;
      }
      const size_t i = FirstDifference(as.data(), bs.data(), n);
      if (i < n) {
        d.differs = true;
        d.at = done + i;
        d.a = as[i];
        d.b = bs[i];
        return d;
      }
      done += n;
      Progressed(n);
    }
    return d;
  }
  void Buffers() {
    if (block_a_.empty()) {
      block_a_.resize(COMPARE_BYTES);
      block_b_.resize(COMPARE_BYTES);
    }
  }

  // The new range must hold the bytes worked out for it.
  void ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                   const Describe& describe) {
    if (expected.empty() || Full()) return;
    Counted(expected.size());
    Progressed(expected.size());
    found_.resize(expected.size());
    std::span<uint8_t> found(found_.data(), expected.size());
    if (!New(new_id).ReadAt(new_off, found)) {
      DiffText t = describe(0, expected, expected);
      Differ(NewLabel(new_id), static_cast<int64_t>(new_off), t.what, "readable bytes",
             "a read that fell short");
      return;
    }
    const size_t at = FirstDifference(expected.data(), found.data(), expected.size());
    if (at == expected.size()) return;
    DiffText t = describe(at, expected, found);
    Differ(NewLabel(new_id), static_cast<int64_t>(new_off + at), std::move(t.what),
           std::move(t.expected), std::move(t.found));
  }
  // ExpectBytes for a region described by a fixed text, field by field of
  // `field` bytes.
  void ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                   const std::string& what, size_t field = 1) {
    ExpectBytes(new_id, new_off, expected, [&](size_t at, auto exp, auto got) {
      const size_t start = at / field * field;
      return FieldText(StrPrintf("%s, byte %zu", what.c_str(), at), exp, got, start, field);
    });
  }

  // ---- The old database: what the conversion reads before converting.

  bool ReadOldDatabase() {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      const std::vector<int>& dirs = old_.loc.dirs[static_cast<size_t>(id)];
      if (dirs.empty()) {
        InputProblem(ProblemKind::kMissingFile, DbFileName(id), -1, -1, -1,
                     "missing from the old database");
      } else if (dirs.size() > 1) {
        InputProblem(ProblemKind::kDuplicateFile,
                     old_db_.data_dirs[static_cast<size_t>(dirs[1])] + DbFileName(id), -1, -1, -1,
                     "in two data directories of the old database");
      } else if (old_.length[static_cast<size_t>(id)] < 0) {
        InputProblem(ProblemKind::kUnreadable, OldPath(id), -1, -1, -1, "cannot be read");
      }
    }
    const ConfigFacts& c = old_.config;
    if (old_db_.npacks > 0) {
      result_->old_npacks = static_cast<uint32_t>(old_db_.npacks);
    } else if (c.readable && c.config.version == DbConfig::kVersion &&
               c.config.npacks >= MIN_NPACKS && c.config.npacks <= MAX_NPACKS) {
      result_->old_npacks = c.config.npacks;
    } else {
      InputProblem(ProblemKind::kConfig, c.path, -1, -1, -1,
                   "no configuration record of version 7 with a pack count of 4 to 128");
      return false;
    }
    const uint32_t q = result_->old_npacks;
    if (!old_.ring) {
      InputProblem(ProblemKind::kUnreadable, OldPath(FID_CURPERM), -1, -1, 0,
                   "no ring head to read");
      return false;
    }
    result_->old_ring = *old_.ring;
    if (old_.ring->current >= q || old_.ring->oldest >= q) {
      InputProblem(ProblemKind::kRingHead, OldPath(FID_CURPERM), -1, -1, 0,
                   StrPrintf("ring head current %u, oldest %u outside the %u old packs",
                             old_.ring->current, old_.ring->oldest, q));
      return false;
    }
    current_glob_ = FID_GLOB0 + old_.ring->current % 2;
    const std::optional<GlobalHeader>& h =
        old_.glob[static_cast<size_t>(current_glob_ - FID_GLOB0)];
    if (!h) {
      InputProblem(ProblemKind::kUnreadable, OldPath(current_glob_), -1, -1, 0,
                   "no dictionary header to read");
      return false;
    }
    result_->old_header = *h;
    if (h->gstatus == 1) {
      InputProblem(ProblemKind::kDictionaryCorrupt, OldPath(current_glob_), -1, -1, 0,
                   "gstatus 1: a conversion refuses a corrupt dictionary");
      return false;
    }
    // Every file the conversion reads must hold its whole data.
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      if (id == FID_PRFINFO || id == FID_GLOB0 + FID_GLOB1 - current_glob_) continue;
      const int64_t len = old_.length[static_cast<size_t>(id)];
      const uint64_t data = DbFileLength(id, q, *h);
      if (len >= 0 && static_cast<uint64_t>(len) < data) {
        InputProblem(
            ProblemKind::kWrongLength, OldPath(id), -1, -1, -1,
            StrPrintf("length %lld, shorter than the %llu bytes of its %u packs",
                      static_cast<long long>(len), static_cast<unsigned long long>(data), q));
      }
    }
    return !result_->unreadable;
  }

  void ReadOldStoryCounts() {
    const uint32_t q = result_->old_npacks;
    old_stories_.assign(q, 0);
    for (uint32_t p = 0; p < q; ++p) {
      std::array<uint8_t, 2> count{};
      const uint64_t at = uint64_t(p) * NPHDR_SIZE + PackHeader::kStoryCountAt;
      if (!Old(FID_HEADER).ReadAt(at, count)) {
        InputProblem(ProblemKind::kUnreadable, OldPath(FID_HEADER), static_cast<int>(p), -1,
                     static_cast<int64_t>(at), "cannot read the story count");
        return;
      }
      old_stories_[p] = LoadU16(count);
      if (old_stories_[p] > MAX_STORIES && result_->map.new_of_old[p] >= 0) {
        InputProblem(ProblemKind::kStoryCount, OldPath(FID_HEADER), static_cast<int>(p), -1,
                     static_cast<int64_t>(at),
                     StrPrintf("story count %u exceeds %u: a conversion refuses this pack",
                               old_stories_[p], MAX_STORIES));
        old_stories_[p] = MAX_STORIES;
      }
    }
  }

  // The new pack count: config.np, which a complete conversion writes last.
  bool NewPackCount() {
    const ConfigFacts& c = new_.config;
    if (!c.present) {
      Differ(c.path, -1, "config.np, the record a conversion writes last", "present", "missing");
    } else if (!c.readable || c.length != static_cast<int64_t>(DbConfig::kSize)) {
      Differ(c.path, -1, "config.np length", "3",
             StrPrintf("%lld", static_cast<long long>(c.length)));
    }
    if (new_db_.npacks > 0) {
      result_->new_npacks = static_cast<uint32_t>(new_db_.npacks);
    } else if (c.readable && c.config.npacks >= MIN_NPACKS && c.config.npacks <= MAX_NPACKS) {
      result_->new_npacks = c.config.npacks;
    } else if (new_.npacks > 0) {
      result_->new_npacks = new_.npacks;  // from the length of header.np
    } else {
      Differ(c.path, -1, "the new pack count", "4 to 128", "none in config.np or header.np");
      return false;
    }
    if (c.readable) {
      std::array<uint8_t, DbConfig::kSize> expected{};
      DbConfig{DbConfig::kVersion, static_cast<uint16_t>(result_->new_npacks)}.Encode(expected);
      std::array<uint8_t, DbConfig::kSize> found{};
      c.config.Encode(found);
      if (expected != found)
        Differ(c.path, 0, "config.np: version 7 and the new pack count", Hex(expected), Hex(found));
    }
    return true;
  }

  // ---- Every new file: in one directory, its data length + 1 bytes long,
  // the end marker last.

  void VerifySizes() {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      const size_t i = static_cast<size_t>(id);
      const std::vector<int>& dirs = new_.loc.dirs[i];
      if (dirs.empty()) {
        Differ(DbFileName(id), -1, "file of the new database", "present", "missing");
        continue;
      }
      for (size_t k = 1; k < dirs.size(); ++k) {
        Differ(new_db_.data_dirs[static_cast<size_t>(dirs[k])] + DbFileName(id), -1,
               "file of the new database", "in one data directory",
               "also in " + new_db_.data_dirs[static_cast<size_t>(dirs[0])]);
      }
      const uint64_t data = DbFileLength(id, result_->new_npacks, result_->new_header);
      const int64_t len = new_.length[i];
      if (len != static_cast<int64_t>(data + 1)) {
        Differ(NewPath(id), -1, "file length (data and end marker)",
               StrPrintf("%llu", static_cast<unsigned long long>(data + 1)),
               StrPrintf("%lld", static_cast<long long>(len)));
      } else {
        std::array<uint8_t, 1> marker{};
        if (!New(id).ReadAt(data, marker) || marker[0] != END_MARKER)
          Differ(NewPath(id), static_cast<int64_t>(data), "end marker", "04", Hex(marker));
      }
      usable_[i] = len >= 0 && static_cast<uint64_t>(len) >= data;
    }
  }

  // ---- glob0.dic and glob1.dic.

  void VerifyDictionaryHeaders() {
    std::array<uint8_t, GlobalHeader::kSize> header{};
    result_->new_header.Encode(header);
    static constexpr std::array<std::pair<size_t, const char*>, 10> kFields = {{{0, "gstatus"},
                                                                                {1, "maxgword"},
                                                                                {3, "maxsyms"},
                                                                                {5, "gsectsize"},
                                                                                {7, "nsyms"},
                                                                                {9, "sroot"},
                                                                                {11, "ngword"},
                                                                                {13, "groot"},
                                                                                {15, "ngsect"},
                                                                                {16, "ngwbyte"}}};
    for (int g = FID_GLOB0; g <= FID_GLOB1; ++g) {
      if (!Usable(g)) continue;
      ExpectBytes(g, 0, header, [](size_t at, auto exp, auto got) {
        size_t k = 0;
        while (k + 1 < kFields.size() && kFields[k + 1].first <= at) ++k;
        const size_t len = (k + 1 < kFields.size() ? kFields[k + 1].first : GlobalHeader::kSize) -
                           kFields[k].first;
        return FieldText(StrPrintf("dictionary header field %s", kFields[k].second), exp, got,
                         kFields[k].first, len);
      });
    }
    // Both files hold the same dictionary; each is held to it on its own
    // (in a piece of its own), so that a difference names the file that has it.
  }

  // What the new dictionary must hold: the old dictionary as a reader of it
  // sees it (regions not read are empty), every bitmap and count remapped,
  // every other array carried to the same slot, new slots empty.
  void VerifyGlobTables(int id) {
    const GlobalHeader& ho = result_->old_header;
    const GlobalHeader& hn = result_->new_header;
    const GdictLayout lo = GdictFileLayout(ho, PackBitmapWidth(result_->old_npacks));
    const GdictLayout ln = GdictFileLayout(hn, PackBitmapWidth(result_->new_npacks));
    const int src = current_glob_;
    if (ho.nsyms > 0) {
      CountTable(id, "symbol", src, lo.symcnt, lo.symbits, ho.maxsyms, ln.symcnt, ln.symbits,
                 hn.maxsyms);
      CarriedArray(id, "symbol key", src, lo.symkey, ho.maxsyms, ln.symkey, hn.maxsyms, 4, 0x00);
      CarriedArray(id, "symbol link", src, lo.symlink, ho.maxsyms, ln.symlink, hn.maxsyms, 4, 0xFF);
    } else {
      ExpectFill(id, ln.symcnt, ln.subjcnt - ln.symcnt, 0,
                 "symbol table, not written while nsyms is 0");
    }
    const uint32_t subjects = ho.gstatus == 0 ? NSUBJ : 0;
    CountTable(id, "subject", src, lo.subjcnt, lo.subjbits, subjects, ln.subjcnt, ln.subjbits,
               NSUBJ);
    const uint32_t gwords = ho.ngword > 0 ? ho.maxgword : 0;
    CountTable(id, "gword", src, lo.gwcnt, lo.gwbits, gwords, ln.gwcnt, ln.gwbits, hn.maxgword);
    CarriedArray(id, "gword text reference", src, lo.gwtext, gwords, ln.gwtext, hn.maxgword, 4,
                 0x00);
    CarriedArray(id, "gword link", src, lo.gwlink, gwords, ln.gwlink, hn.maxgword, 4, 0xFF);
    const uint32_t text = ho.ngword > 0 ? ho.gsectsize : 0;
    for (int k = 0; k < NGWSECT; ++k) {
      const uint64_t at = ln.gwsect[k];
      const std::string what = StrPrintf("gword text section %d", k);
      ExpectCopy(id, at, src, lo.gwsect[k], text, what);
      ExpectFill(id, at + text, hn.gsectsize - text, 0, what + ", beyond the old section size");
    }
    const uint32_t cores = ho.gstatus == 0 ? NCORE : 0;
    CountTable(id, "core word", src, lo.corecnt, lo.corebits, cores, ln.corecnt, ln.corebits,
               NCORE);
  }

  // A table of counts and pack bitmaps: entry i of the new table has the
  // bits of its old entry moved to the new packs (none when the old count is
  // 0) and their number as its count; entries beyond old_entries are empty.
  void CountTable(int id, const char* name, int src, uint64_t old_cnt, uint64_t old_bits,
                  uint32_t old_entries, uint64_t new_cnt, uint64_t new_bits, uint32_t new_entries) {
    const uint32_t wo = PackBitmapWidth(result_->old_npacks);
    const uint32_t wn = PackBitmapWidth(result_->new_npacks);
    std::vector<uint8_t> ocnt(2 * size_t(ENTRIES_PER_CHUNK)), obits(size_t(wo) * ENTRIES_PER_CHUNK);
    std::vector<uint8_t> ncnt(2 * size_t(ENTRIES_PER_CHUNK)), nbits(size_t(wn) * ENTRIES_PER_CHUNK);
    for (uint32_t first = 0; first < new_entries && !Full(); first += ENTRIES_PER_CHUNK) {
      const uint32_t k = std::min(ENTRIES_PER_CHUNK, new_entries - first);
      const uint32_t from_old = first < old_entries ? std::min(k, old_entries - first) : 0;
      std::fill(ncnt.begin(), ncnt.end(), 0);
      std::fill(nbits.begin(), nbits.end(), 0);
      if (from_old > 0) {
        std::span<uint8_t> oc(ocnt.data(), 2 * size_t(from_old)),
            ob(obits.data(), size_t(wo) * from_old);
        if (!Old(src).ReadAt(old_cnt + 2ull * first, oc) ||
            !Old(src).ReadAt(old_bits + uint64_t(wo) * first, ob)) {
          InputProblem(ProblemKind::kUnreadable, OldPath(src), -1, static_cast<int>(first),
                       static_cast<int64_t>(old_cnt + 2ull * first),
                       StrPrintf("cannot read the %s table", name));
          return;
        }
        for (uint32_t i = 0; i < from_old; ++i) {
          if (LoadU16(oc, 2 * size_t(i)) == 0) continue;
          uint16_t count = 0;
          for (uint32_t p = 0; p < result_->old_npacks; ++p) {
            const int q = result_->map.new_of_old[p];
            if (q < 0 || !HasPack(ob.subspan(size_t(wo) * i, wo), p)) continue;
            uint8_t& byte = nbits[size_t(wn) * i + uint32_t(q) / 8];
            byte = static_cast<uint8_t>(byte | (1u << (uint32_t(q) % 8)));
            ++count;
          }
          StoreU16(ncnt, 2 * size_t(i), count);
        }
      }
      auto entry_text = [name, first](const char* part, size_t entry) {
        return StrPrintf("%s %zu %s", name, first + entry, part);
      };
      ExpectBytes(id, new_cnt + 2ull * first, std::span<const uint8_t>(ncnt.data(), 2 * size_t(k)),
                  [&](size_t at, auto exp, auto got) {
                    return FieldText(entry_text("count", at / 2), exp, got, at / 2 * 2, 2);
                  });
      ExpectBytes(id, new_bits + uint64_t(wn) * first,
                  std::span<const uint8_t>(nbits.data(), size_t(wn) * k),
                  [&](size_t at, auto exp, auto got) {
                    return FieldText(entry_text("pack bitmap", at / wn), exp, got, at / wn * wn,
                                     wn);
                  });
    }
  }

  // An array of fixed-size elements carried slot for slot; slots beyond
  // old_entries hold the fill byte.
  void CarriedArray(int id, const char* name, int src, uint64_t old_at, uint32_t old_entries,
                    uint64_t new_at, uint32_t new_entries, uint32_t element, uint8_t fill) {
    std::vector<uint8_t> buf(size_t(element) * ENTRIES_PER_CHUNK);
    for (uint32_t first = 0; first < new_entries && !Full(); first += ENTRIES_PER_CHUNK) {
      const uint32_t k = std::min(ENTRIES_PER_CHUNK, new_entries - first);
      const uint32_t from_old = first < old_entries ? std::min(k, old_entries - first) : 0;
      std::fill(buf.begin(), buf.end(), fill);
      std::span<uint8_t> o(buf.data(), size_t(element) * from_old);
      if (!Old(src).ReadAt(old_at + uint64_t(element) * first, o)) {
        InputProblem(ProblemKind::kUnreadable, OldPath(src), -1, static_cast<int>(first),
                     static_cast<int64_t>(old_at + uint64_t(element) * first),
                     StrPrintf("cannot read the %s array", name));
        return;
      }
      ExpectBytes(id, new_at + uint64_t(element) * first,
                  std::span<const uint8_t>(buf.data(), size_t(element) * k),
                  [&](size_t at, auto exp, auto got) {
                    const size_t slot = at / element;
                    return FieldText(StrPrintf("%s of slot %zu%s", name, first + slot,
                                               first + slot >= old_entries ? " (no old slot)" : ""),
                                     exp, got, slot * element, element);
                  });
    }
  }

  // ---- Count bitmaps: each used entry of an old pack moves to its new pack.

  void VerifyCountFile(const KntbmFile& f) {
    const uint32_t q = result_->old_npacks, p = result_->new_npacks;
    const size_t orec = size_t(CountEntry::kSize) * q, nrec = size_t(CountEntry::kSize) * p;
    std::vector<uint8_t> old_block(orec * COUNT_RECORDS_PER_CHUNK),
        expected(nrec * COUNT_RECORDS_PER_CHUNK);
    {
      if (!Usable(f.file_id)) return;
      for (uint32_t first = 0; first < f.records && !Full(); first += COUNT_RECORDS_PER_CHUNK) {
        const uint32_t k = std::min(COUNT_RECORDS_PER_CHUNK, f.records - first);
        std::span<uint8_t> ob(old_block.data(), orec * k);
        if (!Old(f.file_id).ReadAt(uint64_t(first) * orec, ob)) {
          InputProblem(ProblemKind::kUnreadable, OldPath(f.file_id), -1, static_cast<int>(first),
                       static_cast<int64_t>(uint64_t(first) * orec), "cannot read count records",
                       true);
          return;
        }
        std::fill(expected.begin(), expected.end(), 0);
        for (uint32_t r = 0; r < k; ++r) {
          for (uint32_t j = 0; j < p; ++j) {
            const int from = result_->map.old_of_new[j];
            if (from < 0) continue;
            const uint8_t* entry = ob.data() + r * orec + CountEntry::kSize * size_t(from);
            if (LoadU16(std::span<const uint8_t>(entry, 2)) == 0) continue;
            std::copy(entry, entry + CountEntry::kSize,
                      expected.begin() + r * nrec + CountEntry::kSize * j);
          }
        }
        ExpectBytes(
            f.file_id, uint64_t(first) * nrec, std::span<const uint8_t>(expected.data(), nrec * k),
            [&](size_t at, auto exp, auto got) {
              const size_t record = first + at / nrec;
              const size_t pack = at % nrec / CountEntry::kSize;
              const int from = result_->map.old_of_new[pack];
              return FieldText(
                  from < 0
                      ? StrPrintf("record %zu, entry of new pack %zu (starts empty)", record, pack)
                      : StrPrintf("record %zu, entry of new pack %zu (old pack %d)", record, pack,
                                  from),
                  exp, got, at / CountEntry::kSize * CountEntry::kSize, CountEntry::kSize);
            });
      }
    }
  }

  // ---- curperm.np: the new ring head, then the tables carried, the
  // per-gword table grown with 0xFFFF.

  void VerifyCurperm() {
    if (!Usable(FID_CURPERM)) return;
    const PackMap& map = result_->map;
    const int oldest = map.new_of_old[result_->old_ring.oldest];
    std::array<uint8_t, RingHead::kSize> head{};
    RingHead{static_cast<uint16_t>(map.new_current), static_cast<uint16_t>(oldest < 0 ? 0 : oldest)}
        .Encode(head);
    ExpectBytes(FID_CURPERM, 0, head, [](size_t at, auto exp, auto got) {
      return FieldText(at < 2 ? "ring head: current pack" : "ring head: oldest pack", exp, got,
                       at / 2 * 2, 2);
    });
    const CurpermLayout to = CurpermLayoutFor(result_->new_header.maxgword);
    const CurpermLayout from = CurpermLayoutFor(result_->old_header.maxgword);
    for (int t = 0; t < CURPERM_TABLES; ++t) {
      const CurpermTable& n = to.table[static_cast<size_t>(t)];
      const CurpermTable& o = from.table[static_cast<size_t>(t)];
      const std::string what = StrPrintf("pack table %d", t + 1);
      ExpectCopy(FID_CURPERM, n.offset, FID_CURPERM, o.offset, o.bytes(), what);
      if (n.bytes() > o.bytes())
        ExpectFill(FID_CURPERM, n.offset + o.bytes(), n.bytes() - o.bytes(), 0xFF,
                   what + ", new gword slots");
    }
  }

  // ---- header.np: each surviving header moved, a fresh one for each pack
  // that starts empty.

  void VerifyPackHeaders() {
    if (!Usable(FID_HEADER)) return;
    std::array<uint8_t, NPHDR_SIZE> fresh{};
    InitNphdr(fresh.data());
    for (uint32_t j = 0; j < result_->new_npacks && !Full(); ++j) {
      const int from = result_->map.old_of_new[j];
      const uint64_t at = NphdrOffset(j);
      if (from < 0) {
        ExpectBytes(FID_HEADER, at, fresh, StrPrintf("fresh pack header of new pack %u", j));
      } else {
        ExpectCopy(FID_HEADER, at, FID_HEADER, NphdrOffset(static_cast<uint32_t>(from)), NPHDR_SIZE,
                   StrPrintf("pack header of new pack %u (old pack %d)", j, from));
      }
    }
  }

  // ---- Pack files.

  // A reference renumbered for the new database; a reference into a dropped
  // pack goes to the new current pack, or (clear) becomes none.
  StoryRef Renumber(StoryRef ref, bool clear, const std::string& file, uint64_t at) {
    if (ref.pack == StoryRef::kNone) return ref;
    if (ref.pack >= result_->old_npacks) {
      InputProblem(
          ProblemKind::kHeadlineReference, file, -1, -1, static_cast<int64_t>(at),
          StrPrintf("reference names pack %u, beyond the %u old packs: a conversion refuses it",
                    ref.pack, result_->old_npacks));
      return ref;
    }
    const int to = result_->map.new_of_old[ref.pack];
    if (to >= 0) {
      ref.pack = static_cast<uint16_t>(to);
    } else if (clear) {
      ref = {StoryRef::kNone, 0xFFFF};
    } else {
      ref.pack = static_cast<uint16_t>(result_->new_npacks - 1);
    }
    return ref;
  }

  void VerifyPackFile(uint32_t j) {
    std::vector<uint8_t> buf(size_t(HEADLINES_PER_CHUNK) * Headline::kSize);
    {
      const PackSlot to = PackSlotOf(j);
      const int to_id = FID_NP0 + to.file;
      if (!Usable(to_id)) return;
      const int from = result_->map.old_of_new[j];
      if (from < 0) {
        ExpectFill(to_id, to.mapoff, PACK_SLOT_SIZE, 0,
                   StrPrintf("slot of new pack %u (starts empty)", j));
        return;
      }
      const PackSlot src = PackSlotOf(static_cast<uint32_t>(from));
      const int src_id = FID_NP0 + src.file;
      const std::string pack = StrPrintf("new pack %u (old pack %d)", j, from);
      ExpectCopy(to_id, to.mapoff, src_id, src.mapoff, MAPOFF_SIZE, "offset map of " + pack);

      const uint32_t stories = old_stories_[static_cast<size_t>(from)];
      const uint64_t old_table = src.headlines;
      const uint64_t new_table = to.headlines;
      for (uint32_t first = 0; first < stories && !Full(); first += HEADLINES_PER_CHUNK) {
        const uint32_t k = std::min(HEADLINES_PER_CHUNK, stories - first);
        std::span<uint8_t> hs(buf.data(), size_t(k) * Headline::kSize);
        const uint64_t old_at = old_table + uint64_t(first) * Headline::kSize;
        if (!Old(src_id).ReadAt(old_at, hs)) {
          InputProblem(ProblemKind::kUnreadable, OldPath(src_id), from,
                       static_cast<int>(first), static_cast<int64_t>(old_at),
                       "cannot read headlines", true);
          return;
        }
        for (uint32_t s = 0; s < k; ++s) {
          for (size_t i = 0; i < Headline::kNumRefs; ++i) {
            const size_t off = size_t(s) * Headline::kSize + Headline::RefOffset(i);
            Renumber(StoryRef::Decode(hs, off), i >= 4, OldPath(src_id), old_at + off)
                .Encode(hs, off);
          }
        }
        ExpectBytes(
            to_id, new_table + uint64_t(first) * Headline::kSize, hs,
            [&](size_t at, auto exp, auto got) {
              const size_t s = first + at / Headline::kSize;
              const size_t field = at % Headline::kSize;
              if (field < Headline::kDataSize) {
                return FieldText(StrPrintf("headline %zu of %s, headline data", s, pack.c_str()),
                                 exp, got, at, 1);
              }
              const size_t ref = (field - Headline::kDataSize) / StoryRef::kSize;
              const size_t start = at - (field - Headline::kDataSize) % StoryRef::kSize;
              return DiffText{
                  StrPrintf("headline %zu of %s, reference %zu", s, pack.c_str(), ref + 1),
                  RefText(StoryRef::Decode(exp, start)), RefText(StoryRef::Decode(got, start))};
            });
      }
      ExpectFill(to_id, new_table + uint64_t(stories) * Headline::kSize,
                 uint64_t(MAX_STORIES - stories) * Headline::kSize, 0,
                 "headline records beyond the story count of " + pack);
      ExpectCopy(to_id, to.text, src_id, src.text, TEXT_AREA_SIZE, "story text area of " + pack);
    }
  }

  // ---- linkhdr.np: each surviving area moved with the references of its
  // records in use renumbered; an empty pack's area all zero.

  void VerifyLinkArea(uint32_t j) {
    if (!Usable(FID_LINKHDR)) return;
    std::vector<uint8_t> buf(LINK_BITMAPS_AT);
    {
      const uint64_t to = LinkAreaOffset(j);
      const int from = result_->map.old_of_new[j];
      if (from < 0) {
        ExpectFill(FID_LINKHDR, to, LINK_AREA_SIZE, 0,
                   StrPrintf("link area of new pack %u (starts empty)", j));
        return;
      }
      const uint64_t src = LinkAreaOffset(static_cast<uint32_t>(from));
      if (!Old(FID_LINKHDR).ReadAt(src, buf)) {
        InputProblem(ProblemKind::kUnreadable, OldPath(FID_LINKHDR), from, -1,
                     static_cast<int64_t>(src), "cannot read a link area", true);
        return;
      }
      const LinkHeader head = LinkHeader::Decode(buf);
      for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
        if (!head.InUse(s)) continue;
        const size_t rec = LINK_RECORDS_AT + size_t(s) * LinkStory::kSize;
        const size_t n =
            std::min<size_t>(LoadU16(buf, rec + LinkStory::kNrefsAt), LinkStory::kMaxRefs);
        for (size_t i = 0; i < n; ++i) {
          const size_t off = rec + LinkStory::kRefsAt + StoryRef::kSize * i;
          Renumber(StoryRef::Decode(buf, off), false, OldPath(FID_LINKHDR), src + off)
              .Encode(buf, off);
        }
      }
      const std::string pack = StrPrintf("new pack %u (old pack %d)", j, from);
      ExpectBytes(FID_LINKHDR, to, buf, [&](size_t at, auto exp, auto got) {
        if (at < LINK_RECORDS_AT) return FieldText("link header of " + pack, exp, got, at, 1);
        const size_t s = (at - LINK_RECORDS_AT) / LinkStory::kSize;
        const size_t field = (at - LINK_RECORDS_AT) % LinkStory::kSize;
        if (field >= LinkStory::kRefsAt &&
            field < LinkStory::kRefsAt + StoryRef::kSize * LinkStory::kMaxRefs) {
          const size_t start = at - (field - LinkStory::kRefsAt) % StoryRef::kSize;
          return DiffText{StrPrintf("link record %zu of %s, reference %zu", s, pack.c_str(),
                                    (field - LinkStory::kRefsAt) / StoryRef::kSize + 1),
                          RefText(StoryRef::Decode(exp, start)),
                          RefText(StoryRef::Decode(got, start))};
        }
        return FieldText(StrPrintf("link record %zu of %s", s, pack.c_str()), exp, got, at, 1);
      });
      ExpectCopy(FID_LINKHDR, to + LINK_BITMAPS_AT, FID_LINKHDR, src + LINK_BITMAPS_AT,
                 LINK_AREA_SIZE - LINK_BITMAPS_AT, "link bitmaps of " + pack);
    }
  }

  // ---- The file sets: each new pack's slices those of its old pack, zero
  // for a pack that starts empty.

  void VerifySlices(const FileSet& set, uint32_t j) {
    const uint32_t q = result_->old_npacks, p = result_->new_npacks;
    {
      {
        const int to_id = SliceFileId(set, j);
        if (!Usable(to_id)) return;
        const int from = result_->map.old_of_new[j];
        if (from < 0) {
          ExpectFill(to_id, SliceOffset(set, j), set.size, 0,
                     StrPrintf("slice of new pack %u (starts empty)", j));
          ExpectFill(to_id, SecondSliceOffset(set, p, j), set.extra, 0,
                     StrPrintf("second slice of new pack %u (starts empty)", j));
          return;
        }
        const uint32_t o = static_cast<uint32_t>(from);
        const int src_id = SliceFileId(set, o);
        ExpectCopy(to_id, SliceOffset(set, j), src_id, SliceOffset(set, o), set.size,
                   StrPrintf("slice of new pack %u (old pack %d)", j, from));
        ExpectCopy(to_id, SecondSliceOffset(set, p, j), src_id, SecondSliceOffset(set, q, o),
                   set.extra, StrPrintf("second slice of new pack %u (old pack %d)", j, from));
      }
    }
  }

  // ---- The reservation files of the new server directory.

  void VerifyServerFiles() {
    for (const ReservationFile& f : ReservationFiles(result_->new_npacks)) {
      if (Full()) return;
      const std::string path = new_db_.server_dir + std::string(f.name);
      const bool present = Host().Exists(path);
      if (std::string_view(f.name) == DUMMY_DB_NAME) {
        if (present)
          Differ(path, -1, "the reserve, deleted when a conversion completes", "absent", "present");
        continue;
      }
      if (!present) {
        Differ(path, -1, "reservation file of the new server directory", "present", "missing");
        continue;
      }
      Reader r(path);
      const int64_t len = r.size();
      std::array<uint8_t, 1> marker{};
      if (len != static_cast<int64_t>(f.size + 1)) {
        Differ(path, -1, "reservation file length (size and end marker)",
               StrPrintf("%llu", static_cast<unsigned long long>(f.size + 1)),
               StrPrintf("%lld", static_cast<long long>(len)));
      } else if (!r.ReadAt(f.size, marker) || marker[0] != END_MARKER) {
        Differ(path, static_cast<int64_t>(f.size), "end marker", "04", Hex(marker));
      }
    }
  }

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
  std::vector<uint8_t> found_, block_a_, block_b_;
};

}  // namespace

VerifyResult VerifyConversion(const DbDescription& old_db, const DbDescription& new_db,
                              const VerifyOptions& options) {
  VerifyResult result;
  result.old_db = old_db;
  result.new_db = new_db;
  Verifier(old_db, new_db, options, &result).Run();
  return result;
}

int ExitStatus(const VerifyResult& result) {
  if (result.unreadable) return 2;
  return result.differences.empty() ? 0 : 1;
}

}  // namespace bv::inspect
