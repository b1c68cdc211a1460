// The journal of a commit in place: its exact bytes, and every journal that
// is not whole (cut short anywhere, a byte changed anywhere) refused.
#include "format/commit_journal.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace bv {
namespace {

TEST(CommitJournalTest, TheCheckValueIsTheStandardCrc32) {
  constexpr std::string_view kCheck = "123456789";
  EXPECT_EQ(0xCBF43926u, Crc32({reinterpret_cast<const uint8_t*>(kCheck.data()), kCheck.size()}));
  EXPECT_EQ(0u, Crc32({}));
}

TEST(CommitJournalTest, OneEntryHasItsExactBytes) {
  const std::vector<uint8_t> bytes =
      EncodeJournal({{"config.np", true, false, 0x0102030405060708ull, 0x1112131415161718ull}});
  ASSERT_EQ(JournalSize(1), bytes.size());
  ASSERT_EQ(42u, bytes.size());
  const std::vector<uint8_t> head = {'B',  'V',  'J',  '1',  1,    'c',  'o',  'n', 'f', 'i',
                                     'g',  '.',  'n',  'p',  0,    0,    0,    0,   0,   0,
                                     0,    1,    8,    7,    6,    5,    4,    3,   2,   1,
                                     0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(head, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 38));
  const uint32_t crc = Crc32(std::span<const uint8_t>(bytes).first(38));
  EXPECT_EQ(
      (std::vector<uint8_t>{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}),
      std::vector<uint8_t>(bytes.begin() + 38, bytes.end()));
}

const std::vector<JournalEntry> kCommit = {
    {"dummy.db", false, true, 9, 100},   {"query0.bms", true, false, 9, 101},
    {"query1.bms", true, false, 9, 102}, {"query.dat", false, false, 9, 103},
    {"cview0.bms", true, false, 9, 104}, {"cview1.bms", true, false, 9, 105},
    {"config.np", true, false, 9, ~0ull}};

TEST(CommitJournalTest, EntriesComeBackAsTheyWentIn) {
  EXPECT_EQ(kCommit, DecodeJournal(EncodeJournal(kCommit)));
}

// A journal a power cut left half written, or one damaged on the disk,
// tells nothing: it must not be taken for a list of names to exchange.
TEST(CommitJournalTest, AJournalCutShortOrChangedAnywhereIsRefused) {
  const std::vector<uint8_t> whole = EncodeJournal(kCommit);
  for (size_t len = 0; len < whole.size(); ++len) {
    EXPECT_FALSE(DecodeJournal(std::span<const uint8_t>(whole).first(len))) << "cut at " << len;
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(DecodeJournal(longer));
  for (size_t at = 0; at < whole.size(); ++at) {
    std::vector<uint8_t> changed = whole;
    changed[at] ^= 0x20;
    EXPECT_FALSE(DecodeJournal(changed)) << "byte " << at;
  }
}

// A journal names files beside it. A whole journal whose name reaches
// another directory is no commit's: taken for one, it would have a run
// exchange or remove files outside the server directory.
TEST(CommitJournalTest, ANameThatReachesAnotherDirectoryIsRefused) {
  for (const char* name : {"../OUT/victim", "..\\OUT\\victim", "C:\\OUT\\victim", "C:victim",
                           "/etc/victim", "sub/config.np", "..", "."}) {
    std::vector<JournalEntry> entries = kCommit;
    entries[1].name = name;
    EXPECT_FALSE(DecodeJournal(EncodeJournal(entries))) << name;
  }
  std::vector<JournalEntry> dotted = kCommit;
  dotted[1].name = "..query0.bms";
  EXPECT_EQ(dotted, DecodeJournal(EncodeJournal(dotted)));
}

}  // namespace
}  // namespace bv
