#include "entropy/deflate_tables.h"

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

// Symbol - 257 of every length 0..258, built at compile time from the bases.
struct LengthCodeTable {
  uint8_t code[kMaxMatchLength + 1] = {};
  constexpr LengthCodeTable() {
    for (uint32_t c = 0; c < kLengthCodeCount; ++c) {
      // The last code stands for 258 alone, although its predecessor's extra
      // bits could also reach 258.
      uint32_t last = c + 1 < kLengthCodeCount ? kLengthBase[c + 1] - 1u : kMaxMatchLength;
      for (uint32_t length = kLengthBase[c]; length <= last; ++length) code[length] = static_cast<uint8_t>(c);
    }
  }
};
constexpr LengthCodeTable kLengthCodes;

// Symbol of every distance value 0..32768, built at compile time too: a table
// filled on first use would be a data race between encoders in two threads.
struct DistanceCodeTable {
  uint8_t code[kMaxDistanceValue + 1] = {};
  constexpr DistanceCodeTable() {
    // Each code covers the values up to its upper bound: 1, 2, 3, 4, 6, 8, ..., 32768.
    uint32_t value = 0;
    for (uint32_t c = 0; c < kDistanceCodeCount; ++c) {
      const uint32_t upper = kDistanceBase[c] + (1u << kDistanceExtra[c]) - 1u;
      for (; value <= upper; ++value) code[value] = static_cast<uint8_t>(c);
    }
  }
};
constexpr DistanceCodeTable kDistanceCodes;

}  // namespace

uint32_t LengthCode(uint32_t length) {
  if (length < kMinMatchLength || length > kMaxMatchLength) throw ERvkError(msg::kSymbolIndexOutOfRange);
  return kFirstLengthSymbol + kLengthCodes.code[length];
}

uint32_t DistanceCode(uint32_t value) {
  if (value > kMaxDistanceValue) throw ERvkError(msg::kDistanceOutOfRange);
  return kDistanceCodes.code[value];
}

}  // namespace rvk
