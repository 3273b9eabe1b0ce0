#pragma once
// Length and distance codes with their extra bits, and the order in which the
// code-length alphabet's own lengths are sent. Shared by both sides.
#include <cstdint>

namespace rvk {

inline constexpr uint32_t kFirstLengthSymbol = 257;
inline constexpr uint32_t kLengthCodeCount = 29;    // symbols 257..285
inline constexpr uint32_t kDistanceCodeCount = 30;  // symbols 0..29
inline constexpr uint32_t kMinMatchLength = 3;
inline constexpr uint32_t kMaxMatchLength = 258;
inline constexpr uint32_t kMaxDistanceValue = 32768;

// Indexed by symbol - 257.
inline constexpr uint16_t kLengthBase[kLengthCodeCount] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[kLengthCodeCount] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Indexed by distance symbol.
inline constexpr uint16_t kDistanceBase[kDistanceCodeCount] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[kDistanceCodeCount] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Order of the code-length alphabet's lengths in a block header.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace deflate_detail {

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
inline constexpr LengthCodeTable kLengthCodes;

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
inline constexpr DistanceCodeTable kDistanceCodes;

[[noreturn]] void ThrowLengthOutOfRange();
[[noreturn]] void ThrowDistanceOutOfRange();

}  // namespace deflate_detail

// Literal/length symbol 257..285 of a match length 3..258; throws ERvkError
// (kSymbolIndexOutOfRange) outside that range. Inline: the matcher, the block
// analyses and the coder look codes up for every match.
inline uint32_t LengthCode(uint32_t length) {
  if (length < kMinMatchLength || length > kMaxMatchLength) deflate_detail::ThrowLengthOutOfRange();
  return kFirstLengthSymbol + deflate_detail::kLengthCodes.code[length];
}

// Distance symbol 0..29 of a distance value 0..32768 (0 maps to symbol 0);
// throws ERvkError (kDistanceOutOfRange) above 32768.
inline uint32_t DistanceCode(uint32_t value) {
  if (value > kMaxDistanceValue) deflate_detail::ThrowDistanceOutOfRange();
  return deflate_detail::kDistanceCodes.code[value];
}

}  // namespace rvk
