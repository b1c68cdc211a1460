// Text of the messages every folder builds: printf-style formatting into a
// std::string, and counts grouped by thousands.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bv {

inline std::string StrVPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
inline std::string StrVPrintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

inline std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string StrPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StrVPrintf(fmt, ap);
  va_end(ap);
  return s;
}

// A count as people read it: 12288 is "12,288".
inline std::string GroupedNumber(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace bv
