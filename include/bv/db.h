// Shared names of the database: slots, file ids, the configuration record,
// pack counts and the small records that several subsystems decode.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bv/coding.h"

namespace bv {

// Database slots: the first index of every per-database table.
inline constexpr int MAIN_DB = 0;    // the old database, named "Main" in messages
inline constexpr int BACKUP_DB = 1;  // the new database, named "Backup"
inline constexpr int NUM_SLOTS = 2;

// File ids. 0..24 have fixed names; 25..28 are the pack files np0..np3.
inline constexpr int FID_CURPERM = 0;
inline constexpr int FID_LGDICT = 1;
inline constexpr int FID_CDICT = 2;
inline constexpr int FID_HEADER = 3;
inline constexpr int FID_TIME = 4;
inline constexpr int FID_NAME = 5;
inline constexpr int FID_DATE = 6;
inline constexpr int FID_SUBJ = 7;
inline constexpr int FID_SRCBMS = 8;
inline constexpr int FID_PRFBMS = 9;
inline constexpr int FID_FLDBMS = 10;
inline constexpr int FID_PRFINFO = 11;
inline constexpr int FID_LINKHDR = 12;
inline constexpr int FID_GLOB0 = 13;
inline constexpr int FID_GLOB1 = 14;
inline constexpr int FID_ALERT0 = 15;
inline constexpr int FID_SRC0 = 17;
inline constexpr int FID_USER0 = 19;
inline constexpr int FID_UALERT0 = 21;
inline constexpr int FID_UFOLD0 = 23;
inline constexpr int FID_NP0 = 25;
inline constexpr int NUM_FIXED_FILES = 25;
inline constexpr int NUM_DB_FILES = 29;

// Pack-count limits of a database, and the pack map's "no pack" value.
inline constexpr int MIN_NPACKS = 4;
inline constexpr int MAX_NPACKS = 128;
inline constexpr uint8_t NO_PACK = 0xFF;

// Data directories per database slot, at most: the primary one and the
// others its data.dir lists.
inline constexpr int MAX_NPDIR = 8;

// Drives C to Y, indexed by letter - 'C'.
inline constexpr int NUM_DRIVES = 23;

// The one buffer of every bulk copy: 64,512 bytes (63 x 1,024).
inline constexpr uint32_t FILE_BUFFER_SIZE = 64512;

// End marker written at offset s of every new file made at size s.
inline constexpr uint8_t END_MARKER = 0x04;

// Bytes of a pack bitmap for npacks packs.
constexpr uint32_t PackBitmapWidth(uint32_t npacks) { return (npacks + 7) / 8; }
// Pack p is bit p mod 8 of byte p div 8.
inline bool HasPack(std::span<const uint8_t> bitmap, uint32_t p) {
  return (bitmap[p / 8] >> (p % 8)) & 1;
}
inline void AddPack(std::span<uint8_t> bitmap, uint32_t p) {
  bitmap[p / 8] = static_cast<uint8_t>(bitmap[p / 8] | (1u << (p % 8)));
}

// config.np: version (u8) then pack count (u16), 3 bytes, no padding.
struct DbConfig {
  static constexpr size_t kSize = 1 + 2;
  static constexpr uint8_t kVersion = 7;
  uint8_t version = 0;
  uint16_t npacks = 0;

  static DbConfig Decode(std::span<const uint8_t> b) { return {b[0], LoadU16(b, 1)}; }
  void Encode(std::span<uint8_t> b) const {
    b[0] = version;
    StoreU16(b, 1, npacks);
  }
};

// Global dictionary header, 18 bytes at offset 0 of glob0.dic and glob1.dic.
struct GlobalHeader {
  static constexpr size_t kSize = 1 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 1 + 2;
  // Offsets of the fields, each after the one before.
  static constexpr size_t kGstatusAt = 0;
  static constexpr size_t kMaxgwordAt = 1;
  static constexpr size_t kMaxsymsAt = 3;
  static constexpr size_t kGsectsizeAt = 5;
  static constexpr size_t kNsymsAt = 7;
  static constexpr size_t kSrootAt = 9;
  static constexpr size_t kNgwordAt = 11;
  static constexpr size_t kGrootAt = 13;
  static constexpr size_t kNgsectAt = 15;
  static constexpr size_t kNgwbyteAt = 16;
  uint8_t gstatus = 0;  // 0 complete, 1 being written (corrupt), 2 initialised
  uint16_t maxgword = 0;
  uint16_t maxsyms = 0;
  uint16_t gsectsize = 0;
  uint16_t nsyms = 0;
  uint16_t sroot = 0;
  uint16_t ngword = 0;
  uint16_t groot = 0;
  uint8_t ngsect = 0;
  uint16_t ngwbyte = 0;

  static GlobalHeader Decode(std::span<const uint8_t> b) {
    GlobalHeader h;
    h.gstatus = b[kGstatusAt];
    h.maxgword = LoadU16(b, kMaxgwordAt);
    h.maxsyms = LoadU16(b, kMaxsymsAt);
    h.gsectsize = LoadU16(b, kGsectsizeAt);
    h.nsyms = LoadU16(b, kNsymsAt);
    h.sroot = LoadU16(b, kSrootAt);
    h.ngword = LoadU16(b, kNgwordAt);
    h.groot = LoadU16(b, kGrootAt);
    h.ngsect = b[kNgsectAt];
    h.ngwbyte = LoadU16(b, kNgwbyteAt);
    return h;
  }
  void Encode(std::span<uint8_t> b) const {
    b[kGstatusAt] = gstatus;
    StoreU16(b, kMaxgwordAt, maxgword);
    StoreU16(b, kMaxsymsAt, maxsyms);
    StoreU16(b, kGsectsizeAt, gsectsize);
    StoreU16(b, kNsymsAt, nsyms);
    StoreU16(b, kSrootAt, sroot);
    StoreU16(b, kNgwordAt, ngword);
    StoreU16(b, kGrootAt, groot);
    b[kNgsectAt] = ngsect;
    StoreU16(b, kNgwbyteAt, ngwbyte);
  }
  bool operator==(const GlobalHeader&) const = default;
};

// Pack ring head: the first 4 bytes of curperm.np.
struct RingHead {
  static constexpr size_t kSize = 2 + 2;
  uint16_t current = 0;  // newest pack
  uint16_t oldest = 0;   // first pack of the ring still in use

  static RingHead Decode(std::span<const uint8_t> b) { return {LoadU16(b, 0), LoadU16(b, 2)}; }
  void Encode(std::span<uint8_t> b) const {
    StoreU16(b, 0, current);
    StoreU16(b, 2, oldest);
  }
};

// A story reference: pack id (0xFFFF = none) and story number.
struct StoryRef {
  static constexpr size_t kSize = 2 + 2;
  static constexpr uint16_t kNone = 0xFFFF;
  uint16_t pack = kNone;
  uint16_t story = 0;

  static StoryRef Decode(std::span<const uint8_t> b, size_t off = 0) {
    return {LoadU16(b, off), LoadU16(b, off + 2)};
  }
  void Encode(std::span<uint8_t> b, size_t off = 0) const {
    StoreU16(b, off, pack);
    StoreU16(b, off + 2, story);
  }
  bool operator==(const StoryRef&) const = default;
};

}  // namespace bv
