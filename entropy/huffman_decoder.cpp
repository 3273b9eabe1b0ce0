#include "entropy/huffman_decoder.h"

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

void HuffmanDecoder::MakeTable(uint32_t n, const uint8_t* lengths) {
  if (n > kSymbolCount) throw ERvkError(msg::kHuffmanTooManySymbols);
  for (uint32_t s = 0; s < n; ++s)
    if (lengths[s] > kMaxLength) throw ERvkError(msg::kBadHuffmanCodeLength);
  for (uint32_t l = 0; l <= kMaxLength; ++l) {
    maxCode_[l] = -1;
    minCode_[l] = 0x0FFFFFFF;
    firstIndex_[l] = 0;
  }
  // Walking lengths in increasing order and symbols in increasing order within
  // one length is the sort by (length, symbol); zero lengths take no code.
  valueCount_ = 0;
  int32_t code = 0;
  for (uint32_t l = 1; l <= kMaxLength; ++l) {
    code <<= 1;
    for (uint32_t s = 0; s < n; ++s) {
      if (lengths[s] != l) continue;
      if (maxCode_[l] < 0) {
        firstIndex_[l] = static_cast<uint16_t>(valueCount_);
        minCode_[l] = code;
      }
      maxCode_[l] = code;
      values_[valueCount_++] = static_cast<uint16_t>(s);
      ++code;
    }
  }
}

uint32_t HuffmanDecoder::DecodeHuffman(BitReader& reader) const {
  int32_t code = static_cast<int32_t>(reader.ReadBits(1));
  uint32_t l = 1;
  while (code > maxCode_[l]) {
    if (l == kMaxLength) throw ERvkError(msg::kBadHuffmanCodeLength);
    code = (code << 1) | static_cast<int32_t>(reader.ReadBits(1));
    ++l;
  }
  // Over-subscribed length sets give codes outside their length's range; they
  // must not index outside the value list.
  int64_t index = static_cast<int64_t>(firstIndex_[l]) + code - minCode_[l];
  if (code < minCode_[l] || index >= static_cast<int64_t>(valueCount_)) throw ERvkError(msg::kBadHuffmanCodeLength);
  return values_[index];
}

}  // namespace rvk
