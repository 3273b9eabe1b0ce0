#include "entropy/huffman_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

void HuffmanEncoder::ResetCounts() { std::memset(counts_, 0, sizeof counts_); }

void HuffmanEncoder::CountSymbol(uint32_t symbol) {
  if (symbol >= kSymbolCount) throw ERvkError(msg::kCountIndexOutOfRange);
  ++counts_[symbol];
}

void HuffmanEncoder::BuildCodes(uint32_t maxLength) {
  if (maxLength < 1 || maxLength > 15) throw ERvkError(msg::kInvalidHuffmanMaxLength);
  const int a = static_cast<int>(maxLength);
  constexpr int n = static_cast<int>(kSymbolCount);
  std::memset(codeLength_, 0, sizeof codeLength_);
  std::memset(code_, 0, sizeof code_);

  // Merge the two smallest nodes until one is left; a node is the chain of its
  // symbols, and every merge makes each of them one bit longer.
  uint64_t weight[n];
  int size[n];
  int next[n];
  for (int i = 0; i < n; ++i) {
    weight[i] = counts_[i];
    size[i] = 0;
    next[i] = -1;
  }
  int last = -1;
  for (;;) {
    int c1 = -1;
    int c2 = -1;
    uint64_t v1 = std::numeric_limits<uint64_t>::max();
    uint64_t v2 = v1;
    for (int i = 0; i < n; ++i) {
      if (weight[i] == 0) continue;
      // "<=" takes the highest-numbered symbol among equal counts.
      if (weight[i] <= v1) {
        c2 = c1;
        v2 = v1;
        c1 = i;
        v1 = weight[i];
      } else if (weight[i] <= v2) {
        c2 = i;
        v2 = weight[i];
      }
    }
    last = c1;
    if (c2 < 0) break;
    weight[c1] += weight[c2];
    weight[c2] = 0;
    int k = c1;
    ++size[k];
    while (next[k] >= 0) {
      k = next[k];
      ++size[k];
    }
    next[k] = c2;
    k = c2;
    ++size[k];
    while (next[k] >= 0) {
      k = next[k];
      ++size[k];
    }
  }
  if (last < 0) return;  // nothing counted
  if (size[last] == 0) size[last] = 1;

  int maxSize = 0;
  int bits[n + 1] = {};
  for (int i = 0; i < n; ++i) {
    if (size[i] == 0) continue;
    ++bits[size[i]];
    maxSize = std::max(maxSize, size[i]);
  }

  // Fold codes longer than a: two leaves at I become one at I - 1, and the
  // longest shorter leaf J becomes two at J + 1. Starting above 2a only
  // matters for alphabets the block headers never build.
  bool folded = false;
  for (int i = std::max(2 * a, maxSize); i > a; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (j > 0 && bits[j] == 0) --j;
      if (j == 0 || bits[i] < 2) throw ERvkError(msg::kInvalidHuffmanCodeGenerated);
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
      folded = true;
    }
  }
  int coded = 0;
  for (int l = 1; l <= a; ++l) coded += bits[l];
  if (coded > n - 1) throw ERvkError(msg::kTooManyCodesDefined);

  // Symbols by unfolded size, then by number; lengths are dealt out in that order.
  int list[n];
  int listCount = 0;
  for (int s = 1; s <= maxSize; ++s)
    for (int i = 0; i < n; ++i)
      if (size[i] == s) list[listCount++] = i;
  int length = 1;
  int remaining = bits[1];
  uint32_t code = 0;
  for (int p = 0; p < listCount; ++p) {
    while (remaining == 0) {
      ++length;
      code <<= 1;
      if (length > a) throw ERvkError(msg::kInvalidHuffmanCodeGenerated);
      remaining = bits[length];
    }
    codeLength_[list[p]] = static_cast<uint8_t>(length);
    code_[list[p]] = static_cast<uint16_t>(code++);
    --remaining;
  }

  // Folding moved symbols between lengths; put each length's codes back in
  // symbol order, which is the canonical code the decoder derives.
  if (folded) {
    for (int m = 0; m < n - 1; ++m)
      for (int k = m + 1; k < n; ++k)
        if (codeLength_[k] != 0 && codeLength_[k] == codeLength_[m] && code_[k] < code_[m])
          std::swap(code_[k], code_[m]);
  }

  int listed[n] = {};
  for (int p = 0; p < listCount; ++p) ++listed[list[p]];
  for (int i = 0; i < n; ++i)
    if (counts_[i] != 0 && codeLength_[i] == 0) throw ERvkError(msg::kMissingHuffmanCodeSize);
  for (int i = 0; i < n; ++i)
    if (listed[i] > 1 && codeLength_[i] != 0) throw ERvkError(msg::kDuplicateHuffmanValue);
  for (int i = 0; i < n; ++i)
    if (counts_[i] != 0 && listed[i] == 0) throw ERvkError(msg::kMissingHuffmanValue);
  for (int i = 0; i < n; ++i)
    if (codeLength_[i] > a) throw ERvkError(msg::kInvalidHuffmanRange);
  for (int i = 0; i < n; ++i) {
    if (codeLength_[i] == 0) continue;
    for (int k = i + 1; k < n; ++k)
      if (codeLength_[k] != 0 && code_[k] == code_[i]) throw ERvkError(msg::kDuplicateHuffmanCode);
  }

  for (int i = 0; i < n; ++i) {
    uint32_t value = code_[i];
    uint32_t reversed = 0;
    for (int b = 0; b < codeLength_[i]; ++b) reversed |= ((value >> b) & 1u) << (codeLength_[i] - 1 - b);
    code_[i] = static_cast<uint16_t>(reversed);
  }
}

void HuffmanEncoder::GetCode(uint32_t symbol, uint16_t& code, uint8_t& length) const {
  if (symbol >= kSymbolCount) throw ERvkError(msg::kSymbolIndexOutOfRange);
  if (codeLength_[symbol] == 0) throw ERvkError(msg::kMissingHuffmanCode);
  code = code_[symbol];
  length = codeLength_[symbol];
}

uint8_t HuffmanEncoder::CodeLength(uint32_t symbol) const {
  if (symbol >= kSymbolCount) throw ERvkError(msg::kSymbolIndexOutOfRange);
  return codeLength_[symbol];
}

}  // namespace rvk
