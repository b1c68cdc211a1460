// Reading and damaging files in place, by DOS path through the platform
// given: the knobs of tests that feed the conversion a broken database.
// Every routine throws std::runtime_error when the file cannot be read or
// written as asked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bv {
class Platform;
}

namespace bv::testing {

// len bytes at off (fewer when the file ends before).
std::vector<uint8_t> ReadRange(Platform& platform, const std::string& dos_path, uint64_t off,
                               size_t len);
// Length of the file, or -1 when it cannot be opened.
int64_t FileLength(Platform& platform, const std::string& dos_path);

// Overwrites bytes at off (the file grows when they reach past its end).
void Patch(Platform& platform, const std::string& dos_path, uint64_t off,
           std::span<const uint8_t> bytes);
void PatchU16(Platform& platform, const std::string& dos_path, uint64_t off, uint16_t value);
void PatchU32(Platform& platform, const std::string& dos_path, uint64_t off, uint32_t value);
// Flips the bits of mask in the byte at off.
void CorruptByte(Platform& platform, const std::string& dos_path, uint64_t off,
                 uint8_t mask = 0xFF);

// Cuts the file to length bytes (length at most its length). Holes of zero
// bytes stay holes.
void Truncate(Platform& platform, const std::string& dos_path, uint64_t length);
// Copies a file to another path (another data directory: a duplicate).
void CopyFile(Platform& platform, const std::string& from, const std::string& to);
// Removes a file.
void RemoveFile(Platform& platform, const std::string& dos_path);

}  // namespace bv::testing
