// Free space per drive, and the reservation files of the new server
// directory. A reservation file made at size s:
//
//   offset   width   content
//   0        s       zero (allocated on disk, never written)
//   s        1       end marker 0x04
//
// The files and their sizes for P new packs, in the order they are made:
//
//   dummy.db     5,242,880            the reserve, deleted after the commit
//   query0.bms   P x 524,288
//   query1.bms   P x 524,288
//   query.dat    794,624
//   cview0.bms   (P div 2) x 1,048,576
//   cview1.bms   (P div 2) x 1,048,576
#include "storage/free_space.h"

#include <cctype>
#include <string>

#include "bv/db.h"
#include "bv/fatal.h"
#include "config/directories.h"
#include "storage/new_files.h"

namespace bv {
namespace {

constexpr uint32_t QUERY_BMS_PER_PACK = 524288;  // P << 19
constexpr uint32_t QUERY_DAT_SIZE = 794624;      // 0xC2000
constexpr uint32_t CVIEW_PER_PACK_PAIR = 1048576;

}  // namespace

std::array<uint64_t, NUM_DRIVES> drive_free;

int DriveIndexOf(std::string_view prefix) {
  if (prefix.size() < 2 || prefix[1] != ':') return -1;
  int letter = std::toupper(static_cast<unsigned char>(prefix[0]));
  if (letter < 'C' || letter > 'Y') return -1;
  return letter - 'C';
}

int FputByte(int byte, Stream& stream) {
  uint8_t b = static_cast<uint8_t>(byte);
  return stream.Write(&b, 1) >= 1 ? b : -1;
}

std::array<ReservationFile, NUM_RESERVATION_FILES> ReservationFiles(uint32_t npacks) {
  // An odd pack count loses its half in the cview files.
  const uint32_t cview = (npacks / 2) * CVIEW_PER_PACK_PAIR;
  return {{
      {"dummy.db", DUMMY_DB_SIZE},
      {"query0.bms", npacks * QUERY_BMS_PER_PACK},
      {"query1.bms", npacks * QUERY_BMS_PER_PACK},
      {"query.dat", QUERY_DAT_SIZE},
      {"cview0.bms", cview},
      {"cview1.bms", cview},
  }};
}

void ReserveFile(const char* name, uint32_t size) {
  const std::string path = srvdir + name;
  Stream stream = OpenStream(path, OpenMode::kCreate);
  if (!stream) FatalErrorF("Cannot Create %s", name);
  RememberNewFile(path);
  // The reserve must hold real space until it is deleted, and a disk too
  // small for it must show now: a seek past the end would leave a hole.
  const uint64_t length = static_cast<uint64_t>(size) + 1;
  if (stream.file()->Allocate(length) != 0) FatalError("Insufficient Disk Space");
  stream.Seek(size);
  if (FputByte(END_MARKER, stream) != END_MARKER) FatalError("Insufficient Disk Space");
  if (stream.Tell() != length) FatalError("Insufficient Disk Space");
  stream.Close();
}

void ReserveAllFiles() {
  for (const ReservationFile& file : ReservationFiles(npacks_new))
    ReserveFile(file.name, file.size);
}

uint64_t GetFreeSectors(int slot) {
  drive_free.fill(0);
  for (int i = 0; i < npdir_cnt[slot]; ++i) {
    // A directory off the drives C to Y has no entry: it adds no space, and
    // CreateNewFile never places a file there.
    int d = DriveIndexOf(npdir[slot][i]);
    if (d < 0) continue;
    drive_free[d] = GetDriveFreeBytes(d + 3);
  }
  uint64_t sectors = 0;
  for (uint64_t bytes : drive_free) sectors += SectorsOf(bytes);
  return sectors;
}

uint64_t GetDriveFreeBytes(int drive_number) { return Host().DriveFreeBytes(drive_number); }

void ReleaseReserve() { Host().Remove(srvdir + "dummy.db"); }

void ResetFreeSpace() { drive_free.fill(0); }

}  // namespace bv
