#include "entropy/range_decoder.h"

#include <cstring>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

ACDecoder::ACDecoder() : table_(kTableSize), coded_(kMaxCodedSize + kSlack) {}

void ACDecoder::StartBlock(BitReader& reader, uint32_t n, const uint8_t* lengths) {
  // Until a model is complete the coder must refuse to decode.
  total_ = 0;
  split_ = 0;
  range_ = 0xFFFFFFFFu;
  code_ = 0;
  position_ = 0;
  codedSize_ = 0;
  if (n > kSymbolCount) throw ERvkError(msg::kACTooManySymbols);
  bool any = false;
  for (uint32_t s = 0; s < n; ++s) any |= lengths[s] != 0;
  if (!any) return;

  std::memset(freq_, 0, sizeof freq_);
  reader.SkipToByteBoundary();
  // Keep reading the whole description even once the total is exceeded, so the
  // failure comes after the same bits as for any other reader of the stream.
  uint64_t total = 0;
  uint32_t cumFreq[kSymbolCount];
  for (uint32_t s = 0; s < n; ++s) {
    cumFreq[s] = static_cast<uint32_t>(total < kTableSize ? total : kTableSize);
    uint32_t length = lengths[s];
    if (length == 0) continue;
    // Lengths above 16 describe at least 65536 alone.
    if (length > 16) throw ERvkError(msg::kNoCorrectFrequenciesAC);
    uint32_t f = reader.ReadBits(length - 1) | (1u << (length - 1));
    if (total + f <= kTableSize) {
      freq_[s] = f;
      std::memset(table_.data() + total, static_cast<int>(s & 0xFF), f);
    }
    total += f;
  }
  if (total > kTableSize) throw ERvkError(msg::kNoCorrectFrequenciesAC);
  for (uint32_t s = n; s < kSymbolCount; ++s) cumFreq[s] = static_cast<uint32_t>(total);
  std::memcpy(cumFreq_, cumFreq, sizeof cumFreq_);

  reader.SkipToByteBoundary();
  uint32_t size = reader.ReadBits(16);
  if (size > kMaxCodedSize) throw ERvkError(msg::kNoCorrectSizeBufferAC);
  reader.ReadBytes(coded_.data(), size);
  std::memset(coded_.data() + size, 0, kSlack);
  codedSize_ = size;

  // The first of the five bytes is the encoder's initial cache byte and falls
  // off the top of the 32-bit code.
  uint32_t code = 0;
  for (int i = 0; i < 5; ++i) code = (code << 8) | coded_[position_++];
  code_ = code;
  if (position_ > codedSize_) throw ERvkError(msg::kACReadPastEnd);
  split_ = cumFreq_[256];
  total_ = static_cast<uint32_t>(total);
}

void ACDecoder::FailRange() const { throw ERvkError(msg::kACRangeCollapsed); }

void ACDecoder::FailValue() const {
  throw ERvkError(total_ == 0 ? msg::kACNoModel : msg::kACValueOutOfRange);
}

void ACDecoder::FailReadPastEnd() const { throw ERvkError(msg::kACReadPastEnd); }

}  // namespace rvk
