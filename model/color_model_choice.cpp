#include "model/color_model_choice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "image/parallel.h"
#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/lattice_rows.h"
#include "model/predictors.h"

namespace rvk {

namespace {

// The six signals of the cost estimate: the three channels, then the differences
// 0-1, 0-2, 1-2 (mod 256). A pixel outside the image gives all zeros.
constexpr int kSignals = 6;

using Histograms = uint32_t[kSignals][256];

// The signals of image row `row` (null: outside the image) at columns x0 + j * step,
// j < count, into out[6j..6j+5]; columns outside the image give zeros.
void GatherSignals(const uint8_t* row, int64_t x0, uint32_t step, uint32_t width, size_t count, uint8_t* out) {
  const ColumnSpan in = row != nullptr ? InsideColumns(x0, step, width, count) : ColumnSpan{0, 0};
  std::memset(out, 0, kSignals * in.begin);
  if (in.end > in.begin) {
    const size_t stride = size_t{3} * step;
    const uint8_t* px = row + 3 * (x0 + static_cast<int64_t>(in.begin) * step);
    size_t j = in.begin;
    if constexpr (std::endian::native == std::endian::little) {
      // One 4-byte load and one 8-byte store per pixel, the three differences taken
      // bytewise in one word (no borrow crosses a byte). The store's last two bytes
      // are the next pixel's, overwritten next; the last pixel goes byte by byte below.
      constexpr uint32_t kHigh = 0x80808080u;
      for (; j + 1 < in.end; ++j, px += stride) {
        uint32_t v;
        std::memcpy(&v, px, 4);
        v &= 0xFFFFFFu;
        const uint32_t p0 = v & 0xFFu, p1 = (v >> 8) & 0xFFu, p2 = v >> 16;
        const uint32_t minuend = p0 | (p0 << 8) | (p1 << 16), subtrahend = p1 | (p2 << 8) | (p2 << 16);
        const uint32_t diff = ((minuend | kHigh) - (subtrahend & ~kHigh)) ^ ((minuend ^ ~subtrahend) & kHigh);
        const uint64_t signals = v | (uint64_t{diff & 0xFFFFFFu} << 24);
        std::memcpy(out + kSignals * j, &signals, 8);
      }
    }
    for (; j < in.end; ++j, px += stride) {
      uint8_t* o = out + kSignals * j;
      o[0] = px[0];
      o[1] = px[1];
      o[2] = px[2];
      o[3] = static_cast<uint8_t>(px[0] - px[1]);
      o[4] = static_cast<uint8_t>(px[0] - px[2]);
      o[5] = static_cast<uint8_t>(px[1] - px[2]);
    }
  }
  std::memset(out + kSignals * in.end, 0, kSignals * (count - in.end));
}

void DirectionalResiduals(const uint8_t* __restrict s, const uint8_t* __restrict a, const uint8_t* __restrict b,
                          const uint8_t* __restrict c, const uint8_t* __restrict d, uint8_t* __restrict out,
                          size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(s[i] - lanes::Directional(a[i], b[i], c[i], d[i]));
}

// One lattice of one level (coarse grid excluded): its rows, samples per row.
struct CostLattice {
  bool diagonal;
  uint32_t firstRow, firstColumn, step, rows, columns;
};

// Row buffers for one lattice row's signals, 6 bytes per sample.
class SignalRows {
 public:
  explicit SignalRows(uint32_t columns)
      : span_(size_t{kSignals} * (size_t{columns} + 1)), storage_(5 * span_, 0) {}
  uint8_t* Row(int k) { return storage_.data() + k * span_; }

 private:
  size_t span_;
  std::vector<uint8_t> storage_;
};

class CostCounter {
 public:
  explicit CostCounter(const BitmapImage& image) : image_(image), width_(image.Width()), height_(image.Height()) {}

  // Lattice row i, every signal predicted with PredictDirectional from left, up,
  // right, down (cross lattices) or UL, UR, DR, DL (centre lattice).
  void CountRow(const CostLattice& l, uint32_t i, SignalRows& rows, Histograms& hist) const {
    const size_t n = size_t{kSignals} * l.columns;
    uint8_t *s = rows.Row(0), *near = rows.Row(1), *up = rows.Row(2), *down = rows.Row(3), *r = rows.Row(4);
    const uint32_t h = l.step / 2;
    const int64_t first = l.firstColumn;
    const uint32_t y = l.firstRow + i * l.step;
    const uint8_t* cur = image_.Row(y);
    const uint8_t* above = y >= h ? image_.Row(y - h) : nullptr;
    const uint8_t* below = y + h < height_ ? image_.Row(y + h) : nullptr;
    GatherSignals(cur, first, l.step, width_, l.columns, s);
    if (l.diagonal) {  // UL, UR from the row above at x -+ h; DR, DL from the row below
      GatherSignals(above, first - h, l.step, width_, l.columns + 1, up);
      GatherSignals(below, first - h, l.step, width_, l.columns + 1, down);
      DirectionalResiduals(s, up, up + kSignals, down + kSignals, down, r, n);
    } else {  // left and right: the row's own samples at x -+ h
      GatherSignals(cur, first - h, l.step, width_, l.columns + 1, near);
      GatherSignals(above, first, l.step, width_, l.columns, up);
      GatherSignals(below, first, l.step, width_, l.columns, down);
      DirectionalResiduals(s, near, up, near + kSignals, down, r, n);
    }
    // Six histograms in turn: a run of equal residuals does not stall on one bin.
    for (size_t j = 0; j < n; j += kSignals)
      for (int k = 0; k < kSignals; ++k) ++hist[k][r[j + k]];
  }

 private:
  const BitmapImage& image_;
  uint32_t width_, height_;
};

}  // namespace

ColorCostMatrix ColorModelCosts(const BitmapImage& image, unsigned threads) {
  const uint32_t width = image.Width(), height = image.Height();
  const uint32_t levels = LevelCount(width, height);
  // Per level the row, column and centre lattices; their row g lies in image rows
  // gB - h .. gB + 2h, so a work item takes a band of g for all three lattices
  // and reads those image rows while they are in cache.
  struct Level {
    CostLattice lattices[3];
    uint32_t bands;
  };
  std::vector<Level> levelList;
  for (uint32_t level = 1; level <= levels; ++level) {
    const uint32_t step = 1u << level;
    Level l{};
    int k = 0;
    for (LatticeKind kind : {kRowLattice, kColumnLattice, kCentreLattice}) {
      const LatticeWalk w = WalkOf(kind, step);
      l.lattices[k++] = {kind == kCentreLattice, w.firstRow, w.firstColumn, step,
                         LatticeRowWidth(height, w.firstRow, step), LatticeRowWidth(width, w.firstColumn, step)};
      l.bands = std::max(l.bands, l.lattices[k - 1].rows);
    }
    levelList.push_back(l);
  }
  // Work items of a few bands; the histograms are sums, so any order gives the same.
  struct Item {
    uint32_t level, begin, end;
  };
  std::vector<Item> items;
  for (uint32_t k = 0; k < levelList.size(); ++k) {
    const Level& l = levelList[k];
    const size_t bandBytes = size_t{9} * l.lattices[1].columns + 1;
    const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 16) / bandBytes));
    for (uint32_t begin = 0; begin < l.bands; begin += per) items.push_back({k, begin, std::min(l.bands, begin + per)});
  }
  Histograms total = {};
  std::mutex lock;
  const CostCounter counter(image);
  ParallelFor(threads, items.size(), [&](size_t i) {
    const Item& item = items[i];
    const Level& l = levelList[item.level];
    SignalRows rows(l.lattices[1].columns);  // the column lattice has the most samples per row
    Histograms hist = {};
    for (uint32_t g = item.begin; g < item.end; ++g)
      for (const CostLattice& lattice : l.lattices)
        if (g < lattice.rows) counter.CountRow(lattice, g, rows, hist);
    std::lock_guard<std::mutex> guard(lock);
    for (int k = 0; k < kSignals; ++k)
      for (int v = 0; v < 256; ++v) total[k][v] += hist[k][v];
  });
  auto bits = [&](int k) { return static_cast<uint32_t>(EntropyBits(total[k], 256)); };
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

ColorModelParams ChooseColorModel(BitmapImage& image, unsigned threads) {
  ColorModelParams params = ChooseColorModelFromCosts(ColorModelCosts(image, threads));
  ApplyColorModel(image, params, threads);
  return params;
}

void PrintColorModelStatistics(std::ostream& console, int32_t elapsedMilliseconds,
                               const ColorModelParams& params) {
  console << "\nperexid CM " << elapsedMilliseconds << " milliseconds \nparametr CM (model BGR) "
          << unsigned{params.target1} << ' ' << unsigned{params.source1} << ' ' << unsigned{params.target2} << ' '
          << unsigned{params.source2} << std::flush;
}

}  // namespace rvk
