#pragma once
// Length-limited canonical Huffman codes built from symbol counts, for the
// code-length alphabet of the block headers.
#include <cstdint>

namespace rvk {

class HuffmanEncoder {
 public:
  static constexpr uint32_t kSymbolCount = 288;

  HuffmanEncoder() = default;
  virtual ~HuffmanEncoder() = default;

  void ResetCounts();
  // counts[symbol] += 1; throws ERvkError (kCountIndexOutOfRange) above 287.
  void CountSymbol(uint32_t symbol);
  // Builds code lengths of at most maxLength (1..15) and their canonical codes
  // from the counts (left unchanged). With nothing counted every length is 0.
  void BuildCodes(uint32_t maxLength);
  // Code already bit-reversed for least-significant-first writing. Throws
  // ERvkError kSymbolIndexOutOfRange (> 287) or kMissingHuffmanCode (no code).
  void GetCode(uint32_t symbol, uint16_t& code, uint8_t& length) const;
  // 0 when the symbol has no code; throws kSymbolIndexOutOfRange above 287.
  uint8_t CodeLength(uint32_t symbol) const;
  uint32_t* Counts() { return counts_; }

 private:
  uint32_t counts_[kSymbolCount] = {};
  uint8_t codeLength_[kSymbolCount] = {};
  uint16_t code_[kSymbolCount] = {};
};

}  // namespace rvk
