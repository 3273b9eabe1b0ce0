#include "entropy/range_encoder.h"

#include <bit>
#include <cstring>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {
// A symbol normalises at most twice, so a block of 65,536 symbols fits without
// growing; blocks that expand matches into literals may grow the buffer.
constexpr size_t kInitialCodedCapacity = 2 * 65536 + 64;
constexpr size_t kInitialBitCapacity = 3 * 65536 + 64;
}  // namespace

ACEncoder::ACEncoder() : coded_(kInitialCodedCapacity) { ResetBlock(); }

void ACEncoder::ResetBlock() {
  codedSize_ = 0;
  descriptionSize_ = 0;
  descriptionBit_ = 0;
  description_[0] = 0;
  hasModel_ = false;
  std::memset(counts_, 0, sizeof counts_);
  std::memset(freqLength_, 0, sizeof freqLength_);
  pendingFF_ = 0;
  cache_ = 0;
  low_ = 0;
  range_ = 0xFFFFFFFFu;
}

void ACEncoder::BuildModel() {
  std::memset(freqLength_, 0, sizeof freqLength_);
  std::memset(cumFreq_, 0, sizeof cumFreq_);
  uint64_t total = 0;
  for (uint32_t c : counts_) total += c;
  if (total == 0) return;
  hasModel_ = true;
  const double scale = 32768.0 / static_cast<double>(total);

  // Scale with truncation; when scale < 1 a symbol truncated to 0 is raised to 1
  // and cannot take the correction. Among equal maxima the lowest symbol wins.
  uint32_t maxSymbol = 0;
  uint32_t maxValue = 0;
  int64_t sum = 0;
  for (uint32_t s = 0; s < kACSymbolCount; ++s) {
    if (counts_[s] == 0) continue;
    uint32_t f = static_cast<uint32_t>(static_cast<double>(counts_[s]) * scale);
    bool candidate = true;
    if (f == 0) {  // only possible when scale < 1
      f = 1;
      candidate = false;
    }
    if (candidate && f > maxValue) {
      maxValue = f;
      maxSymbol = s;
    }
    counts_[s] = f;
    sum += f;
  }
  // The correction is negative when raised symbols pushed the sum past 32768.
  int64_t corrected = static_cast<int64_t>(counts_[maxSymbol]) + (int64_t{kACFrequencyTotal} - sum);
  if (corrected <= 0) throw ERvkError(msg::kMissingArithmeticCode);  // cannot happen: max >= 113
  if (corrected == kACFrequencyTotal) corrected = kACFrequencyTotal - 1;
  counts_[maxSymbol] = static_cast<uint32_t>(corrected);

  // Cumulative frequencies, lengths and the mantissa bits (top bit implied).
  uint32_t cum = 0;
  for (uint32_t s = 0; s < kACSymbolCount; ++s) {
    uint32_t f = counts_[s];
    if (f == 0) continue;
    cumFreq_[s] = cum;
    cum += f;
    uint32_t length = static_cast<uint32_t>(std::bit_width(f));
    freqLength_[s] = static_cast<uint8_t>(length);
    for (uint32_t i = 0; i + 1 < length; ++i) {
      if (descriptionBit_ == 0) description_[descriptionSize_] = 0;
      description_[descriptionSize_] |= static_cast<uint8_t>(((f >> i) & 1u) << descriptionBit_);
      if (++descriptionBit_ == 8) {
        descriptionBit_ = 0;
        ++descriptionSize_;
      }
    }
  }
  if (descriptionBit_ != 0) ++descriptionSize_;
}

void ACEncoder::FinishStream() {
  low_ += 1;
  for (int i = 0; i < 5; ++i) ShiftLow();
}

void ACEncoder::GrowCodedBuffer(uint32_t count) {
  size_t needed = static_cast<size_t>(codedSize_) + count;
  size_t capacity = coded_.size();
  while (capacity < needed) capacity *= 2;
  coded_.resize(capacity);
}

void ACEncoder::FlushCache() {
  uint32_t carry = static_cast<uint32_t>(low_ >> 32);
  if (codedSize_ + 1 + pendingFF_ > coded_.size()) GrowCodedBuffer(1 + pendingFF_);
  uint8_t* out = coded_.data() + codedSize_;
  *out++ = static_cast<uint8_t>(cache_ + carry);
  uint8_t fill = static_cast<uint8_t>(0xFF + carry);
  for (uint32_t i = 0; i < pendingFF_; ++i) *out++ = fill;
  codedSize_ += 1 + pendingFF_;
  pendingFF_ = 0;
  cache_ = static_cast<uint32_t>(low_ >> 24) & 0xFF;
}

bitBufferOutput::bitBufferOutput() : buffer_(kInitialBitCapacity) { ClearBits(); }

void bitBufferOutput::ClearBits() {
  byteIndex_ = 0;
  bitIndex_ = 0;
  buffer_[0] = 0;
}

void bitBufferOutput::Grow() { buffer_.resize(buffer_.size() * 2); }

}  // namespace rvk
