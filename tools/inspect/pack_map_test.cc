// The inspection's own reading of how packs move, against the worked
// examples and against the converters' pack maps: where the two disagree,
// one of them is wrong.
#include "tools/inspect/pack_map.h"

#include <gtest/gtest.h>

#include "bv/db.h"
#include "dictionary/pack_maps.h"
#include "tests/support/test_host.h"

namespace bv::inspect {
namespace {

// Builds the vector type that the PackMap fields have, so a table row compares with them directly;
// -1 stands for a dropped old pack or an empty new one.
std::vector<int> Packs(std::initializer_list<int> packs) { return packs; }

TEST(PackMapTest, PackMapsOfTheWorkedExamples) {
  struct Case {
    uint32_t q, p, current;
    std::vector<int> new_of_old, old_of_new;
  };
  // In the 8 to 4 row with current 1, the ring's four newest packs, oldest first, are 6, 7, 0, 1;
  // they become 0 to 3, and old packs 2 to 5 map to -1.
  const std::vector<Case> cases = {
      {8, 8, 5, Packs({2, 3, 4, 5, 6, 7, 0, 1}), Packs({6, 7, 0, 1, 2, 3, 4, 5})},
      {4, 8, 2, Packs({1, 2, 3, 0}), Packs({3, 0, 1, 2, -1, -1, -1, -1})},
      {8, 4, 1, Packs({2, 3, -1, -1, -1, -1, 0, 1}), Packs({6, 7, 0, 1})},
      {5, 4, 1, Packs({2, 3, -1, 0, 1}), Packs({3, 4, 0, 1})},
      {6, 6, 2, Packs({3, 4, 5, 0, 1, 2}), Packs({3, 4, 5, 0, 1, 2})},
      {4, 4, 0, Packs({3, 0, 1, 2}), Packs({1, 2, 3, 0})},  // the ring wraps
  };
  for (const Case& c : cases) {
    const PackMap m = BuildPackMap(c.q, c.p, c.current);
    EXPECT_EQ(m.new_of_old, c.new_of_old) << c.q << "->" << c.p << " current " << c.current;
    EXPECT_EQ(m.old_of_new, c.old_of_new) << c.q << "->" << c.p << " current " << c.current;
    // Growing leaves the current pack at the last kept one, not the last new one: 4 to 8 gives 3.
    EXPECT_EQ(m.new_current, std::min(c.q, c.p) - 1);
  }
}

// The parameter is the old pack count.
class PackMapAgreementTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PackMapAgreementTest, PackMapsAgreeWithTheConverters) {
  testing::HostFaultPlatform platform;
  RunState run{platform};
  const uint32_t q = GetParam();
  for (uint32_t p : {4u, 5u, 8u, 13u, 128u}) {
    // With current q - 1 the kept packs don't wrap round the ring's end; with 0 they do.
    for (uint32_t current : {0u, 1u, q / 2, q - 1}) {
      // BuildPidMaps reads its input from run, which is reused, so all three fields must be set
      // before each call.
      run.npacks_old = static_cast<uint16_t>(q);
      run.npacks_new = static_cast<uint16_t>(p);
      run.cuaprckid_old = static_cast<uint16_t>(current);
      BuildPidMaps(run);
      const PackMap m = BuildPackMap(q, p, current);
      // The converters mark a missing pack with NO_PACK, so it is turned into -1 before comparing.
      for (uint32_t i = 0; i < q; ++i)
        EXPECT_EQ(m.new_of_old[i], run.pid_map[i] == NO_PACK ? -1 : run.pid_map[i])
            << q << "->" << p;
      for (uint32_t j = 0; j < p; ++j)
        EXPECT_EQ(m.old_of_new[j], run.pidnew_map[j] == NO_PACK ? -1 : run.pidnew_map[j])
            << q << "->" << p;
      EXPECT_EQ(m.new_current, run.cuaprckid_new);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PackCounts, PackMapAgreementTest,
                         ::testing::Values(4u, 5u, 7u, 8u, 9u, 16u, 63u, 120u, 121u, 128u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           // GoogleTest needs unique suffixes of letters and digits, such as
                           // Packs121.
                           return "Packs" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace bv::inspect
