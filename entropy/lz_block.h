#pragma once
// The symbols of one block as the matcher fills them, shared by the block
// analyses and the block writer.
#include <cstdint>
#include <vector>

namespace rvk {

inline constexpr uint32_t kBlockCapacity = 65536;  // C

struct LzBlock {
  // A literal is one entry 0..255; a match is two entries: length + 256
  // (259..514) followed by its distance value (1..4 neighbour run, >= 5 copy).
  std::vector<uint16_t> symbols;
  // For a match's length entry: 1 = coded as a copy, 0 = coded as its literals.
  std::vector<uint8_t> copyFlag;
  // Only with the replacement analysis: symbol index of each match's length
  // entry, and (indexed by symbol index) the stream position the match covers.
  std::vector<uint32_t> matchAt;
  std::vector<uint32_t> matchSource;
  uint32_t symbolCount = 0;  // N
  uint32_t matchCount = 0;   // M
};

}  // namespace rvk
