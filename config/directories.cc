#include "config/directories.h"

namespace bv {

std::array<std::array<std::string, MAX_NPDIR>, NUM_SLOTS> npdir;
std::array<std::array<uint32_t, MAX_NPDIR>, NUM_SLOTS> npdir_len;
std::array<uint8_t, NUM_SLOTS> npdir_cnt;
std::string srvdir;
uint16_t srvdir_len = 0;

void ResetDirectories() {
  for (auto& slot : npdir) slot.fill(std::string());
  for (auto& slot : npdir_len) slot.fill(0);
  npdir_cnt.fill(0);
  srvdir.clear();
  srvdir_len = 0;
}

}  // namespace bv
