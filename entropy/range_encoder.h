#pragma once
// Encoder side of the static-model range coder, and the bit buffer that
// collects a block's extra bits.
#include <cstdint>
#include <vector>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

inline constexpr uint32_t kACSymbolCount = 288;
inline constexpr uint32_t kACFrequencyTotal = 32768;

class ACEncoder {
 public:
  ACEncoder();
  virtual ~ACEncoder() = default;
  ACEncoder(const ACEncoder&) = delete;
  ACEncoder& operator=(const ACEncoder&) = delete;

  // Clears counts, model and coder state before a block.
  void ResetBlock();
  // counts[symbol] += 1; throws ERvkError (kCountIndexOutOfRange) above 287.
  void CountSymbol(uint32_t symbol) {
    if (symbol >= kACSymbolCount) throw ERvkError(msg::kCountIndexOutOfRange);
    ++counts_[symbol];
  }
  // Scales the counts to frequencies summing to 32768 (32767 for one symbol),
  // sets the frequency lengths and the description. No model when nothing was counted.
  void BuildModel();
  // Throws ERvkError kSymbolIndexOutOfRange (>= 288) or kMissingArithmeticCode.
  void EncodeSymbol(uint32_t symbol) {
    if (symbol >= kACSymbolCount) throw ERvkError(msg::kSymbolIndexOutOfRange);
    if (freqLength_[symbol] == 0) throw ERvkError(msg::kMissingArithmeticCode);
    uint32_t r = range_ >> 15;
    low_ += static_cast<uint64_t>(cumFreq_[symbol]) * r;
    range_ = counts_[symbol] * r;
    while (range_ < (1u << 24)) {
      ShiftLow();
      range_ <<= 8;
    }
  }
  // Flushes the coder at the end of the block.
  void FinishStream();

  bool HasModel() const { return hasModel_; }
  const uint8_t* FreqLengths() const { return freqLength_; }  // 288 entries
  const uint8_t* Description() const { return description_; }
  uint32_t DescriptionSize() const { return descriptionSize_; }
  const uint8_t* CodedStream() const { return coded_.data(); }
  // May exceed 65,535: the stream writer enforces the 16-bit field.
  uint32_t CodedSize() const { return codedSize_; }
  // Counts before BuildModel, scaled frequencies after it (288 entries).
  uint32_t* Counts() { return counts_; }
  const uint32_t* CumFreqs() const { return cumFreq_; }

 private:
  void ShiftLow();
  void GrowCodedBuffer(uint32_t count);

  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t pendingFF_ = 0;
  uint32_t cache_ = 0;
  uint64_t low_ = 0;  // 33 bits used: bit 32 is the carry
  bool hasModel_ = false;
  uint8_t freqLength_[kACSymbolCount] = {};
  uint32_t counts_[kACSymbolCount] = {};
  uint32_t cumFreq_[kACSymbolCount] = {};
  // At most 288 x 14 bits would be 504 bytes; a real model needs at most 244.
  uint8_t description_[512] = {};
  uint32_t descriptionSize_ = 0;
  uint32_t descriptionBit_ = 0;
  std::vector<uint8_t> coded_;
  uint32_t codedSize_ = 0;
};

// Collects bits least significant first; each byte is zeroed when started.
class bitBufferOutput {
 public:
  bitBufferOutput();
  virtual ~bitBufferOutput() = default;

  void ClearBits();
  // Appends the n low bits of value, bit 0 first (bits beyond 32 are zeros).
  void PutBits(uint32_t value, uint32_t n);

  const uint8_t* Bytes() const { return buffer_.data(); }
  uint32_t ByteCount() const { return byteIndex_; }  // whole bytes
  uint8_t PartialByte() const { return buffer_[byteIndex_]; }
  uint32_t BitCount() const { return bitIndex_; }  // 0..7

 private:
  std::vector<uint8_t> buffer_;
  uint32_t byteIndex_ = 0;
  uint32_t bitIndex_ = 0;
};

}  // namespace rvk
