// Conversion of the pack headers header.np; keeps the old headers for the
// pack files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "bv/db.h"

namespace bv {

inline constexpr uint32_t NPHDR_SIZE = 4404;

// Old pack headers of the surviving old packs, by old pack id.
extern std::array<std::unique_ptr<uint8_t[]>, MAX_NPACKS> nphdr_tab;

// Sets a 4,404-byte record to a fresh pack header.
void InitNphdr(uint8_t* record);

void ConvertNphdr();

// Empties nphdr_tab (test fixtures).
void ResetNphdrTab();

}  // namespace bv
