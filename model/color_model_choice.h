#pragma once
// The encoder's choice of colour model: estimate what each channel and each
// channel difference costs, pick up to two subtractions, apply them in place.
#include <cstdint>
#include <ostream>

#include "image/bitmap_image.h"
#include "model/color_model.h"

namespace rvk {

// m[i][i]: bits of channel i alone; m[i][j], i != j: bits of channel i - channel j
// (symmetric). Channels are the pixel byte offsets 0, 1, 2 (blue, green, red).
struct ColorCostMatrix {
  uint32_t m[3][3] = {};
};

// Lattice histograms of every level (coarse grid excluded), each signal predicted
// with PredictDirectional; entries are EntropyBits truncated toward zero.
// All zero when min(W, H) <= 30. 24-bit images only. Lattice rows are shared out
// over up to `threads` threads; the result is the same for any count.
ColorCostMatrix ColorModelCosts(const BitmapImage& image, unsigned threads = 1);

// The choice loop, the threshold and the order of the two subtractions.
ColorModelParams ChooseColorModelFromCosts(const ColorCostMatrix& costs);

// Costs, choice, and the subtractions applied to the image in place.
ColorModelParams ChooseColorModel(BitmapImage& image, unsigned threads = 1);

// "\nperexid CM <ms> milliseconds \nparametr CM (model BGR) t1 s1 t2 s2", flushed.
void PrintColorModelStatistics(std::ostream& console, int32_t elapsedMilliseconds,
                               const ColorModelParams& params);

}  // namespace rvk
