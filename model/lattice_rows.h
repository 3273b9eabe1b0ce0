#pragma once
// Helpers of the encoder's whole-row passes over lattice rows: which samples of a
// strided image row lie inside the image, and byte histograms that count quickly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rvk {

using ByteHistogram = std::array<uint32_t, 256>;

// Of the columns x0 + j * step, j in [0, count), those inside [0, width) are the j
// in [begin, end); the ones outside are image borders, read as zero.
struct ColumnSpan {
  size_t begin, end;
};

inline ColumnSpan InsideColumns(int64_t x0, uint32_t step, uint32_t width, size_t count) {
  const int64_t w = width;
  size_t begin = x0 < 0 ? static_cast<size_t>((-x0 + step - 1) / step) : 0;
  size_t end = x0 >= w ? 0 : static_cast<size_t>((w - 1 - x0) / step + 1);
  if (end > count) end = count;
  if (begin > end) begin = end;
  return {begin, end};
}

inline void AddHistogram(ByteHistogram& to, const ByteHistogram& from) {
  for (size_t i = 0; i < 256; ++i) to[i] += from[i];
}

// Counts into four sub-histograms in turn: in flat areas the same bin comes up
// again and again, and one histogram would wait on its own previous increment.
class SplitHistogram {
 public:
  SplitHistogram() { Clear(); }
  void Clear() { std::memset(sub_, 0, sizeof sub_); }

  void Count(const uint8_t* bytes, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++sub_[0][bytes[i]];
      ++sub_[1][bytes[i + 1]];
      ++sub_[2][bytes[i + 2]];
      ++sub_[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++sub_[0][bytes[i]];
  }

  void AddTo(ByteHistogram& to) const {
    for (size_t i = 0; i < 256; ++i) to[i] += sub_[0][i] + sub_[1][i] + sub_[2][i] + sub_[3][i];
  }

  ByteHistogram Sum() const {
    ByteHistogram h{};
    AddTo(h);
    return h;
  }

 private:
  uint32_t sub_[4][256];
};

}  // namespace rvk
