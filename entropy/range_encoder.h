#pragma once
// Encoder side of the static-model range coder, and the bit buffer that
// collects a block's extra bits.
#include <cstdint>
#include <cstring>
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
  // The byte under the cache can still change only while the top byte is 0xFF
  // and no carry has arrived.
  void ShiftLow() {
    if ((low_ >> 24) != 0xFF) {
      if (pendingFF_ == 0 && codedSize_ < coded_.size()) {
        coded_[codedSize_++] = static_cast<uint8_t>(cache_ + static_cast<uint32_t>(low_ >> 32));
        cache_ = static_cast<uint32_t>(low_ >> 24) & 0xFF;
      } else {
        FlushCache();
      }
    } else {
      ++pendingFF_;
    }
    low_ = (low_ << 8) & 0xFFFFFFFFu;
  }
  // The cache and the pending 0xFF bytes, with the carry.
  void FlushCache();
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
  void PutBits(uint32_t value, uint32_t n) {
    if (n > 32) {  // bits beyond 32 are zeros
      PutBits(value, 32);
      PutBits(0, n - 32);
      return;
    }
    if (n == 0) return;
    // Whole words into the buffer: the bytes past the partial one come out
    // zero, as each byte must be when it is started.
    if (byteIndex_ + 8 > buffer_.size()) Grow();
    const uint64_t bits = n == 32 ? value : value & ((1u << n) - 1u);
    const uint64_t word = buffer_[byteIndex_] | (bits << bitIndex_);
    std::memcpy(buffer_.data() + byteIndex_, &word, sizeof word);
    const uint32_t total = bitIndex_ + n;
    byteIndex_ += total / 8;
    bitIndex_ = total % 8;
  }

  const uint8_t* Bytes() const { return buffer_.data(); }
  uint32_t ByteCount() const { return byteIndex_; }  // whole bytes
  uint8_t PartialByte() const { return buffer_[byteIndex_]; }
  uint32_t BitCount() const { return bitIndex_; }  // 0..7

 private:
  void Grow();

  std::vector<uint8_t> buffer_;
  uint32_t byteIndex_ = 0;
  uint32_t bitIndex_ = 0;
};

}  // namespace rvk
