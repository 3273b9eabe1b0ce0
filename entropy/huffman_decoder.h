#pragma once
// Canonical Huffman decoding tables derived from code lengths alone.
#include <cstdint>

#include "entropy/bit_reader.h"

namespace rvk {

class HuffmanDecoder {
 public:
  static constexpr uint32_t kSymbolCount = 288;
  static constexpr uint32_t kMaxLength = 15;

  HuffmanDecoder() = default;
  virtual ~HuffmanDecoder() = default;

  // n <= 288 lengths of 0..15 (else ERvkError kHuffmanTooManySymbols /
  // kBadHuffmanCodeLength). Over-subscribed sets are accepted; decoding them
  // never indexes outside the tables.
  void MakeTable(uint32_t n, const uint8_t* lengths);
  // Next symbol; throws ERvkError kBadHuffmanCodeLength when no code matches
  // within 15 bits.
  uint32_t DecodeHuffman(BitReader& reader) const;

 private:
  uint32_t valueCount_ = 0;  // symbols with a non-zero length
  int32_t maxCode_[kMaxLength + 1] = {};
  int32_t minCode_[kMaxLength + 1] = {};
  uint16_t firstIndex_[kMaxLength + 1] = {};
  uint16_t values_[kSymbolCount] = {};
};

}  // namespace rvk
