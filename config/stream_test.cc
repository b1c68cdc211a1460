/*
 * Opens streams on a TestHost's file system and checks the position, the bytes moved and the
 * ranges recorded as written. What reached the file is read back through the host, not the stream.
 * The streams here are opened without a Causes, so they report their outcomes to nobody.
 */
#include "config/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::TestHost;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each transfer starts at the position and moves it by what it moved; a
// read past the end comes short and leaves the position at the end.
TEST(StreamTest, TransfersStartAtThePositionAndAdvanceByWhatTheyMoved) {
  TestHost host;
  // The length 12 is needed because the text holds NUL bytes; without it the string would end
  // after "abcdef".
  host.WriteFile("D:\\f.bin", Bytes(std::string("abcdef\0\0\0\0XY", 12)));
  Stream s = OpenStream(host.platform(), "D:\\f.bin", OpenMode::kReadWrite);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.path(), "D:\\f.bin");
  EXPECT_EQ(s.written(), nullptr) << "a file that was there is not the stream's own";
  s.Seek(4);
  EXPECT_EQ(s.Write("EF", 2), 2);
  EXPECT_EQ(s.Tell(), 6u);
  char buf[16] = {};
  // From 8, only 12 - 8 = 4 bytes remain, so the read returns 4 and the next one 0.
  s.Seek(8);
  EXPECT_EQ(s.Read(buf, 100), 4);
  EXPECT_EQ(s.Tell(), 12u);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Tell(), 12u);
  s.Close();
  EXPECT_EQ(host.ReadFile("D:\\f.bin"), Bytes(std::string("abcdEF\0\0\0\0XY", 12)));
}

TEST(StreamTest, AStreamThatMadeItsFileKeepsWhereItWrote) {
  TestHost host;
  Stream s = OpenStream(host.platform(), "D:\\new.bin", OpenMode::kCreate);
  ASSERT_TRUE(s);
  ASSERT_NE(s.written(), nullptr);
  s.Seek(10);
  EXPECT_EQ(s.Write("xyz", 3), 3);
  s.Seek(20);
  EXPECT_EQ(s.Write("w", 1), 1);
  // Ranges are half-open: three bytes at 10 give {10, 13}, and the gap up to 20 keeps the two
  // apart.
  EXPECT_EQ(*s.written(), (RangeSet{{10, 13}, {20, 21}}));
}

TEST(StreamTest, AFileThatCannotBeOpenedGivesAnEmptyStream) {
  TestHost host;
  host.MakeDir("D:\\DIR");
  const struct {
    const char* path;
    OpenMode mode;
  } cases[] = {
      {"D:\\missing", OpenMode::kRead},
      {"D:\\DIR", OpenMode::kRead},
      {"D:\\nodir\\f", OpenMode::kCreate},
      {"G:\\f", OpenMode::kCreate},
  };
  for (const auto& c : cases) {
    Stream s = OpenStream(host.platform(), c.path, c.mode);
    EXPECT_FALSE(s) << c.path;
    char b = 0;
    EXPECT_EQ(s.Read(&b, 1), -1) << c.path;
    EXPECT_EQ(s.Write(&b, 1), -1) << c.path;
  }
}

}  // namespace
}  // namespace bv
