#include "model/color_model_choice.h"

#include <array>
#include <vector>

#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/predictors.h"

namespace rvk {

namespace {

// The six signals of the cost estimate: the three channels, then the differences
// 0-1, 0-2, 1-2 (mod 256). A pixel outside the image gives all zeros.
constexpr int kSignals = 6;

struct Signals {
  uint8_t v[kSignals];
};

inline Signals SignalsOf(const uint8_t* px) {
  return {{px[0], px[1], px[2], static_cast<uint8_t>(px[0] - px[1]), static_cast<uint8_t>(px[0] - px[2]),
           static_cast<uint8_t>(px[1] - px[2])}};
}

using Histograms = std::vector<std::array<uint32_t, 256>>;  // one per signal

class CostCounter {
 public:
  explicit CostCounter(const BitmapImage& image) : width_(image.Width()), height_(image.Height()) {
    rows_.resize(height_);
    for (uint32_t y = 0; y < height_; ++y) rows_[y] = image.Row(y);
  }

  // One lattice of one level: rows firstRow, firstRow + B, ...; columns likewise.
  template <bool kDiagonal>
  void CountLattice(uint32_t firstRow, uint32_t firstColumn, uint32_t step, Histograms& hist) const {
    const uint32_t h = step / 2;
    for (uint32_t y = firstRow; y < height_; y += step) {
      const uint8_t* cur = rows_[y];
      // Rows above and below at distance h; null when outside the image.
      const uint8_t* up = y >= h ? rows_[y - h] : nullptr;
      const uint8_t* down = y + h < height_ ? rows_[y + h] : nullptr;
      for (uint32_t x = firstColumn; x < width_; x += step) {
        const bool leftIn = x >= h, rightIn = x + h < width_;
        const uint8_t *a, *b, *c, *d;
        if (kDiagonal) {  // UL, UR, DR, DL
          a = leftIn && up ? up + 3 * (x - h) : kZeroPixel;
          b = rightIn && up ? up + 3 * (x + h) : kZeroPixel;
          c = rightIn && down ? down + 3 * (x + h) : kZeroPixel;
          d = leftIn && down ? down + 3 * (x - h) : kZeroPixel;
        } else {  // left, up, right, down
          a = leftIn ? cur + 3 * (x - h) : kZeroPixel;
          b = up ? up + 3 * x : kZeroPixel;
          c = rightIn ? cur + 3 * (x + h) : kZeroPixel;
          d = down ? down + 3 * x : kZeroPixel;
        }
        const Signals s = SignalsOf(cur + 3 * x), sa = SignalsOf(a), sb = SignalsOf(b), sc = SignalsOf(c),
                      sd = SignalsOf(d);
        for (int k = 0; k < kSignals; ++k) {
          uint8_t prediction = PredictDirectional(sa.v[k], sb.v[k], sc.v[k], sd.v[k]);
          ++hist[k][static_cast<uint8_t>(s.v[k] - prediction)];
        }
      }
    }
  }

 private:
  static constexpr uint8_t kZeroPixel[3] = {0, 0, 0};
  uint32_t width_, height_;
  std::vector<const uint8_t*> rows_;
};

}  // namespace

ColorCostMatrix ColorModelCosts(const BitmapImage& image) {
  Histograms hist(kSignals, std::array<uint32_t, 256>{});
  const uint32_t levels = LevelCount(image.Width(), image.Height());
  CostCounter counter(image);
  for (uint32_t level = 1; level <= levels; ++level) {
    const uint32_t step = 1u << level;
    const LatticeWalk row = WalkOf(kRowLattice, step), column = WalkOf(kColumnLattice, step),
                      centre = WalkOf(kCentreLattice, step);
    counter.CountLattice<false>(row.firstRow, row.firstColumn, step, hist);
    counter.CountLattice<false>(column.firstRow, column.firstColumn, step, hist);
    counter.CountLattice<true>(centre.firstRow, centre.firstColumn, step, hist);
  }
  auto bits = [&](int k) { return static_cast<uint32_t>(EntropyBits(hist[k].data(), 256)); };
  ColorCostMatrix costs;
  for (int i = 0; i < 3; ++i) costs.m[i][i] = bits(i);
  costs.m[0][1] = costs.m[1][0] = bits(3);
  costs.m[0][2] = costs.m[2][0] = bits(4);
  costs.m[1][2] = costs.m[2][1] = bits(5);
  return costs;
}

ColorModelParams ChooseColorModelFromCosts(const ColorCostMatrix& costs) {
  const auto& M = costs.m;
  uint32_t best = 0;
  ColorModelParams p;
  for (uint32_t a = 0; a < 3; ++a) {
    for (uint32_t bc = 0; bc < 3; ++bc) {
      if (bc == a || M[a][bc] >= M[a][a]) continue;
      const uint32_t g1 = M[a][a] - M[a][bc];
      if (g1 > best) {
        best = g1;
        p = {static_cast<uint8_t>(a), static_cast<uint8_t>(bc), 0, 0};
      }
      for (uint32_t c = a + 1; c < 3; ++c) {
        for (uint32_t d = 0; d < 3; ++d) {
          // A second pair may not undo the first (c = bc, d = a).
          if (d == c || (c == bc && d == a) || M[c][d] >= M[c][c]) continue;
          const uint32_t g = g1 + M[c][c] - M[c][d];
          if (g > best) {  // strictly larger: among equal gains the first stays
            best = g;
            p = {static_cast<uint8_t>(a), static_cast<uint8_t>(bc), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
          }
        }
      }
    }
  }
  // Three channel costs of a large noisy image pass 2^32 bits together.
  const uint64_t threshold = (uint64_t{M[0][0]} + M[1][1] + M[2][2]) / 100;
  if (best < threshold) return ColorModelParams{};
  // Whichever subtraction reads the other's target goes first, so both read the
  // channels as they were before the colour model.
  if (p.target2 != p.source2 && p.target1 == p.source2) p = {p.target2, p.source2, p.target1, p.source1};
  return p;
}

ColorModelParams ChooseColorModel(BitmapImage& image) {
  ColorModelParams params = ChooseColorModelFromCosts(ColorModelCosts(image));
  ApplyColorModel(image, params);
  return params;
}

void PrintColorModelStatistics(std::ostream& console, int32_t elapsedMilliseconds,
                               const ColorModelParams& params) {
  console << "\nperexid CM " << elapsedMilliseconds << " milliseconds \nparametr CM (model BGR) "
          << unsigned{params.target1} << ' ' << unsigned{params.source1} << ' ' << unsigned{params.target2} << ' '
          << unsigned{params.source2} << std::flush;
}

}  // namespace rvk
