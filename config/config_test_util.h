// Helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "bv/fatal.h"

namespace bv::testing {

// The fatal line a call ends with (status 255), or "" when it returns.
template <typename F>
std::string FatalTextOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.status(), EXIT_FATAL);
    return e.text();
  }
  return "";
}

}  // namespace bv::testing
