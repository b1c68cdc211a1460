/*
 * Pins the byte layout of the integers and records and the numbers of the error codes, mostly by
 * encoding known values and comparing raw bytes. The literal bytes matter because a store and a
 * load sharing one mistake, such as swapped byte order, would still pass a round trip.
 */
#include "bv/coding.h"

#include <gtest/gtest.h>

#include <array>

#include "bv/db.h"
#include "bv/fatal.h"

namespace bv {
namespace {

TEST(Coding, StoresLittleEndian) {
  std::array<uint8_t, 6> b{};
  StoreU16(b, 0, 0x1234);
  StoreU32(b, 2, 0xA1B2C3D4u);
  EXPECT_EQ((std::array<uint8_t, 6>{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}), b);
  EXPECT_EQ(0x1234, LoadU16(b, 0));
  EXPECT_EQ(0xA1B2C3D4u, LoadU32(b, 2));
}

TEST(Coding, LoadsHighBitsWithoutSignExtension) {
  std::array<uint8_t, 4> b{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0xFFFF, LoadU16(b));
  EXPECT_EQ(0xFFFFFFFFu, LoadU32(b));
}

TEST(Records, GlobalHeaderRoundTripsFieldByField) {
  std::array<uint8_t, GlobalHeader::kSize> b{};
  static_assert(GlobalHeader::kSize == 18);
  // The values follow declaration order, so 3 is ngsect and 0x0102 is ngwbyte. The single byte at
  // offset 15 leaves ngwbyte at 16, low byte first.
  GlobalHeader h{0, 38192, 8192, 34372, 5, 6, 7, 8, 3, 0x0102};
  h.Encode(b);
  EXPECT_EQ(0x30, b[1]);  // 38192 = 0x9530
  EXPECT_EQ(0x95, b[2]);
  EXPECT_EQ(3, b[15]);
  EXPECT_EQ(0x02, b[16]);
  EXPECT_EQ(h, GlobalHeader::Decode(b));
}

TEST(Records, ConfigRecordIsThreeUnalignedBytes) {
  std::array<uint8_t, DbConfig::kSize> b{};
  DbConfig{7, 128}.Encode(b);
  EXPECT_EQ((std::array<uint8_t, 3>{0x07, 0x80, 0x00}), b);
  // The count starts right after the version byte: 16 + 0 x 256 = 16.
  EXPECT_EQ(16, DbConfig::Decode(std::array<uint8_t, 3>{7, 16, 0}).npacks);
}

TEST(Records, StoryRefAtAnOffset) {
  std::array<uint8_t, 8> b{};
  StoryRef{3, 17}.Encode(b, 4);
  EXPECT_EQ((std::array<uint8_t, 8>{0, 0, 0, 0, 3, 0, 17, 0}), b);
  EXPECT_EQ((StoryRef{3, 17}), StoryRef::Decode(b, 4));
}

// The codes every fatal line prints, as the database layer numbers them.
TEST(DbErrno, CodesOfTheDatabaseLayer) {
  EXPECT_EQ(0, DB_ERR_NONE);
  EXPECT_EQ(-1, DB_ERR_MISSING_FILE);
  EXPECT_EQ(-2, DB_ERR_NO_MEMORY);
  EXPECT_EQ(-3, DB_ERR_CONFIG_VERSION);
  EXPECT_EQ(-4, DB_ERR_SHORT_READ);
  EXPECT_EQ(-5, DB_ERR_SHORT_WRITE);
  EXPECT_EQ(-8, DB_ERR_NOT_OPENED);
  EXPECT_EQ(-21, DB_ERR_DUPLICATE_FILE);
  EXPECT_EQ(-22, DB_ERR_SEMAPHORE);
}

}  // namespace
}  // namespace bv
