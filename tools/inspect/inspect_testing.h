// Helpers of the inspection tests: sample databases in a TestHost, their
// descriptions, and a conversion done by hand, rule by rule of the file
// formats (offsets from the format library, the moves written out here
// again), so that verify is tested against a reading of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bv/coding.h"
#include "bv/db.h"
#include "config/db_files.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "tests/support/file_edit.h"
#include "tests/support/test_host.h"
#include "tools/inspect/check.h"
#include "tools/inspect/database.h"
#include "tools/sample/sample_db.h"

namespace bv::inspect::testing {

using bv::testing::TestHost;
using Bytes = std::vector<uint8_t>;

// Check options whose process table no process has made: a check in a test
// never reads the table of a server on the machine.
inline CheckOptions NoServerOptions() {
  CheckOptions options;
  options.pid_table_segment = "\\SHAREMEM\\bvinspect-test-no-table";
  return options;
}

// The test host's files, and the named segments of a test's own.
class SegmentsPlatform : public bv::testing::FaultPlatform {
 public:
  SegmentsPlatform(Platform* files, Platform* segments)
      : FaultPlatform(files), segments_(segments) {}
  std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) override {
    return segments_->OpenSegment(name, status);
  }

 private:
  Platform* segments_;
};

// The description of a sample database.
inline DbDescription Describe(const sample::SampleDb& db, DbKind kind = DbKind::kOld) {
  DbDescription d;
  for (const std::string& dir : db.data_dirs) d.data_dirs.push_back(dir + "\\");
  d.server_dir = db.server_dir + "\\";
  d.kind = kind;
  return d;
}

// The problems of a kind, to assert on.
inline std::vector<Problem> OfKind(const CheckResult& r, ProblemKind kind) {
  std::vector<Problem> out;
  for (const Problem& p : r.problems)
    if (p.kind == kind) out.push_back(p);
  return out;
}

// The number of problems of a kind in a check's or a plan's result.
template <typename Result>
size_t OfKindCount(const Result& r, ProblemKind kind) {
  return static_cast<size_t>(std::count_if(r.problems.begin(), r.problems.end(),
                                           [kind](const Problem& p) { return p.kind == kind; }));
}

// A file of length bytes, all of them holes, made through the host.
inline void MakeHoleFile(TestHost& host, const std::string& dos, uint64_t length) {
  host.WriteFile(dos, {});
  std::filesystem::resize_file(host.HostPath(dos), length);
}

// Copies len bytes, leaving chunks of zeros as holes of the target.
inline void CopyBytes(Platform& platform, const std::string& from, uint64_t from_off,
                      const std::string& to, uint64_t to_off, uint64_t len) {
  constexpr uint64_t kChunk = 1 << 20;
  for (uint64_t done = 0; done < len; done += kChunk) {
    const size_t n = static_cast<size_t>(std::min(kChunk, len - done));
    Bytes b = bv::testing::ReadRange(platform, from, from_off + done, n);
    ASSERT_EQ(b.size(), n) << from << " ends before " << from_off + done + n;
    if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) continue;
    bv::testing::Patch(platform, to, to_off + done, b);
  }
}

// The header a conversion to npacks packs gives the new dictionary (its
// capacities are pinned by the format library's own tests).
inline GlobalHeader HandNewHeader(const GlobalHeader& old, uint32_t npacks) {
  return NewGlobalHeader(old, static_cast<int>(npacks));
}

// The new database a hand conversion made.
struct HandDb {
  uint32_t npacks = 0;
  std::vector<int> new_of_old, old_of_new;
  std::array<std::string, NUM_DB_FILES> path;
  DbDescription desc;
};

// Converts the sample database to npacks packs into the data directory dir
// and the server directory srv (DOS, no trailing backslash), as the format
// rules of each file say, file by file.
inline HandDb HandConvert(TestHost& host, const sample::SampleDb& old, uint32_t npacks,
                          const std::string& dir, const std::string& srv) {
  const uint32_t q = static_cast<uint32_t>(old.npacks), p = npacks;
  HandDb out;
  out.npacks = p;
  out.new_of_old.assign(q, -1);
  out.old_of_new.assign(p, -1);
  const uint32_t n = std::min(q, p);
  for (uint32_t i = 0, from = old.ring.current; i < n; ++i, from = (from + q - 1) % q) {
    out.new_of_old[from] = static_cast<int>(n - 1 - i);
    out.old_of_new[n - 1 - i] = static_cast<int>(from);
  }
  host.MakeDir(dir);
  host.MakeDir(srv);
  for (int id = 0; id < NUM_DB_FILES; ++id)
    out.path[static_cast<size_t>(id)] = dir + "\\" + DbFileName(id);
  out.desc.data_dirs = {dir + "\\"};
  out.desc.server_dir = srv + "\\";
  out.desc.kind = DbKind::kNew;

  const GlobalHeader& ho = old.header;
  const GlobalHeader hn = HandNewHeader(ho, p);
  auto renumber = [&](StoryRef r, bool clear) {
    if (r.pack == StoryRef::kNone) return r;
    const int to = out.new_of_old.at(r.pack);
    if (to >= 0) {
      r.pack = static_cast<uint16_t>(to);
    } else if (clear) {
      r = {0xFFFF, 0xFFFF};
    } else {
      r.pack = static_cast<uint16_t>(p - 1);
    }
    return r;
  };
  auto made = [&](int id, uint64_t data) {
    MakeHoleFile(host, out.path[static_cast<size_t>(id)], data);
    const uint8_t marker = END_MARKER;
    bv::testing::Patch(host.platform(), out.path[static_cast<size_t>(id)], data, {&marker, 1});
  };
  auto path = [&](int id) -> const std::string& { return out.path[static_cast<size_t>(id)]; };

  // Dictionary: the old one of the current pack's parity, remapped.
  {
    const uint32_t wo = PackBitmapWidth(q), wn = PackBitmapWidth(p);
    const GdictLayout lo = GdictFileLayout(ho, wo), ln = GdictFileLayout(hn, wn);
    const Bytes o = bv::testing::ReadRange(host.platform(),
                                           old.Path(FID_GLOB0 + old.ring.current % 2), 0, lo.size);
    Bytes b(ln.size, 0);
    hn.Encode(b);
    auto remap = [&](uint64_t ocnt, uint64_t obits, uint64_t ncnt, uint64_t nbits,
                     uint32_t entries) {
      for (uint32_t i = 0; i < entries; ++i) {
        if (LoadU16(o, ocnt + 2 * i) == 0) continue;
        uint16_t count = 0;
        for (uint32_t from = 0; from < q; ++from) {
          const int to = out.new_of_old[from];
          if (to < 0 || !((o[obits + wo * i + from / 8] >> (from % 8)) & 1)) continue;
          b[nbits + wn * i + uint32_t(to) / 8] |= static_cast<uint8_t>(1u << (uint32_t(to) % 8));
          ++count;
        }
        StoreU16(b, ncnt + 2 * i, count);
      }
    };
    if (ho.nsyms > 0) {
      remap(lo.symcnt, lo.symbits, ln.symcnt, ln.symbits, ho.maxsyms);
      std::copy_n(o.begin() + lo.symkey, 4 * ho.maxsyms, b.begin() + ln.symkey);
      std::fill_n(b.begin() + ln.symlink, 4 * hn.maxsyms, 0xFF);
      std::copy_n(o.begin() + lo.symlink, 4 * ho.maxsyms, b.begin() + ln.symlink);
    }
    if (ho.gstatus == 0) remap(lo.subjcnt, lo.subjbits, ln.subjcnt, ln.subjbits, NSUBJ);
    std::fill_n(b.begin() + ln.gwlink, 4 * hn.maxgword, 0xFF);
    if (ho.ngword > 0) {
      remap(lo.gwcnt, lo.gwbits, ln.gwcnt, ln.gwbits, ho.maxgword);
      std::copy_n(o.begin() + lo.gwtext, 4 * ho.maxgword, b.begin() + ln.gwtext);
      std::copy_n(o.begin() + lo.gwlink, 4 * ho.maxgword, b.begin() + ln.gwlink);
      for (int k = 0; k < 5; ++k)
        std::copy_n(o.begin() + lo.gwsect[k], ho.gsectsize, b.begin() + ln.gwsect[k]);
    }
    if (ho.gstatus == 0) remap(lo.corecnt, lo.corebits, ln.corecnt, ln.corebits, NCORE);
    b.push_back(END_MARKER);
    host.WriteFile(path(FID_GLOB0), b);
    host.WriteFile(path(FID_GLOB1), b);
  }

  // Count bitmaps: used entries move to their new pack.
  for (int id : {FID_PRFBMS, FID_SRCBMS, FID_FLDBMS}) {
    const uint32_t records = KntbmFileOf(id)->records;
    const Bytes o =
        bv::testing::ReadRange(host.platform(), old.Path(id), 0, size_t(records) * 10 * q);
    Bytes b(size_t(records) * 10 * p + 1, 0);
    for (uint32_t r = 0; r < records; ++r) {
      for (uint32_t j = 0; j < p; ++j) {
        const int from = out.old_of_new[j];
        if (from < 0 || LoadU16(o, size_t(r) * 10 * q + 10 * size_t(from)) == 0) continue;
        std::copy_n(o.begin() + r * 10 * q + 10 * from, 10, b.begin() + r * 10 * p + 10 * j);
      }
    }
    b.back() = END_MARKER;
    host.WriteFile(path(id), b);
  }

  // Pack table: the new ring head, the tables carried, table 4 grown.
  {
    const Bytes o = bv::testing::ReadRange(host.platform(), old.Path(FID_CURPERM), 0,
                                           CurpermLayoutFor(ho.maxgword).data_size);
    Bytes b(CurpermLayoutFor(hn.maxgword).data_size + 1, 0);
    const int oldest = out.new_of_old[old.ring.oldest];
    RingHead{static_cast<uint16_t>(n - 1), static_cast<uint16_t>(oldest < 0 ? 0 : oldest)}.Encode(
        b);
    const CurpermLayout lo = CurpermLayoutFor(ho.maxgword), ln = CurpermLayoutFor(hn.maxgword);
    for (int t = 1; t <= 10; ++t) {
      const CurpermTable& shape = lo.table[size_t(t - 1)];
      const uint64_t from = shape.offset, to = ln.table[size_t(t - 1)].offset;
      std::copy_n(o.begin() + from, shape.bytes(), b.begin() + to);
      if (t == 4)
        std::fill_n(b.begin() + to + 2 * ho.maxgword, 2 * (hn.maxgword - ho.maxgword), 0xFF);
    }
    b.back() = END_MARKER;
    host.WriteFile(path(FID_CURPERM), b);
  }

  made(FID_PRFINFO, PRFINFO_SIZE);

  // Pack headers, moved or fresh; the story counts of the old packs.
  std::vector<uint16_t> stories(q);
  {
    const Bytes o =
        bv::testing::ReadRange(host.platform(), old.Path(FID_HEADER), 0, size_t(q) * NPHDR_SIZE);
    Bytes b(size_t(p) * NPHDR_SIZE + 1, 0);
    for (uint32_t from = 0; from < q; ++from) stories[from] = LoadU16(o, from * NPHDR_SIZE + 10);
    for (uint32_t j = 0; j < p; ++j) {
      const int from = out.old_of_new[j];
      uint8_t* rec = b.data() + size_t(j) * NPHDR_SIZE;
      if (from >= 0) {
        std::copy_n(o.begin() + from * NPHDR_SIZE, NPHDR_SIZE, rec);
      } else {
        std::span<uint8_t> r(rec, NPHDR_SIZE);
        r[1] = 8;
        StoreU32(r, 2, 16386);
        StoreU32(r, 6, 2596866);
        StoreU16(r, 3112, 1);
      }
    }
    b.back() = END_MARKER;
    host.WriteFile(path(FID_HEADER), b);
  }

  // Pack files: offset map and text copied, headlines renumbered.
  for (int k = 0; k < 4; ++k) made(FID_NP0 + k, uint64_t(PackFileSlots(p, k)) * PACK_SLOT_SIZE);
  for (uint32_t j = 0; j < p; ++j) {
    const int from = out.old_of_new[j];
    if (from < 0) continue;
    const std::string& src = old.Path(FID_NP0 + from % 4);
    const std::string& dst = path(FID_NP0 + static_cast<int>(j % 4));
    const uint64_t so = uint64_t(from / 4) * PACK_SLOT_SIZE, to = uint64_t(j / 4) * PACK_SLOT_SIZE;
    CopyBytes(host.platform(), src, so, dst, to, MAPOFF_SIZE);
    Bytes h = bv::testing::ReadRange(host.platform(), src, so + SLOT_HDLINE_AT,
                                     size_t(stories[from]) * Headline::kSize);
    for (size_t r = 0; r < stories[from]; ++r)
      for (size_t i = 0; i < 6; ++i) {
        const size_t off = r * Headline::kSize + 291 + 4 * i;
        renumber(StoryRef::Decode(h, off), i >= 4).Encode(h, off);
      }
    if (!h.empty()) bv::testing::Patch(host.platform(), dst, to + SLOT_HDLINE_AT, h);
    CopyBytes(host.platform(), src, so + SLOT_TEXT_AT, dst, to + SLOT_TEXT_AT, TEXT_AREA_SIZE);
  }

  // Link headers: references of records in use renumbered.
  made(FID_LINKHDR, uint64_t(p) * LINK_AREA_SIZE);
  for (uint32_t j = 0; j < p; ++j) {
    const int from = out.old_of_new[j];
    if (from < 0) continue;
    const uint64_t so = uint64_t(from) * LINK_AREA_SIZE, to = uint64_t(j) * LINK_AREA_SIZE;
    Bytes a = bv::testing::ReadRange(host.platform(), old.Path(FID_LINKHDR), so, LINK_BITMAPS_AT);
    for (uint32_t r = 0; r < 256; ++r) {
      if (!((a[2 + r / 8] >> (r % 8)) & 1)) continue;
      const size_t rec = 70 + 70 * size_t(r);
      const uint32_t refs = std::min<uint32_t>(LoadU16(a, rec + 4), 10);
      for (uint32_t i = 0; i < refs; ++i)
        renumber(StoryRef::Decode(a, rec + 8 + 4 * i), false).Encode(a, rec + 8 + 4 * i);
    }
    bv::testing::Patch(host.platform(), path(FID_LINKHDR), to, a);
    CopyBytes(host.platform(), old.Path(FID_LINKHDR), so + LINK_BITMAPS_AT, path(FID_LINKHDR),
              to + LINK_BITMAPS_AT, LINK_AREA_SIZE - LINK_BITMAPS_AT);
  }

  // File sets: slices moved to their new packs.
  for (const FileSet& set : COPIED_FILE_SETS) {
    for (int k = 0; k < set.n; ++k) {
      const uint64_t held = (p + uint64_t(set.n - 1 - k)) / uint64_t(set.n);
      made(set.first_id + k, held * (uint64_t(set.size) + set.extra));
    }
    for (uint32_t j = 0; j < p; ++j) {
      const int from = out.old_of_new[j];
      if (from < 0) continue;
      const uint32_t nn = static_cast<uint32_t>(set.n);
      const std::string& src = old.Path(set.first_id + static_cast<int>(uint32_t(from) % nn));
      const std::string& dst = path(set.first_id + static_cast<int>(j % nn));
      CopyBytes(host.platform(), src, uint64_t(uint32_t(from) / nn) * set.size, dst,
                uint64_t(j / nn) * set.size, set.size);
      if (set.extra > 0)
        CopyBytes(host.platform(), src, uint64_t(q) * set.size + uint64_t(from) * set.extra, dst,
                  uint64_t(p) * set.size + uint64_t(j) * set.extra, set.extra);
    }
  }

  // The server directory: reservation files, then config.np.
  const std::array<std::pair<const char*, uint64_t>, 5> reserved = {
      {{"query0.bms", uint64_t(p) << 19},
       {"query1.bms", uint64_t(p) << 19},
       {"query.dat", 794624},
       {"cview0.bms", uint64_t(p / 2) << 20},
       {"cview1.bms", uint64_t(p / 2) << 20}}};
  for (const auto& [name, size] : reserved) {
    const std::string f = srv + "\\" + name;
    MakeHoleFile(host, f, size);
    const uint8_t marker = END_MARKER;
    bv::testing::Patch(host.platform(), f, size, {&marker, 1});
  }
  host.WriteFile(srv + "\\config.np", {7, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)});
  return out;
}

}  // namespace bv::inspect::testing
