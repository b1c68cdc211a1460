#include "tools/inspect/check.h"

#include <algorithm>

#include "config/config_record.h"
#include "config/db_files.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "format/space_estimate.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"
#include "procenv/registration.h"
#include "tools/inspect/old_database.h"

namespace bv::inspect {
namespace {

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

  void Run() {
    facts_ = GatherFacts(platform_, db_);
    result_->kind = facts_.kind;
    result_->kind_by_lengths = facts_.kind_by_lengths;
    result_->npacks = facts_.npacks;
    result_->npacks_source = facts_.npacks_source;
    for (int id = 0; id < NUM_DB_FILES; ++id) result_->files_found += facts_.loc.Found(id);

    // A record that is not this database's comes first, alone: the files
    // are checked by their own pack count, and the record and the server
    // directory it lies in are not this database's to check.
    if (facts_.config_mismatch) ReportForeignConfig();
    CheckJournal();
    CheckLocations();
    if (!facts_.config_mismatch) CheckConfig();
    if (facts_.npacks == 0) {
      Add(ProblemKind::kUnreadable, facts_.config.path, -1, -1, -1,
          "the pack count is unknown: neither config.np nor the length of header.np gives it; "
          "nothing else can be checked");
      result_->unreadable = true;
    } else {
      npacks_ = facts_.npacks;
      CheckRingHead();
      CheckLengths();
      for (int g = 0; g < 2; ++g) CheckDictionary(FID_GLOB0 + g);
      CheckStoryCounts();
      ShowTotal();
      CheckHeadlines();
      CheckLinkRecords();
      if (facts_.kind == DbKind::kNew && !facts_.config_mismatch) CheckServerFiles();
    }
    CheckProcessTable();
    result_->total_problems = list_.total();
    result_->problems_by_file = list_.by_file();
    result_->problems = list_.Finish();
  }

 private:
  void Add(ProblemKind kind, const std::string& file, int pack, int record, int64_t offset,
           std::string text) {
    list_.Add(kind, file, pack, record, offset, std::move(text));
  }
  // ---- Progress on a terminal: bytes read of the regions checked.

  bool Read(Reader& r, uint64_t off, std::span<uint8_t> out) {
    const bool ok = r.ReadAt(off, out);
    if (ProgressDisplay* progress = options_.progress) {
      progress->Add(out.size());
      progress->Redraw();
    }
    return ok;
  }
  void Showing(const std::string& label) const {
    if (ProgressDisplay* progress = options_.progress) progress->StartItem(label, 0);
  }
  // Once the story counts are known, so is what is left to read: the
  // headlines in use and the link areas.
  void ShowTotal() {
    ProgressDisplay* progress = options_.progress;
    if (!progress) return;
    uint64_t left = 0;
    for (uint32_t p = 0; p < npacks_; ++p)
      left += uint64_t(std::min<uint32_t>(story_count_[p], MAX_STORIES)) * Headline::kSize;
    if (LengthOf(FID_LINKHDR) >= 0) left += uint64_t(npacks_) * LINK_BITMAPS_AT;
    progress->SetTotal(progress->Done() + left);
  }

  const std::string& PathOf(int id) const { return facts_.path[static_cast<size_t>(id)]; }
  // The file's name for a problem: its path, or its bare name when it is nowhere.
  std::string FileLabel(int id) const { return PathOf(id).empty() ? DbFileName(id) : PathOf(id); }
  int64_t LengthOf(int id) const { return facts_.length[static_cast<size_t>(id)]; }
  // True when the file holds at least its data, so its regions can be read.
  bool Readable(int id, uint64_t data_length) const {
    return LengthOf(id) >= 0 && static_cast<uint64_t>(LengthOf(id)) >= data_length;
  }
  void Unreadable(int id, int pack, int record, uint64_t offset, const char* what) {
    Add(ProblemKind::kUnreadable, FileLabel(id), pack, record, static_cast<int64_t>(offset),
        StrPrintf("cannot read %s", what));
    result_->unreadable = true;
  }

  void CheckLocations() {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      const std::vector<int>& dirs = facts_.loc.dirs[static_cast<size_t>(id)];
      if (dirs.empty()) {
        Add(ProblemKind::kMissingFile, DbFileName(id), -1, -1, -1,
            StrPrintf("missing: in none of the %zu data directories", db_.data_dirs.size()));
        continue;
      }
      if (LengthOf(id) < 0) {
        const std::string& refusal = facts_.refusal[static_cast<size_t>(id)];
        Add(ProblemKind::kUnreadable, PathOf(id), -1, -1, -1,
            "cannot be opened for reading" + (refusal.empty() ? "" : ": " + refusal));
        result_->unreadable = true;
      }
      for (size_t k = 1; k < dirs.size(); ++k) {
        Add(ProblemKind::kDuplicateFile,
            db_.data_dirs[static_cast<size_t>(dirs[k])] + DbFileName(id), -1, -1, -1,
            "duplicate: the file is also in " + db_.data_dirs[static_cast<size_t>(dirs[0])]);
      }
    }
  }

  // A conversion in place cut short during its commit left its journal
  // beside the record: the next run settles it before it reads the record.
  void CheckJournal() {
    if (facts_.config.journal.empty()) return;
    const Problem p = InterruptedCommit(facts_.config.journal);
    Add(p.kind, p.file, p.pack, p.record, p.offset, p.text);
  }

  void CheckConfig() {
    const ConfigFacts& c = facts_.config;
    if (!c.present) {
      if (facts_.kind == DbKind::kNew) {
        Add(ProblemKind::kNoConfig, c.path, -1, -1, -1,
            "missing: a conversion writes config.np last, so this one did not finish");
      } else {
        Add(ProblemKind::kConfig, c.path, -1, -1, -1,
            "missing: the database has no configuration record");
      }
      return;
    }
    if (!c.readable) {
      Add(ProblemKind::kConfig, c.path, -1, -1, 0,
          StrPrintf("holds %lld bytes; the record has 3", static_cast<long long>(c.length)));
      return;
    }
    if (c.config.version != DbConfig::kVersion) {
      Add(ProblemKind::kConfig, c.path, -1, -1, 0,
          StrPrintf("version %u, not %u", c.config.version, DbConfig::kVersion));
    }
    if (!PackCountInRange(c.config.npacks)) {
      Add(ProblemKind::kConfig, c.path, -1, -1, 1,
          StrPrintf("pack count %u outside %d..%d", c.config.npacks, MIN_NPACKS, MAX_NPACKS));
    } else if (db_.npacks > 0 && c.config.npacks != db_.npacks) {
      Add(ProblemKind::kConfig, c.path, -1, -1, 1,
          StrPrintf("pack count %u, but the database was named with %d packs", c.config.npacks,
                    db_.npacks));
    }
    if (facts_.kind == DbKind::kNew && c.length != static_cast<int64_t>(DbConfig::kSize)) {
      Add(ProblemKind::kConfig, c.path, -1, -1, -1,
          StrPrintf("length %lld, a new config.np has exactly 3 bytes",
                    static_cast<long long>(c.length)));
    }
  }

  // config.np gives another pack count than the files: which record, which
  // directories, both counts, and the likely cause.
  void ReportForeignConfig() {
    const ConfigFacts& c = facts_.config;
    std::string dirs;
    for (const std::string& d : db_.data_dirs)
      dirs += (dirs.empty() ? "" : ", ") + d.substr(0, d.size() - 1);
    std::string cause;
    if (db_.server_dir.empty() && db_.from_settings) {
      cause = "likely a conversion in place with NPDIR not yet changed: the current directory "
              "holds the new record while NPDIR still names the old data directory";
    } else if (db_.server_dir.empty()) {
      cause = "likely the record of the current directory, not of this database: --server-dir "
              "names the database's server directory";
    } else {
      cause = "the record is not this database's";
    }
    Add(ProblemKind::kConfigMismatch, c.path, -1, -1, -1,
        StrPrintf("pack count %u, but the files in %s have %u packs (by their lengths); %s; "
                  "checked as a database of %u packs",
                  c.config.npacks, dirs.c_str(), facts_.files_npacks, cause.c_str(),
                  facts_.files_npacks));
  }

  void CheckRingHead() {
    if (!facts_.ring) return;  // curperm.np missing or too short: reported as such
    const RingHead& r = *facts_.ring;
    if (!PackInRing(r.current, npacks_)) {
      Add(ProblemKind::kRingHead, PathOf(FID_CURPERM), -1, -1, 0,
          StrPrintf("ring head: current pack %u outside the %u packs (0..%u)", r.current, npacks_,
                    npacks_ - 1));
    }
    if (!PackInRing(r.oldest, npacks_)) {
      Add(ProblemKind::kRingHead, PathOf(FID_CURPERM), -1, -1, 2,
          StrPrintf("ring head: oldest pack %u outside the %u packs (0..%u)", r.oldest, npacks_,
                    npacks_ - 1));
    }
  }

  // The header that sizes a file, none when it has none to read.
  std::optional<GlobalHeader> SizingHeader(int id) const {
    if (id == FID_GLOB0 || id == FID_GLOB1) return facts_.glob[static_cast<size_t>(id - FID_GLOB0)];
    if (id == FID_CURPERM) return CurrentHeader(facts_);
    return GlobalHeader{};
  }

  void CheckLengths() {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      if (LengthOf(id) < 0) continue;
      if (id == FID_PRFINFO && facts_.kind == DbKind::kOld) continue;  // never read
      const std::optional<GlobalHeader> header = SizingHeader(id);
      const uint64_t len = static_cast<uint64_t>(LengthOf(id));
      if (!header) {
        const char* which = id == FID_CURPERM ? "glob(current mod 2).dic" : "the file";
        Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
            StrPrintf("length %llu cannot be checked: %s holds no dictionary header",
                      static_cast<unsigned long long>(len), which));
        continue;
      }
      const uint64_t data = DbFileLength(id, npacks_, *header);
      if (facts_.kind == DbKind::kOld) {
        if (len != data) {
          Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
              StrPrintf("length %llu, expected %llu for %u packs",
                        static_cast<unsigned long long>(len), static_cast<unsigned long long>(data),
                        npacks_));
        }
        continue;
      }
      if (len == data) {
        Add(ProblemKind::kNoEndMarker, PathOf(id), -1, -1, static_cast<int64_t>(data),
            StrPrintf(
                "end marker missing: the file ends after its %llu data bytes (never finished)",
                static_cast<unsigned long long>(data)));
      } else if (len != data + 1) {
        Add(ProblemKind::kWrongLength, PathOf(id), -1, -1, -1,
            StrPrintf(
                "length %llu, expected %llu (%llu data bytes for %u packs and the end marker)",
                static_cast<unsigned long long>(len), static_cast<unsigned long long>(data + 1),
                static_cast<unsigned long long>(data), npacks_));
      } else {
        CheckEndMarker(ProblemKind::kNoEndMarker, PathOf(id), data);
      }
    }
  }

  // The byte after a file's data must be 0x04. A problem of `kind` names
  // the file at path.
  void CheckEndMarker(ProblemKind kind, const std::string& path, uint64_t data) {
    Reader r(platform_, path);
    std::array<uint8_t, 1> last{};
    if (!Read(r, data, last)) {
      Add(ProblemKind::kUnreadable, path, -1, -1, static_cast<int64_t>(data),
          "cannot read the end marker");
      result_->unreadable = true;
    } else if (last[0] != END_MARKER) {
      Add(kind, path, -1, -1, static_cast<int64_t>(data),
          StrPrintf("end marker missing: byte 0x%02X, not 0x04", last[0]));
    }
  }

  // ---- Dictionary.

  void CheckDictionary(int id) {
    const std::optional<GlobalHeader>& hp = facts_.glob[static_cast<size_t>(id - FID_GLOB0)];
    if (!hp) return;  // missing, or shorter than its header: reported as such
    const GlobalHeader& h = *hp;
    const std::string& path = PathOf(id);
    if (DictionaryBeingWritten(h)) {
      Add(ProblemKind::kDictionaryCorrupt, path, -1, -1, GlobalHeader::kGstatusAt,
          "gstatus 1: the dictionary was being written and is corrupt or half-written");
    } else if (h.gstatus > 2) {
      Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kGstatusAt,
          StrPrintf("gstatus %u is no known state (0 complete, 1 being written, 2 initialised)",
                    h.gstatus));
    }
    if (h.nsyms > h.maxsyms) {
      Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNsymsAt,
          StrPrintf("nsyms %u exceeds the %u symbol slots", h.nsyms, h.maxsyms));
    }
    if (h.ngword > h.maxgword) {
      Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgwordAt,
          StrPrintf("ngword %u exceeds the %u gword slots", h.ngword, h.maxgword));
    }
    if (h.nsyms > 0 && h.sroot >= h.maxsyms) {
      Add(ProblemKind::kDictionaryLink, path, -1, -1, GlobalHeader::kSrootAt,
          StrPrintf("symbol tree root %u outside the %u slots", h.sroot, h.maxsyms));
    }
    if (h.ngword > 0 && h.groot >= h.maxgword) {
      Add(ProblemKind::kDictionaryLink, path, -1, -1, GlobalHeader::kGrootAt,
          StrPrintf("gword tree root %u outside the %u slots", h.groot, h.maxgword));
    }
    if (h.ngsect > NGWSECT) {
      Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgsectAt,
          StrPrintf("ngsect %u exceeds the %d text sections", h.ngsect, NGWSECT));
    }
    if (h.ngwbyte > h.gsectsize) {
      Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgwbyteAt,
          StrPrintf("ngwbyte %u exceeds the section size %u", h.ngwbyte, h.gsectsize));
    }
    // A half-written dictionary holds nothing to trust; its tables are not read.
    const uint32_t width = PackBitmapWidth(npacks_);
    const GdictLayout l = GdictFileLayout(h, width);
    if (DictionaryBeingWritten(h) || !Readable(id, l.size)) return;

    Showing("checking " + path);
    Reader r(platform_, path);
    // The tables a reader of the dictionary reads, and no others.
    if (h.nsyms > 0) {
      CheckCounts(r, id, "symbol", l.symcnt, l.symbits, h.maxsyms, width);
      CheckLinks(r, id, "symbol", l.symlink, h.maxsyms);
    }
    if (h.gstatus == 0) CheckCounts(r, id, "subject", l.subjcnt, l.subjbits, NSUBJ, width);
    if (h.ngword > 0) {
      CheckCounts(r, id, "gword", l.gwcnt, l.gwbits, h.maxgword, width);
      CheckLinks(r, id, "gword", l.gwlink, h.maxgword);
      CheckTexts(r, id, l.gwtext, h);
    }
    if (h.gstatus == 0) CheckCounts(r, id, "core word", l.corecnt, l.corebits, NCORE, width);
  }

  // Each entry's count must be the number of packs set in its bitmap, and
  // no bit may stand for a pack the database does not have.
  void CheckCounts(Reader& r, int id, const char* what, uint64_t cnt_at, uint64_t bits_at,
                   uint32_t entries, uint32_t width) {
    std::vector<uint8_t> counts(2 * ENTRIES_PER_CHUNK), bits(size_t(width) * ENTRIES_PER_CHUNK);
    for (uint32_t first = 0; first < entries; first += ENTRIES_PER_CHUNK) {
      const uint32_t k = std::min(ENTRIES_PER_CHUNK, entries - first);
      std::span<uint8_t> cs(counts.data(), 2 * size_t(k)), bs(bits.data(), size_t(width) * k);
      if (!Read(r, cnt_at + 2ull * first, cs) ||
          !Read(r, bits_at + uint64_t(width) * first, bs)) {
        Unreadable(id, -1, static_cast<int>(first), cnt_at + 2ull * first, "a dictionary table");
        return;
      }
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t* bitmap = bs.data() + size_t(width) * i;
        uint32_t set = 0;
        int stray = -1;
        for (uint32_t p = 0; p < width * 8; ++p) {
          if (!HasPack({bitmap, width}, p)) continue;
          if (p < npacks_) {
            ++set;
          } else if (stray < 0) {
            stray = static_cast<int>(p);
          }
        }
        const uint16_t count = LoadU16(cs, 2 * size_t(i));
        const int entry = static_cast<int>(first + i);
        if (count != set) {
          Add(ProblemKind::kDictionaryCount, PathOf(id), -1, entry,
              static_cast<int64_t>(cnt_at + 2ull * (first + i)),
              StrPrintf("%s count %u, but %u packs set in its bitmap", what, count, set));
        }
        if (stray >= 0) {
          Add(ProblemKind::kDictionaryCount, PathOf(id), stray, entry,
              static_cast<int64_t>(bits_at + uint64_t(width) * (first + i)),
              StrPrintf("%s bitmap sets pack %d, beyond the %u packs", what, stray, npacks_));
        }
      }
    }
  }

  // Every search-tree link names a slot of the table or none.
  void CheckLinks(Reader& r, int id, const char* what, uint64_t links_at, uint32_t slots) {
    std::vector<uint8_t> links(4 * size_t(ENTRIES_PER_CHUNK));
    for (uint32_t first = 0; first < slots; first += ENTRIES_PER_CHUNK) {
      const uint32_t k = std::min(ENTRIES_PER_CHUNK, slots - first);
      std::span<uint8_t> ls(links.data(), 4 * size_t(k));
      if (!Read(r, links_at + 4ull * first, ls)) {
        Unreadable(id, -1, static_cast<int>(first), links_at + 4ull * first, "a dictionary tree");
        return;
      }
      for (uint32_t i = 0; i < k; ++i) {
        for (int side = 0; side < 2; ++side) {
          const uint16_t link = LoadU16(ls, 4 * size_t(i) + 2 * size_t(side));
          if (link == NO_LINK || link < slots) continue;
          const int slot = static_cast<int>(first + i);
          Add(ProblemKind::kDictionaryLink, PathOf(id), -1, slot,
              static_cast<int64_t>(links_at + 4ull * (first + i) + 2 * side),
              StrPrintf("%s %s link %u outside the %u slots", what, side == 0 ? "left" : "right",
                        link, slots));
        }
      }
    }
  }

  // Every gword text lies within one of the five text sections.
  void CheckTexts(Reader& r, int id, uint64_t text_at, const GlobalHeader& h) {
    std::vector<uint8_t> texts(4 * size_t(ENTRIES_PER_CHUNK));
    for (uint32_t first = 0; first < h.maxgword; first += ENTRIES_PER_CHUNK) {
      const uint32_t k = std::min<uint32_t>(ENTRIES_PER_CHUNK, h.maxgword - first);
      std::span<uint8_t> ts(texts.data(), 4 * size_t(k));
      if (!Read(r, text_at + 4ull * first, ts)) {
        Unreadable(id, -1, static_cast<int>(first), text_at + 4ull * first, "the gword texts");
        return;
      }
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t length = ts[4 * size_t(i)];
        const uint8_t section = ts[4 * size_t(i) + 1];
        const uint16_t offset = LoadU16(ts, 4 * size_t(i) + 2);
        if (length == 0) continue;
        const int slot = static_cast<int>(first + i);
        const int64_t at = static_cast<int64_t>(text_at + 4ull * (first + i));
        if (section >= NGWSECT) {
          Add(ProblemKind::kDictionaryText, PathOf(id), -1, slot, at,
              StrPrintf("gword text in section %u; there are %d", section, NGWSECT));
        } else if (uint32_t(offset) + length > h.gsectsize) {
          Add(ProblemKind::kDictionaryText, PathOf(id), -1, slot, at,
              StrPrintf("gword text of %u bytes at %u runs past the section size %u", length,
                        offset, h.gsectsize));
        }
      }
    }
  }

  // ---- Packs.

  // Story counts from header.np, by pack; 0 where they cannot be read.
  void CheckStoryCounts() {
    story_count_.assign(npacks_, 0);
    if (LengthOf(FID_HEADER) < 0) return;
    Reader r(platform_, PathOf(FID_HEADER));
    for (uint32_t p = 0; p < npacks_; ++p) {
      const uint64_t at = uint64_t(p) * NPHDR_SIZE + PackHeader::kStoryCountAt;
      if (!Readable(FID_HEADER, at + 2)) break;  // a short file is reported by its length
      std::array<uint8_t, 2> count{};
      if (!Read(r, at, count)) {
        Unreadable(FID_HEADER, static_cast<int>(p), -1, at, "a story count");
        return;
      }
      story_count_[p] = LoadU16(count);
      if (!StoryCountFits(story_count_[p])) {
        Add(ProblemKind::kStoryCount, PathOf(FID_HEADER), static_cast<int>(p), -1,
            static_cast<int64_t>(at),
            StrPrintf("story count %u exceeds the %u stories a pack holds", story_count_[p],
                      MAX_STORIES));
      }
    }
  }

  // A reference's pack is none or a pack of the database.
  bool RefInRange(const StoryRef& ref) const {
    return ref.pack == StoryRef::kNone || ref.pack < npacks_;
  }

  void CheckHeadlines() {
    Showing("checking the headlines of " + std::to_string(npacks_) + " packs");
    std::vector<uint8_t> buf(size_t(HEADLINES_PER_CHUNK) * Headline::kSize);
    for (uint32_t p = 0; p < npacks_; ++p) {
      const uint32_t stories = std::min<uint32_t>(story_count_[p], MAX_STORIES);
      if (stories == 0) continue;
      const PackSlot place = PackSlotOf(p);
      const int file_id = FID_NP0 + place.file;
      const uint64_t table = place.headlines;
      if (!Readable(file_id, table + uint64_t(stories) * Headline::kSize)) continue;
      Reader r(platform_, PathOf(file_id));
      for (uint32_t first = 0; first < stories; first += HEADLINES_PER_CHUNK) {
        const uint32_t k = std::min(HEADLINES_PER_CHUNK, stories - first);
        std::span<uint8_t> hs(buf.data(), size_t(k) * Headline::kSize);
        const uint64_t at = table + uint64_t(first) * Headline::kSize;
        if (!Read(r, at, hs)) {
          Unreadable(file_id, static_cast<int>(p), static_cast<int>(first), at, "headlines");
          break;
        }
        for (uint32_t s = 0; s < k; ++s) {
          for (size_t i = 0; i < Headline::kNumRefs; ++i) {
            const size_t off = size_t(s) * Headline::kSize + Headline::RefOffset(i);
            const StoryRef ref = StoryRef::Decode(hs, off);
            if (RefInRange(ref)) continue;
            Add(ProblemKind::kHeadlineReference, PathOf(file_id), static_cast<int>(p),
                static_cast<int>(first + s), static_cast<int64_t>(at + off),
                StrPrintf("headline reference %zu names pack %u, beyond the %u packs", i + 1,
                          ref.pack, npacks_));
          }
        }
      }
    }
  }

  void CheckLinkRecords() {
    if (LengthOf(FID_LINKHDR) < 0) return;
    Showing("checking " + PathOf(FID_LINKHDR));
    Reader r(platform_, PathOf(FID_LINKHDR));
    std::vector<uint8_t> buf(LINK_BITMAPS_AT);  // the link header and the 256 records
    for (uint32_t p = 0; p < npacks_; ++p) {
      const uint64_t area = LinkAreaOffset(p);
      if (!Readable(FID_LINKHDR, area + LINK_BITMAPS_AT)) break;
      if (!Read(r, area, buf)) {
        Unreadable(FID_LINKHDR, static_cast<int>(p), -1, area, "a link area");
        return;
      }
      const LinkHeader head = LinkHeader::Decode(buf);
      for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
        if (!head.InUse(s)) continue;
        const size_t rec = LINK_RECORDS_AT + size_t(s) * LinkStory::kSize;
        const uint16_t nrefs = LoadU16(buf, rec + LinkStory::kNrefsAt);
        if (nrefs > LinkStory::kMaxRefs) {
          Add(ProblemKind::kLinkRecord, PathOf(FID_LINKHDR), static_cast<int>(p),
              static_cast<int>(s), static_cast<int64_t>(area + rec + LinkStory::kNrefsAt),
              StrPrintf("link record with %u references in use; a record holds %zu", nrefs,
                        LinkStory::kMaxRefs));
        }
        for (uint32_t i = 0; i < std::min<uint32_t>(nrefs, LinkStory::kMaxRefs); ++i) {
          const size_t off = rec + LinkStory::kRefsAt + StoryRef::kSize * i;
          const StoryRef ref = StoryRef::Decode(buf, off);
          if (RefInRange(ref)) continue;
          Add(ProblemKind::kLinkReference, PathOf(FID_LINKHDR), static_cast<int>(p),
              static_cast<int>(s), static_cast<int64_t>(area + off),
              StrPrintf("link reference %u names pack %u, beyond the %u packs", i + 1, ref.pack,
                        npacks_));
        }
      }
    }
  }

  // ---- The server directory of a new database.

  void CheckServerFiles() {
    for (const ReservationFile& f : ReservationFiles(npacks_)) {
      const std::string path = db_.server_dir + std::string(f.name);
      const bool present = platform_.Exists(path);
      if (std::string_view(f.name) == DUMMY_DB_NAME) {
        if (present) {
          Add(ProblemKind::kReserveLeft, path, -1, -1, -1,
              "still present: a conversion deletes this reserve last, so this one did not finish");
        }
        continue;
      }
      if (!present) {
        Add(ProblemKind::kReservation, path, -1, -1, -1, "missing from the server directory");
        continue;
      }
      const int64_t len = Reader(platform_, path).size();
      if (len != static_cast<int64_t>(f.size + 1)) {
        Add(ProblemKind::kReservation, path, -1, -1, -1,
            StrPrintf("length %lld, expected %llu (%llu bytes for %u packs and the end marker)",
                      static_cast<long long>(len), static_cast<unsigned long long>(f.size + 1),
                      static_cast<unsigned long long>(f.size), npacks_));
        continue;
      }
      CheckEndMarker(ProblemKind::kReservation, path, f.size);
    }
  }

  void CheckProcessTable() {
    int status = 0;
    std::unique_ptr<SharedSegment> table =
        platform_.OpenSegment(options_.pid_table_segment, &status);
    if (!table) return;  // no server component has made the table
    std::span<uint8_t> bytes = table->bytes();
    const std::string& name = options_.pid_table_segment;
    if (bytes.size() < 4 * size_t(NUM_PROC_KINDS)) {
      Add(ProblemKind::kProcessRegistered, name, -1, -1, -1,
          StrPrintf("the process table holds %zu bytes, fewer than its %d slots", bytes.size(),
                    int{NUM_PROC_KINDS}));
    }
    for (int kind = 1; kind <= NUM_PROC_KINDS && 4 * size_t(kind) <= bytes.size(); ++kind) {
      const uint32_t pid = LoadU32(bytes, 4 * size_t(kind - 1));
      if (pid == 0) continue;
      Add(ProblemKind::kProcessRegistered, name, -1, kind, 4 * (kind - 1),
          StrPrintf("process %u is registered as kind %d: a server process may still be running",
                    pid, kind));
    }
  }

  Platform& platform_;
  const DbDescription& db_;
  const CheckOptions& options_;
  CheckResult* result_;
  ProblemList list_;
  DbFacts facts_;
  uint32_t npacks_ = 0;
  std::vector<uint16_t> story_count_;
};

}  // namespace

CheckResult CheckDatabase(Platform& platform, const DbDescription& db,
                          const CheckOptions& options) {
  CheckResult result;
  result.db = db;
  Checker(platform, db, options, &result).Run();
  return result;
}

int ExitStatus(const CheckResult& result) {
  if (result.unreadable) return 2;
  return result.total_problems > 0 ? 1 : 0;
}

}  // namespace bv::inspect
