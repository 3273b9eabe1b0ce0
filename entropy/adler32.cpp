#include "entropy/adler32.h"

namespace rvk {

uint32_t AdlerUpdate(uint32_t adler, const uint8_t* bytes, size_t n) {
  // 5552 is the largest run whose sums cannot overflow 32 bits before reduction.
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  while (n > 0) {
    size_t run = n < 5552 ? n : 5552;
    n -= run;
    while (run-- > 0) {
      s1 += *bytes++;
      s2 += s1;
    }
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return (s2 << 16) | s1;
}

}  // namespace rvk
