/*
 * Judges whether the old database can be the source, works out from it what the new one must hold,
 * and compares the two region by region. VerifyConversion makes a Verifier whose Run does the
 * preparing steps on one thread, writing straight into the result, and then hands the rules over
 * as pieces to worker threads. A piece writes into its own log through the same reporting methods,
 * and the logs are replayed into the result in piece order. The preparing steps depend on each
 * other: the pack counts and the old ring head give the pack map, and VerifySizes sets the usable
 * flags that the workers' copies take over.
 */
#include "tools/inspect/verify.h"

#include <algorithm>
#include <memory>

#include "config/db_files.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"
#include "tools/inspect/old_database.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {
namespace {

// Problems of the old database listed before the rest are left out.
constexpr size_t MAX_INPUT_PROBLEMS = 20;
// Pieces verified side by side at most: past a few, the disk is the limit.
constexpr unsigned MAX_THREADS = 4;

}  // namespace

void Verifier::Run() {
  // The members are references to the caller's constant descriptions, so the kinds are set on
  // copies before the facts are gathered.
  DbDescription old_db = old_db_, new_db = new_db_;
  old_db.kind = DbKind::kOld;
  new_db.kind = DbKind::kNew;
  old_ = GatherFacts(platform_, old_db);
  new_ = GatherFacts(platform_, new_db);
  for (const DbFacts* facts : {&new_, &old_}) {
    const std::string& journal = facts->config.journal;
    if (journal.empty()) continue;
    // Converting in place, the old server directory is the new one.
    const std::optional<FileIdentity> id = platform_.Identify(journal);
    // A journal counts as told when an entry has the same path or the same file identity, so one
    // reached from both databases is listed once. Without an identity only the path decides.
    bool told = false;
    for (const Problem& p : result_->interrupted_commits)
      told |= p.file == journal || (id && platform_.Identify(p.file) == id);
    if (!told) result_->interrupted_commits.push_back(InterruptedCommit(journal));
  }
  // The two early returns end differently: here the input problems make the exit status 2, while a
  // missing new pack count is a difference of the new database and gives 1.
  if (!ReadOldDatabase()) return;
  if (!NewPackCount()) return;
  const uint32_t q = result_->old_npacks, p = result_->new_npacks;
  // Both pack counts and the old ring's current pack must be settled by now, since the map and the
  // expected header are built from them.
  result_->map = BuildPackMap(q, p, result_->old_ring.current);
  result_->new_header = NewGlobalHeader(result_->old_header, static_cast<int>(p));
  // Needs the map, because a story count is judged only for a pack that survives. A problem found
  // here does not end the run, so the differences are still gathered.
  ReadOldStoryCounts();

  VerifySizes();
  // The total is made of the data lengths of the usable files, without their end markers; files
  // found missing or too short add nothing to it.
  if (ProgressDisplay* progress = options_.progress) {
    uint64_t total = 0;
    for (int id = 0; id < NUM_DB_FILES; ++id)
      if (usable_[static_cast<size_t>(id)])
        total += DbFileLength(id, result_->new_npacks, result_->new_header);
    progress->SetTotal(total);
    progress->StartItem("verifying " + new_db_.data_dirs[0], 0);
  }
  RunPieces(Pieces());
}

// The order of the add calls is the order in which findings are reported. The family number groups
// pieces that are given up together, so moving a piece to another family changes what is still
// verified after an unreadable old region.
std::vector<Verifier::Piece> Verifier::Pieces() const {
  std::vector<Piece> pieces;
  int family = 0;
  auto add = [&](std::function<void(Verifier&)> run) {
    pieces.push_back({family, std::move(run)});
  };
  add([](Verifier& v) { v.VerifyDictionaryHeaders(); });
  // The dictionary files get a family apiece, so trouble in the old data behind one does not end
  // the verification of the other.
  for (int g = FID_GLOB0; g <= FID_GLOB1; ++g) {
    ++family;
    add([g](Verifier& v) {
      if (v.Usable(g)) v.VerifyGlobTables(g);
    });
  }
  ++family;
  // The lambda keeps a reference to the table entry, so the table must outlive the pieces.
  for (const KntbmFile& f : KNTBM_FILES) add([&f](Verifier& v) { v.VerifyCountFile(f); });
  ++family;
  add([](Verifier& v) { v.VerifyCurperm(); });
  add([](Verifier& v) { v.VerifyProfileInfo(); });
  add([](Verifier& v) { v.VerifyPackHeaders(); });
  ++family;
  // The pack number is captured by value, as the loop variable is gone by the time the piece runs.
  for (uint32_t j = 0; j < result_->new_npacks; ++j) add([j](Verifier& v) { v.VerifyPackFile(j); });
  ++family;
  for (uint32_t j = 0; j < result_->new_npacks; ++j) add([j](Verifier& v) { v.VerifyLinkArea(j); });
  ++family;
  for (const FileSet& set : COPIED_FILE_SETS)
    for (uint32_t j = 0; j < result_->new_npacks; ++j)
      add([&set, j](Verifier& v) { v.VerifySlices(set, j); });
  ++family;
  add([](Verifier& v) { v.VerifyServerFiles(); });
  return pieces;
}

void Verifier::RunPieces(const std::vector<Piece>& pieces) {
  // A worker gets a Verifier copied from this one, with its own readers and buffers, so workers
  // share no file position or scratch memory. The copy also notes how many differences were found
  // before the pieces: with a limit of 20 and 3 found by then, a piece is full after 17 of its
  // own.
  const std::vector<PieceLog> logs =
      inspect::RunPieces(pieces.size(), MAX_THREADS, [this, &pieces]() -> PieceWorker {
        // Held by a shared pointer so that copies of the returned callable go on using the same
        // verifier and its open files from piece to piece.
        auto v = std::make_shared<Verifier>(*this);
        return [v, &pieces](size_t i, PieceLog& log) {
          // From here on Differ, InputProblem and Counted write to this piece's log instead of the
          // shared result, which other threads must not see changed.
          v->log_ = &log;
          pieces[i].run(*v);
          return v->Full();
        };
      });
  std::vector<int> families;
  for (const Piece& piece : pieces) families.push_back(piece.family);
  // Runs on the main verifier, whose log_ is null, so Differ now appends to the result itself.
  // Workers cannot know what other pieces found, so together they may log more than the limit;
  // returning Full() after an event is what cuts the list at the right place.
  const Compared compared = TakeInOrder(families, logs, [this](const Event& e) {
    if (e.input) {
      InputProblemNow(e.problem);
    } else {
      Differ(e.difference.file, e.difference.offset, e.difference.what, e.difference.expected,
             e.difference.found);
    }
    return Full();
  });
  result_->regions += compared.regions;
  result_->bytes += compared.bytes;
}

// ---- Reporting.

void Verifier::Differ(std::string file, int64_t offset, std::string what, std::string expected,
                      std::string found) {
  // Findings past the limit are dropped here, so callers need not check before reporting. With a
  // limit of 0 Full() is never true.
  if (Full()) return;
  Difference d{std::move(file), offset, std::move(what), std::move(expected), std::move(found)};
  if (log_) {
    Event e;
    e.difference = std::move(d);
    // The event carries the piece's counts as they stood at this moment, not its final ones.
    e.regions = log_->regions;
    e.bytes = log_->bytes;
    log_->events.push_back(std::move(e));
    ++log_->differences;
    return;
  }
  result_->differences.push_back(std::move(d));
  // Set as soon as the limit is reached, whether or not another difference would have followed.
  if (Full()) result_->stopped = true;
}

void Verifier::InputProblem(ProblemKind kind, const std::string& file, int pack, int record,
                            int64_t offset, std::string text, bool ends_family) {
  Problem problem{kind, file, pack, record, offset, std::move(text)};
  // Only the log carries ends_family; outside a piece it has no effect, and the caller must stop
  // by itself. Input problems do not count towards the limit on differences.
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

void Verifier::InputProblemNow(Problem problem) {
  // Set even when the list is full and the problem itself is left out, so the exit status does not
  // depend on how many are listed.
  result_->unreadable = true;
  if (result_->input_problems.size() < MAX_INPUT_PROBLEMS)
    result_->input_problems.push_back(std::move(problem));
}

void Verifier::Counted(uint64_t len) {
  uint64_t& regions = log_ ? log_->regions : result_->regions;
  uint64_t& bytes = log_ ? log_->bytes : result_->bytes;
  ++regions;
  bytes += len;
}

// ---- Files.

Reader& Verifier::Open(std::array<std::unique_ptr<Reader>, NUM_DB_FILES>& readers, int id,
                       const std::string& path) {
  // A reader is made at the first use of its file and kept as long as this verifier, so later
  // regions of the same file reuse it.
  std::unique_ptr<Reader>& r = readers[static_cast<size_t>(id)];
  if (!r) r = std::make_unique<Reader>(platform_, path);
  return *r;
}

// ---- Primitives.

void Verifier::ExpectCopy(int new_id, uint64_t new_off, Reader& src, uint64_t src_off, uint64_t len,
                          const std::string& what) {
  // Empty regions are not counted, and once the limit is reached no more is read.
  if (len == 0 || Full()) return;
  Counted(len);
  // d.at counts from the start of the range. With new_off 1000, src_off 400 and d.at 5, the
  // difference is reported at 1005 of the new file and the source byte at 405.
  const RangeDiff d = comparer_.Ranges(src, src_off, New(new_id), new_off, len);
  if (!d.differs) return;
  // A short read on either side is reported as a difference of the new file, since the comparison
  // tells only that one of the two fell short; the text therefore names both.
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

void Verifier::ExpectFill(int new_id, uint64_t new_off, uint64_t len, uint8_t fill,
                          const std::string& what) {
  if (len == 0 || Full()) return;
  Counted(len);
  const RangeDiff d = comparer_.Fill(New(new_id), new_off, len, fill);
  if (!d.differs) return;
  if (d.unreadable) {
    Differ(NewLabel(new_id), static_cast<int64_t>(new_off + d.at), what, "readable bytes",
           "a read that fell short");
    return;
  }
  Differ(NewLabel(new_id), static_cast<int64_t>(new_off + d.at),
         StrPrintf("%s, byte %llu of %llu", what.c_str(), static_cast<unsigned long long>(d.at),
                   static_cast<unsigned long long>(len)),
         StrPrintf("%02X", d.a), StrPrintf("%02X", d.b));
}

void Verifier::ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                           const Describe& describe) {
  if (expected.empty() || Full()) return;
  Counted(expected.size());
  // This region does not go through comparer_, which was given the progress display at
  // construction, so the progress is told here.
  Progressed(options_.progress, expected.size());
  // The whole region is read at once into a buffer reused between calls, so it must fit in memory.
  found_.resize(expected.size());
  std::span<uint8_t> found(found_.data(), expected.size());
  if (!New(new_id).ReadAt(new_off, found)) {
    // Nothing usable was read, so expected stands in for the found bytes and only the description
    // of the place is taken from the text.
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

void Verifier::ExpectBytes(int new_id, uint64_t new_off, std::span<const uint8_t> expected,
                           const std::string& what, size_t field) {
  ExpectBytes(new_id, new_off, expected, [&](size_t at, auto exp, auto got) {
    // Rounds down to the start of the field that holds the byte: at 13 with fields of 4 gives 13 /
    // 4 * 4 = 12, so the whole value is shown. field must not be 0.
    const size_t start = at / field * field;
    return FieldText(StrPrintf("%s, byte %zu", what.c_str(), at), exp, got, start, field);
  });
}

// ---- The old database: what the conversion reads before converting.

bool Verifier::ReadOldDatabase() {
  // Goes on past a bad file so that the missing, doubled and unreadable ones are all listed; the
  // return at the end turns them into a refusal.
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
      const std::string& refusal = old_.refusal[static_cast<size_t>(id)];
      InputProblem(ProblemKind::kUnreadable, OldPath(id), -1, -1, -1,
                   "cannot be read" + (refusal.empty() ? "" : ": " + refusal));
    }
  }
  const ConfigFacts& c = old_.config;
  // A count given by the caller wins over both the files and config.np. A mismatch must be tested
  // before the record is accepted, as a record that disagrees with the files can still be a valid
  // one.
  if (old_db_.npacks > 0) {
    result_->old_npacks = static_cast<uint32_t>(old_db_.npacks);
    result_->old_npacks_source = "given";
  } else if (old_.config_mismatch) {
    // Converted in place, the old server directory holds the new record:
    // the old files tell their own pack count.
    result_->old_npacks = old_.files_npacks;
    result_->old_npacks_source = old_.npacks_source;
    result_->old_config_npacks = c.config.npacks;
  } else if (ConfigAccepted(c)) {
    result_->old_npacks = c.config.npacks;
    result_->old_npacks_source = "config.np";
  } else {
    InputProblem(ProblemKind::kConfig, c.path, -1, -1, -1,
                 "no configuration record of version 7 with a pack count of 4 to 128");
    return false;
  }
  const uint32_t q = result_->old_npacks;
  if (!old_.ring) {
    InputProblem(ProblemKind::kUnreadable, OldPath(FID_CURPERM), -1, -1, 0, "no ring head to read");
    return false;
  }
  result_->old_ring = *old_.ring;
  // Both values are used as pack numbers later: the map is built from current, and VerifyCurperm
  // uses oldest as an index into new_of_old.
  if (!PackInRing(old_.ring->current, q) || !PackInRing(old_.ring->oldest, q)) {
    InputProblem(ProblemKind::kRingHead, OldPath(FID_CURPERM), -1, -1, 0,
                 StrPrintf("ring head current %u, oldest %u outside the %u old packs",
                           old_.ring->current, old_.ring->oldest, q));
    return false;
  }
  // The ring head tells which dictionary file is current: the parity of the current pack picks it,
  // so pack 7 means glob1.dic.
  current_glob_ = CurrentGlobId(*old_.ring);
  const std::optional<GlobalHeader>& h = old_.glob[static_cast<size_t>(current_glob_ - FID_GLOB0)];
  if (!h) {
    InputProblem(ProblemKind::kUnreadable, OldPath(current_glob_), -1, -1, 0,
                 "no dictionary header to read");
    return false;
  }
  result_->old_header = *h;
  if (DictionaryBeingWritten(*h)) {
    InputProblem(ProblemKind::kDictionaryCorrupt, OldPath(current_glob_), -1, -1,
                 GlobalHeader::kGstatusAt, "gstatus 1: a conversion refuses a corrupt dictionary");
    return false;
  }
  // Every file the conversion reads must hold its whole data.
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    if (!ReadByConversion(id, current_glob_)) continue;
    const int64_t len = old_.length[static_cast<size_t>(id)];
    const uint64_t data = DbFileLength(id, q, *h);
    // This can be tested only now, as the expected length depends on the pack count and the
    // dictionary header. A negative length was reported above, a longer file passes, and a missing
    // end marker is no problem here.
    if (len >= 0 && static_cast<uint64_t>(len) < data) {
      InputProblem(
          ProblemKind::kWrongLength, OldPath(id), -1, -1, -1,
          StrPrintf("length %lld, shorter than the %llu bytes of its %u packs",
                    static_cast<long long>(len), static_cast<unsigned long long>(data), q));
    }
  }
  return !result_->unreadable;
}

void Verifier::ReadOldStoryCounts() {
  const uint32_t q = result_->old_npacks;
  // All counts start at 0, so packs after a failed read keep 0 and the vector still has an entry
  // for every old pack.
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
    // A pack that the map drops may hold any count, as none of its data is carried over.
    if (!StoryCountFits(old_stories_[p]) && result_->map.new_of_old[p] >= 0) {
      InputProblem(ProblemKind::kStoryCount, OldPath(FID_HEADER), static_cast<int>(p), -1,
                   static_cast<int64_t>(at),
                   StrPrintf("story count %u exceeds %u: a conversion refuses this pack",
                             old_stories_[p], MAX_STORIES));
      // Caps the count of a surviving pack, so that pieces going by it stay within MAX_STORIES.
      old_stories_[p] = MAX_STORIES;
    }
  }
}

// A missing or wrong config.np is a difference, not a reason to stop: the count is taken from the
// caller, then from a record in range, then from the length of header.np. Only when none of them
// gives one does this return false.
bool Verifier::NewPackCount() {
  const ConfigFacts& c = new_.config;
  if (!c.present) {
    Differ(c.path, -1, "config.np, the record a conversion writes last", "present", "missing");
  } else if (!c.readable || c.length != static_cast<int64_t>(DbConfig::kSize)) {
    Differ(c.path, -1, "config.np length", "3",
           StrPrintf("%lld", static_cast<long long>(c.length)));
  }
  if (new_db_.npacks > 0) {
    result_->new_npacks = static_cast<uint32_t>(new_db_.npacks);
  } else if (c.readable && PackCountInRange(c.config.npacks)) {
    result_->new_npacks = c.config.npacks;
  } else if (new_.npacks > 0) {
    result_->new_npacks = new_.npacks;  // from the length of header.np
  } else {
    Differ(c.path, -1, "the new pack count", "4 to 128", "none in config.np or header.np");
    return false;
  }
  // The count in use need not come from the record. If the caller gave 64 and config.np says 32,
  // the encoded records differ and this is reported.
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

VerifyResult VerifyConversion(Platform& platform, const DbDescription& old_db,
                              const DbDescription& new_db, const VerifyOptions& options) {
  VerifyResult result;
  result.old_db = old_db;
  result.new_db = new_db;
  // The Verifier keeps references to the arguments and a pointer to result, and lives only for
  // this statement.
  Verifier(platform, old_db, new_db, options, &result).Run();
  return result;
}

int ExitStatus(const VerifyResult& result) {
  // Tested first, because differences found against an unusable source prove nothing. Interrupted
  // commits do not affect the status.
  if (result.unreadable) return 2;
  return result.differences.empty() ? 0 : 1;
}

}  // namespace bv::inspect
