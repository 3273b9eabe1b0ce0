#pragma once
// Adler-32 of the data stream's samples, the checksum that ends the stream.
#include <cstddef>
#include <cstdint>

namespace rvk {

inline constexpr uint32_t kAdlerBase = 65521;

inline uint32_t AdlerUpdate(uint32_t adler, uint8_t byte) {
  uint32_t s1 = ((adler & 0xFFFF) + byte) % kAdlerBase;
  uint32_t s2 = ((adler >> 16) + s1) % kAdlerBase;
  return (s2 << 16) | s1;
}

// The same as AdlerUpdate over n bytes, with the modulo deferred as far as it is safe.
uint32_t AdlerUpdate(uint32_t adler, const uint8_t* bytes, size_t n);

}  // namespace rvk
