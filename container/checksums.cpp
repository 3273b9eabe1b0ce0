/*
 * Builds a CRC-32 lookup table and applies it to byte runs; the chunk reader uses this to check
 * each chunk. The table is a function-local static, built on the first call and then shared.
 */
#include "container/checksums.h"

#include <array>

namespace rvk {

const uint32_t* CrcTable() {
  // The static is initialised on the first call only, and C++11 makes that initialisation
  // thread-safe. Each entry is index i shifted through eight reflected division steps.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table.data();
}

uint32_t ExtendCrc(uint32_t crc, const uint8_t* bytes, size_t n) {
  const uint32_t* table = CrcTable();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t ChunkCrc(const uint8_t type[4], const uint8_t* data, size_t n) {
  // The register is set to all ones, run over the type and then the data, and complemented. A
  // chunk with no data is checked over its type bytes alone.
  return ExtendCrc(ExtendCrc(0xFFFFFFFFu, type, 4), data, n) ^ 0xFFFFFFFFu;
}

}  // namespace rvk
