#pragma once
// Decoder side of the static-model range coder. DecodeSymbol is the hot path:
// one division, one table lookup, its own byte buffer, no virtual calls.
#include <bit>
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

  // The running state: what a loop may keep in registers (DecodeSymbol(State&))
  // as long as it hands the state back before any other call.
  struct State {
    uint32_t code, range, position;
  };
  State SaveState() const { return {code_, range_, position_}; }
  void RestoreState(const State& state) {
    code_ = state.code;
    range_ = state.range;
    position_ = state.position;
  }

  // Next symbol 0..287. Corrupt data throws ERvkError (kACValueOutOfRange,
  // kACReadPastEnd); without a model it throws kACNoModel.
  uint32_t DecodeSymbol() {
    State state = SaveState();
    const uint32_t s = DecodeSymbol(state);
    RestoreState(state);
    return s;
  }

  uint32_t DecodeSymbol(State& state) const {
    const uint32_t r = state.range >> 15;
    if (r == 0) FailRange();
    const uint32_t v = state.code / r;
    if (v >= total_) FailValue();
    uint32_t s = table_[v];
    if (v >= split_) s += 256;
    const uint32_t code = state.code - cumFreq_[s] * r;
    const uint32_t range = freq_[s] * r;  // >= 2^9: f >= 1 and r >= 2^9
    // Renormalise by whole bytes until the range is back above 2^24: 0, 1 or 2
    // bytes, counted from the leading zeros so there is no data-dependent branch.
    const uint32_t shift = (static_cast<uint32_t>(std::countl_zero(range)) >> 3) << 3;
    const uint64_t next =
        (uint64_t{coded_[state.position]} << 24) | (uint64_t{coded_[state.position + 1]} << 16);
    state.code = static_cast<uint32_t>((uint64_t{code} << shift) | (next >> (32 - shift)));
    state.range = range << shift;
    state.position += shift >> 3;
    if (state.position > codedSize_) FailReadPastEnd();
    return s;
  }

  // Decodes symbols into out[0..] while they are literals (below 256), at most
  // n of them, with the coder's state held in registers. Returns the literals
  // written; `other` receives the symbol that ended the run, or kNoSymbol when n
  // literals were decoded. On a failure `written` holds the literals before it.
  static constexpr uint32_t kNoSymbol = UINT32_MAX;
  uint32_t DecodeLiterals(uint8_t* out, uint32_t n, uint32_t& other, uint32_t& written) {
    State state = SaveState();
    uint32_t i = 0;
    other = kNoSymbol;
    try {
      for (; i < n; ++i) {
        const uint32_t s = DecodeSymbol(state);
        if (s >= 256) {
          other = s;
          break;
        }
        out[i] = static_cast<uint8_t>(s);
      }
    } catch (...) {
      written = i;
      RestoreState(state);
      throw;
    }
    RestoreState(state);
    written = i;
    return i;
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
