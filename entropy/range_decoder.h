#pragma once
// Decoder side of the static-model range coder. DecodeSymbol is the hot path:
// one division, one table lookup, its own byte buffer, no virtual calls.
#include <cstdint>
#include <vector>

#include "entropy/bit_reader.h"

namespace rvk {

class ACDecoder {
 public:
  static constexpr uint32_t kSymbolCount = 288;
  static constexpr uint32_t kTableSize = 32768;
  static constexpr uint32_t kMaxCodedSize = 65536;
  // Zeroed bytes after the received ones: a symbol reads at most 2 bytes, so
  // checking the position once per symbol never lets a read leave the buffer.
  static constexpr uint32_t kSlack = 8;

  ACDecoder();
  virtual ~ACDecoder() = default;
  ACDecoder(const ACDecoder&) = delete;
  ACDecoder& operator=(const ACDecoder&) = delete;

  // Takes n frequency lengths (n <= 288, each 0..15), reads the frequency
  // description and the coded bytes from `reader` and primes the coder. With
  // all lengths 0 nothing is read and the coder has no model.
  void StartBlock(BitReader& reader, uint32_t n, const uint8_t* lengths);

  // Next symbol 0..287. Corrupt data throws ERvkError (kACValueOutOfRange,
  // kACReadPastEnd); without a model it throws kACNoModel.
  uint32_t DecodeSymbol() {
    uint32_t r = range_ >> 15;
    if (r == 0) FailRange();
    uint32_t v = code_ / r;
    if (v >= total_) FailValue();
    uint32_t s = table_[v];
    if (v >= split_) s += 256;
    code_ -= cumFreq_[s] * r;
    uint32_t range = freq_[s] * r;  // >= 2^9: f >= 1 and r >= 2^9
    while (range < (1u << 24)) {
      code_ = (code_ << 8) | coded_[position_++];
      range <<= 8;
    }
    range_ = range;
    if (position_ > codedSize_) FailReadPastEnd();
    return s;
  }

  bool HasModel() const { return total_ != 0; }
  uint32_t FrequencyTotal() const { return total_; }
  uint32_t CodedSize() const { return codedSize_; }
  uint32_t ReadPosition() const { return position_; }  // coded bytes consumed

 private:
  [[noreturn]] void FailRange() const;
  [[noreturn]] void FailValue() const;
  [[noreturn]] void FailReadPastEnd() const;

  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t total_ = 0;
  uint32_t split_ = 0;  // cumFreq[256]: values from here on decode to 256 + table entry
  uint32_t position_ = 0;
  uint32_t codedSize_ = 0;
  uint32_t freq_[kSymbolCount] = {};
  uint32_t cumFreq_[kSymbolCount] = {};
  std::vector<uint8_t> table_;  // kTableSize entries: low 8 bits of the symbol
  std::vector<uint8_t> coded_;  // kMaxCodedSize + kSlack
};

}  // namespace rvk
