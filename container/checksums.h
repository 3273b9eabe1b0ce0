#pragma once
// CRC-32 of the chunk framing; shared by both programs.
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

}  // namespace rvk
