#pragma once
// Entropy estimates that decide the encoder's choices. Ties between choices are
// decided on these values, so the formula is evaluated exactly in this order:
// (n ln n - sum over bins with c > 1, in bin order, of c ln c) / ln 2.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rvk {

inline double EntropyBits(const uint32_t* histogram, size_t bins) {
  uint64_t n = 0;
  for (size_t i = 0; i < bins; ++i) n += histogram[i];
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < bins; ++i) {
    if (histogram[i] > 1) {
      double c = static_cast<double>(histogram[i]);
      sum += c * std::log(c);
    }
  }
  double total = static_cast<double>(n);
  return (total * std::log(total) - sum) / std::log(2.0);
}

inline double EntropyPerSymbol(const uint32_t* histogram, size_t bins) {
  uint64_t n = 0;
  for (size_t i = 0; i < bins; ++i) n += histogram[i];
  if (n == 0) return 0.0;
  return EntropyBits(histogram, bins) / static_cast<double>(n);
}

}  // namespace rvk
