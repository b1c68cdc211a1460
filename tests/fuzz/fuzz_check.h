// What the fuzz targets share: the end of an input that breaks a property
// (say which one, then abort, so that libFuzzer keeps the input as a crash),
// and the scope of one input on a host kept for the whole process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "procenv/registration.h"
#include "tests/support/test_host.h"

namespace bv::fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// Text shown in a failure message: printable ASCII kept, the rest escaped.
inline std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Every table and every record of the host are empty when an input starts
// and again when it ends: what an input allocates is freed within it, so
// libFuzzer's leak check runs only when something really leaks.
class InputScope {
 public:
  explicit InputScope(testing::TestHost& host) : host_(host) { Clear(); }
  ~InputScope() { Clear(); }
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

 private:
  void Clear() {
    ResetRegistration();
    host_.platform().ClearEvents();
    host_.platform().ClearOut();
  }
  testing::TestHost& host_;
};

}  // namespace bv::fuzz
