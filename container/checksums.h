#pragma once
// CRC-32 of the chunk framing and Adler-32 of the data stream; shared by both programs.
#include <cstddef>
#include <cstdint>

namespace rvk {

// The 256-entry table of the reflected polynomial 0xEDB88320, built once per process.
const uint32_t* CrcTable();

// crc := table[(crc ^ byte) & 0xFF] ^ (crc >> 8) for each byte. Start with
// 0xFFFFFFFF and complement the result to get the CRC-32.
uint32_t ExtendCrc(uint32_t crc, const uint8_t* bytes, size_t n);

// CRC-32 of a chunk: its 4 type bytes followed by its data.
uint32_t ChunkCrc(const uint8_t type[4], const uint8_t* data, size_t n);

inline constexpr uint32_t kAdlerBase = 65521;

inline uint32_t AdlerUpdate(uint32_t adler, uint8_t byte) {
  uint32_t s1 = ((adler & 0xFFFF) + byte) % kAdlerBase;
  uint32_t s2 = ((adler >> 16) + s1) % kAdlerBase;
  return (s2 << 16) | s1;
}

// The same as AdlerUpdate over n bytes, with the modulo deferred as far as it is safe.
uint32_t AdlerUpdate(uint32_t adler, const uint8_t* bytes, size_t n);

}  // namespace rvk
