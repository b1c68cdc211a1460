// Tables of cases: a parameterized test's cases are named, in test names
// and in gtest's messages, by their label.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace bv::testing {

// The label of a case: its `label` member, or `name` where the case calls
// it so.
template <typename T>
requires requires(const T& c) { c.label; } || requires(const T& c) {
  c.name;
}
std::string LabelOf(const T& c) {
  if constexpr (requires { c.label; })
    return std::string(c.label);
  else
    return std::string(c.name);
}

// Names the cases of a parameterized test by their labels.
struct ByLabel {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& case_info) const {
    return LabelOf(case_info.param);
  }
};

// Prints a case in gtest's messages by its label instead of dumping its
// bytes. A test file brings it into its own namespace (using
// testing::PrintTo) for gtest to find it beside the case.
template <typename T>
requires requires(const T& c) { LabelOf(c); }
void PrintTo(const T& c, std::ostream* os) { *os << LabelOf(c); }

}  // namespace bv::testing
