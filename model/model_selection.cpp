#include "model/model_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "image/checked_size.h"
#include "image/exceptions.h"
#include "image/parallel.h"
#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/lattice_rows.h"
#include "model/messages.h"
#include "model/predictors.h"

namespace rvk {

namespace {

double Bits(const ByteHistogram& h) { return EntropyBits(h.data(), h.size()); }
double PerSymbol(const ByteHistogram& h) { return EntropyPerSymbol(h.data(), h.size()); }

// Stream order: the coarse grid after the H filter bytes, then per level from S
// down to 2 the centre, column and row lattices.
std::vector<LatticePlace> StreamLayout(uint32_t width, uint32_t height, uint32_t levels) {
  std::vector<LatticePlace> places;
  size_t pos = height;
  auto add = [&](LatticeKind kind, uint32_t firstRow, uint32_t firstColumn, uint32_t step) {
    const LatticePlace p{kind,
                         firstRow,
                         firstColumn,
                         step,
                         LatticeRowWidth(height, firstRow, step),
                         LatticeRowWidth(width, firstColumn, step),
                         pos};
    pos += p.Bytes();
    places.push_back(p);
  };
  add(kCentreLattice, 0, 0, 1u << levels);  // the coarse grid
  for (uint32_t step = 1u << levels; step >= 2; step /= 2)
    for (LatticeKind kind : {kCentreLattice, kColumnLattice, kRowLattice}) {
      const LatticeWalk walk = WalkOf(kind, step);
      add(kind, walk.firstRow, walk.firstColumn, step);
    }
  return places;
}

size_t PlaceIndex(uint32_t levels, uint32_t level, LatticeKind kind) {
  return 1 + size_t{levels - level} * 3 + (kind == kCentreLattice ? 0 : kind == kColumnLattice ? 1 : 2);
}

// Row lattice: a row's mode is marked in the filter byte of row y + h (none when
// that row does not exist), bits 6-7; column lattice: row y, bits 4-5; centre
// lattice: row y, bits 0-2.
uint32_t CarrierOffset(const LatticePlace& p) { return p.kind == kRowLattice ? p.step / 2 : 0; }
uint32_t MarkShift(const LatticePlace& p) {
  return p.kind == kRowLattice ? 6 : p.kind == kColumnLattice ? 4 : 0;
}

// Samples of image row `row` (null: outside the image) at columns x0 + j * step,
// j < count, into out[3j..3j+2] in sample order (the image's channels reversed);
// columns outside the image read zero.
void GatherSamples(const uint8_t* row, int64_t x0, uint32_t step, uint32_t width, size_t count, uint8_t* out) {
  const ColumnSpan in = row != nullptr ? InsideColumns(x0, step, width, count) : ColumnSpan{0, 0};
  std::memset(out, 0, 3 * in.begin);
  if (in.end > in.begin) {
    const size_t stride = size_t{3} * step;
    const uint8_t* px = row + 3 * (x0 + static_cast<int64_t>(in.begin) * step);
    size_t j = in.begin;
    if constexpr (std::endian::native == std::endian::little) {
      // One 4-byte load and store per sample; the fourth byte is the next sample's
      // (overwritten next), so the last sample goes byte by byte below.
      for (; j + 1 < in.end; ++j, px += stride) {
        uint32_t v;
        std::memcpy(&v, px, 4);
        const uint32_t reversed = __builtin_bswap32(v) >> 8;  // bytes 2, 1, 0 and a zero
        std::memcpy(out + 3 * j, &reversed, 4);
      }
    }
    for (; j < in.end; ++j, px += stride) {
      out[3 * j] = px[2];
      out[3 * j + 1] = px[1];
      out[3 * j + 2] = px[0];
    }
  }
  std::memset(out + 3 * in.end, 0, 3 * (count - in.end));
}

// Residual rows over whole arrays; with the predictors' lane forms these vectorise.
template <class Predict>
void Residuals4(const uint8_t* __restrict s, const uint8_t* __restrict a, const uint8_t* __restrict b,
                const uint8_t* __restrict c, const uint8_t* __restrict d, uint8_t* __restrict out, size_t n,
                Predict predict) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(s[i] - predict(a[i], b[i], c[i], d[i]));
}

template <class Predict>
void Residuals6(const uint8_t* __restrict s, const uint8_t* __restrict a, const uint8_t* __restrict b,
                const uint8_t* __restrict c, const uint8_t* __restrict d, const uint8_t* __restrict e,
                const uint8_t* __restrict f, uint8_t* __restrict out, size_t n, Predict predict) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(s[i] - predict(a[i], b[i], c[i], d[i], e[i], f[i]));
}

// The modes a lattice row may take, in the order of the residual arrays.
constexpr uint8_t kRowModes[4] = {kModeDirectional, kModeBracketed, kModeMidpoint, kModeShiftMatch};

// One lattice row's samples, its neighbours and its residuals per mode, 3 bytes per sample.
// Every array follows one zero sample (the centre lattice's L2 and Paeth's left
// before the first sample), so that arrays may trade places from row to row.
class RowArrays {
 public:
  explicit RowArrays(uint32_t columns) : span_(size_t{3} * (size_t{columns} + 2)), storage_(9 * span_, 0) {
    samples = Array(0);
    near = Array(1);
    up = Array(2);
    down = Array(3);
    up2 = Array(4);
    for (int m = 0; m < 4; ++m) residuals[m] = Array(5 + m);
  }
  uint8_t *samples, *near, *up, *down, *up2, *residuals[4];
  SplitHistogram split;  // one residual row's counts

 private:
  uint8_t* Array(int k) { return storage_.data() + k * span_ + 3; }
  size_t span_;
  std::vector<uint8_t> storage_;
};

// Integer sums over a lattice: order-free, so rows may be counted in any order.
struct LatticeTotals {
  ByteHistogram raw{}, directional{}, bracketed{}, chosen{};
  std::vector<uint8_t> choices;  // each row's own best mode
  ByteHistogram final{};         // what the lattice's residual stream holds
};

class Selector {
 public:
  explicit Selector(const BitmapImage& image) : image_(image), width_(image.Width()), height_(image.Height()) {}

  // Sums over the rows of one work item in one lattice.
  struct RowSums {
    SplitHistogram raw;
    ByteHistogram directional{}, bracketed{}, chosen{};

    void AddTo(LatticeTotals& totals) const {
      raw.AddTo(totals.raw);
      AddHistogram(totals.directional, directional);
      AddHistogram(totals.bracketed, bracketed);
      AddHistogram(totals.chosen, chosen);
    }
  };

  // Lattice row i: the counts of its samples and of its residuals in the row's own
  // best mode (not for a row-lattice row without carrier, which takes the mode in
  // effect) added to `sums`, the mode to `choice`. `w` holds rows of at least
  // p.columns + 1 samples.
  // `next`: w holds row i - 1 of the same lattice (see GatherNext).
  void CodeRow(const LatticePlace& p, uint32_t i, RowArrays& w, RowSums& sums, uint8_t& choice, bool next) const {
    const size_t bytes = p.RowBytes();
    const bool centre = p.kind == kCentreLattice;
    const int modes = centre ? 4 : 2;
    if (next) GatherNext(p, i, w);
    else Gather(p, i, w);
    sums.raw.Count(w.samples, bytes);
    ComputeResiduals(p, w, modes);
    ByteHistogram h[4];
    double e[4];
    for (int m = 0; m < modes; ++m) {
      w.split.Clear();
      w.split.Count(w.residuals[m], bytes);
      h[m] = w.split.Sum();
      e[m] = PerSymbol(h[m]);
    }
    AddHistogram(sums.directional, h[0]);
    AddHistogram(sums.bracketed, h[1]);
    int best;
    if (centre) {
      best = e[0] <= e[1] && e[0] <= e[2] && e[0] <= e[3] ? 0 : e[1] <= e[2] && e[1] <= e[3] ? 1 : e[2] <= e[3] ? 2 : 3;
    } else {
      best = e[1] < e[0] ? 1 : 0;
    }
    choice = kRowModes[best];
    if (p.RowY(i) + CarrierOffset(p) < height_) AddHistogram(sums.chosen, h[best]);
  }

  // One cross-lattice row in mode 1 or 2: residuals counted into `hist`.
  void CodeRowInMode(const LatticePlace& p, uint32_t i, uint8_t mode, ByteHistogram& hist) const {
    RowArrays w(p.columns);
    Gather(p, i, w);
    ComputeResiduals(p, w, 2);
    const uint8_t* r = w.residuals[mode == kModeDirectional ? 0 : 1];
    for (size_t k = 0; k < p.RowBytes(); ++k) ++hist[r[k]];
  }

  // Lattice row i's bits in every mode of kChoosableModes under `bits` (per
  // residual byte value), into cost[0..]; and its residuals in `mode` counted
  // into `hist`. Only the bytes whose `mask` entry is set count (all without
  // a mask). `next` as for CodeRow.
  void RowCosts(const LatticePlace& p, uint32_t i, RowArrays& w, const float* bits, uint8_t mode, double* cost,
                ByteHistogram& hist, bool next, const uint8_t* mask = nullptr) const {
    const size_t bytes = p.RowBytes();
    const int modes = p.kind == kCentreLattice ? 4 : 2;
    if (next) GatherNext(p, i, w);
    else Gather(p, i, w);
    ComputeResiduals(p, w, modes);
    auto sum = [&](const uint8_t* r) {
      double total = 0;
      if (mask != nullptr) {
        for (size_t k = 0; k < bytes; ++k)
          if (mask[k] != 0) total += bits[r[k]];
      } else {
        for (size_t k = 0; k < bytes; ++k) total += bits[r[k]];
      }
      return total;
    };
    cost[0] = sum(w.samples);
    for (int m = 0; m < modes; ++m) cost[1 + m] = sum(w.residuals[m]);
    const uint8_t* chosen = mode == kModeRaw ? w.samples : w.residuals[ModeIndex(mode)];
    for (size_t k = 0; k < bytes; ++k)
      if (mask == nullptr || mask[k] != 0) ++hist[chosen[k]];
  }

  // The coarse grid: raw or Paeth over the grid, whichever is estimated cheaper.
  // Returns the histogram of what its residual stream holds; sets `paeth`.
  ByteHistogram CodeCoarseGrid(const LatticePlace& p, bool& paeth) const {
    RowArrays cur(p.columns), up(p.columns);
    const size_t bytes = p.RowBytes();
    ByteHistogram raw{}, predicted{};
    for (uint32_t i = 0; i < p.rows; ++i) {
      const uint8_t* r = CoarseRow(p, i, cur, up);
      const uint8_t* s = cur.samples;
      for (size_t k = 0; k < bytes; ++k) {
        ++raw[s[k]];
        ++predicted[r[k]];
      }
    }
    paeth = Bits(predicted) < Bits(raw);
    return paeth ? predicted : raw;
  }

  // Lattice row i as the streams hold it: its samples in w.samples; returns its
  // residuals (w.samples itself for a raw lattice). `up` is scratch for the grid.
  const uint8_t* StreamRow(const LatticePlace& p, bool grid, bool predicted, uint8_t mode, uint32_t i, RowArrays& w,
                           RowArrays& up, bool next) const {
    if (!predicted) {
      const uint32_t y = p.RowY(i);
      const int64_t first = grid ? 0 : p.firstColumn;
      GatherSamples(image_.Row(y), first, p.step, width_, p.columns, w.samples);
      return w.samples;
    }
    if (grid) return CoarseRow(p, i, w, up);
    if (next) GatherNext(p, i, w);
    else Gather(p, i, w);
    // A raw row among predicted ones (only an extra-effort choice) still
    // gathers its neighbours, which the next row takes over.
    if (mode == kModeRaw) return w.samples;
    ResidualsInMode(p, w, ModeIndex(mode), w.residuals[0]);
    return w.residuals[0];
  }

 private:
  // Grid row i: samples to cur.samples, the Paeth residuals returned (in cur.residuals[0]).
  const uint8_t* CoarseRow(const LatticePlace& p, uint32_t i, RowArrays& cur, RowArrays& up) const {
    const uint32_t y = p.RowY(i);
    GatherSamples(image_.Row(y), 0, p.step, width_, p.columns, cur.samples);
    GatherSamples(y >= p.step ? image_.Row(y - p.step) : nullptr, 0, p.step, width_, p.columns, up.samples);
    // Left and upper-left are one sample back, a zero sample before column 0.
    const uint8_t *s = cur.samples, *u = up.samples;
    uint8_t* r = cur.residuals[0];
    // Signed indices: the first sample's left neighbours lie before the arrays' start.
    for (ptrdiff_t k = 0, bytes = static_cast<ptrdiff_t>(p.RowBytes()); k < bytes; ++k)
      r[k] = static_cast<uint8_t>(s[k] - PredictPaeth(s[k - 3], u[k], u[k - 3]));
    return r;
  }

  void Gather(const LatticePlace& p, uint32_t i, RowArrays& w) const {
    const uint32_t y = p.RowY(i), h = p.step / 2;
    const uint8_t* cur = image_.Row(y);
    const uint8_t* down = y + h < height_ ? image_.Row(y + h) : nullptr;
    if (p.kind == kCentreLattice) {
      // UL, UR from the row above at x -+ h; DL, DR from the row below; U2 one centre row up.
      GatherSamples(cur, h, p.step, width_, p.columns, w.samples);
      GatherSamples(image_.Row(y - h), 0, p.step, width_, p.columns + 1, w.up);  // y >= h
      GatherSamples(down, 0, p.step, width_, p.columns + 1, w.down);
      GatherSamples(y >= p.step ? image_.Row(y - p.step) : nullptr, h, p.step, width_, p.columns, w.up2);
    } else {
      // Left and right: the row's own samples at x -+ h, one array shifted by a sample.
      const int64_t first = p.firstColumn;
      GatherSamples(cur, first, p.step, width_, p.columns, w.samples);
      GatherSamples(cur, first - h, p.step, width_, p.columns + 1, w.near);
      GatherSamples(y >= h ? image_.Row(y - h) : nullptr, first, p.step, width_, p.columns, w.up);
      GatherSamples(down, first, p.step, width_, p.columns, w.down);
    }
  }

  // Row i when w holds row i - 1 of the same lattice: the row above is the one
  // below the previous row, and (centre lattice) the centre row two above is the
  // previous row itself; only the rest is gathered.
  void GatherNext(const LatticePlace& p, uint32_t i, RowArrays& w) const {
    const uint32_t y = p.RowY(i), h = p.step / 2;
    const uint8_t* cur = image_.Row(y);
    const uint8_t* down = y + h < height_ ? image_.Row(y + h) : nullptr;
    std::swap(w.up, w.down);
    if (p.kind == kCentreLattice) {
      std::swap(w.up2, w.samples);
      GatherSamples(cur, h, p.step, width_, p.columns, w.samples);
      GatherSamples(down, 0, p.step, width_, p.columns + 1, w.down);
    } else {
      const int64_t first = p.firstColumn;
      GatherSamples(cur, first, p.step, width_, p.columns, w.samples);
      GatherSamples(cur, first - h, p.step, width_, p.columns + 1, w.near);
      GatherSamples(down, first, p.step, width_, p.columns, w.down);
    }
  }

  // Residual arrays of the first `modes` entries of kRowModes.
  static void ComputeResiduals(const LatticePlace& p, RowArrays& w, int modes) {
    for (int m = 0; m < modes; ++m) ResidualsInMode(p, w, m, w.residuals[m]);
  }

  static int ModeIndex(uint8_t mode) {
    return mode == kModeDirectional ? 0 : mode == kModeBracketed ? 1 : mode == kModeMidpoint ? 2 : 3;
  }

  // The residual row of entry m of kRowModes (2 and 3 only in the centre lattice).
  static void ResidualsInMode(const LatticePlace& p, const RowArrays& w, int m, uint8_t* out) {
    const size_t n = p.RowBytes();
    const uint8_t* s = w.samples;
    auto directional = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return lanes::Directional(a, b, c, d); };
    auto bracketed = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return lanes::Bracketed(a, b, c, d); };
    if (p.kind == kCentreLattice) {
      const uint8_t *ul = w.up, *ur = w.up + 3, *dr = w.down + 3, *dl = w.down, *l2 = s - 3, *u2 = w.up2;
      switch (m) {
        case 0: Residuals4(s, ul, ur, dr, dl, out, n, directional); break;
        case 1: Residuals4(s, ul, ur, dr, dl, out, n, bracketed); break;
        case 2:
          Residuals6(s, ul, ur, dr, dl, l2, u2, out, n,
                     [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
                       return lanes::Midpoint(a, b, c, d, e, f);
                     });
          break;
        default:
          Residuals6(s, ul, ur, dr, dl, l2, u2, out, n,
                     [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
                       return lanes::ShiftMatch(a, b, c, d, e, f);
                     });
      }
    } else {
      const uint8_t *left = w.near, *up = w.up, *right = w.near + 3, *down = w.down;
      if (m == 0) Residuals4(s, left, up, right, down, out, n, directional);
      else Residuals4(s, left, up, right, down, out, n, bracketed);
    }
  }

  const BitmapImage& image_;
  uint32_t width_, height_;
};

}  // namespace

void PlanModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
               ModelPlan& out, unsigned threads) {
  const uint32_t width = image.Width(), height = image.Height();
  const uint32_t rowBytes = 3 * width;  // R: only 3-byte pixels reach here
  // T = (R + 1) H, plus the matcher's spare bytes, must fit the 32-bit stream offsets.
  const auto total = CheckedMul(uint64_t{rowBytes} + 1, height, uint64_t{UINT32_MAX} - kSampleSlack);
  if (!total) throw std::bad_alloc();
  const uint32_t length = static_cast<uint32_t>(*total);
  // Each row goes through the row filter, which needs at least one filter type.
  if (height > 0 && (predictorMask & 0x3Fu) == 0) throw ERvkError(msg::kNoFiltersSelected);

  // Filter bytes start as 0 (the plain filter) and collect the marks.
  std::vector<uint8_t> filter(height, 0);
  const uint32_t levels = LevelCount(width, height);
  const std::vector<LatticePlace> places = StreamLayout(width, height, levels);
  std::vector<LatticeTotals> totals(places.size());
  // Per level the row, column and centre lattices; their row g lies in image rows
  // gB - h .. gB + 2h, so a work item takes a band of g for all three lattices and
  // reads those image rows while they are in cache.
  struct Item {
    uint32_t level, begin, end;
  };
  std::vector<Item> items;
  for (uint32_t k = 1; k < places.size(); ++k) totals[k].choices.assign(places[k].rows, 0);
  for (uint32_t level = 1; level <= levels; ++level) {
    const LatticePlace& widest = places[PlaceIndex(levels, level, kColumnLattice)];
    const uint32_t bands = std::max(places[PlaceIndex(levels, level, kRowLattice)].rows, widest.rows);
    const size_t bandBytes = size_t{9} * widest.columns + 1;
    const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 16) / bandBytes));
    for (uint32_t begin = 0; begin < bands; begin += per) items.push_back({level, begin, std::min(bands, begin + per)});
  }

  const Selector selector(image);
  std::mutex lock;
  ParallelFor(threads, items.size(), [&](size_t n) {
    const Item& item = items[n];
    const size_t index[3] = {PlaceIndex(levels, item.level, kRowLattice),
                             PlaceIndex(levels, item.level, kColumnLattice),
                             PlaceIndex(levels, item.level, kCentreLattice)};
    // One set of arrays per lattice, each carried from row to row.
    const uint32_t columns = places[index[1]].columns;  // the column lattice has the most samples per row
    RowArrays w[3] = {RowArrays(columns), RowArrays(columns), RowArrays(columns)};
    auto sums = std::make_unique<Selector::RowSums[]>(3);
    for (uint32_t g = item.begin; g < item.end; ++g)
      for (int k = 0; k < 3; ++k) {
        const LatticePlace& p = places[index[k]];
        if (g < p.rows) selector.CodeRow(p, g, w[k], sums[k], totals[index[k]].choices[g], g > item.begin);
      }
    std::lock_guard<std::mutex> guard(lock);
    for (int k = 0; k < 3; ++k) sums[k].AddTo(totals[index[k]]);
  });

  std::vector<uint8_t> predicted(places.size(), 0);
  // Per lattice: raw or predicted (a tie keeps it raw), then the marks in row order,
  // each where the mode changes; a row without carrier keeps the mode in effect.
  for (size_t k = 1; k < places.size(); ++k) {
    const LatticePlace& p = places[k];
    LatticeTotals& t = totals[k];
    const double rawBits = Bits(t.raw);
    if (!(Bits(t.directional) < rawBits || Bits(t.bracketed) < rawBits)) {
      t.final = t.raw;
      continue;
    }
    uint8_t current = kModeRaw;
    for (uint32_t i = 0; i < p.rows; ++i) {
      const uint32_t carrier = p.RowY(i) + CarrierOffset(p);
      if (carrier >= height) {
        selector.CodeRowInMode(p, i, current, t.chosen);  // current is 1 or 2: row 0 always has a carrier
        t.choices[i] = current;
      } else if (t.choices[i] != current) {
        current = t.choices[i];
        filter[carrier] |= static_cast<uint8_t>(current << MarkShift(p));
      }
    }
    t.final = t.chosen;
    predicted[k] = 1;
  }

  double codedBits = 0;
  ByteHistogram all{};
  for (uint32_t level = 1; level <= levels; ++level) {
    for (LatticeKind kind : {kRowLattice, kColumnLattice, kCentreLattice}) {
      const ByteHistogram& final = totals[PlaceIndex(levels, level, kind)].final;
      console << '\n' << (1u << level) << " - entropi " << PerSymbol(final) << " bpb";
      codedBits += Bits(final);
      AddHistogram(all, final);
    }
  }
  bool paeth = false;
  const ByteHistogram grid = selector.CodeCoarseGrid(places[0], paeth);
  codedBits += Bits(grid);
  AddHistogram(all, grid);
  if (paeth) filter[0] = kPaethFilterByte;

  // An empty image has no samples: its estimate is 0 bits per byte, not 0/0.
  const uint64_t sampleCount = uint64_t{height} * rowBytes;
  const double codedPerSample = sampleCount == 0 ? 0.0 : codedBits / static_cast<double>(sampleCount);
  console << "\nvubir predict " << ElapsedMilliseconds(start, ClockNow()) << " milliseconds \nentropi "
          << PerSymbol(all) << " bpb\nentropi progres " << codedPerSample << " bpb\n"
          << std::flush;

  out.lattices.assign(places.size(), ModelPlan::Lattice{});
  for (size_t k = 0; k < places.size(); ++k) {
    ModelPlan::Lattice& l = out.lattices[k];
    l.place = places[k];
    l.predicted = k == 0 ? paeth : predicted[k] != 0;
    if (l.predicted && k > 0) l.rowModes = std::move(totals[k].choices);
  }

  SegmentTable& segments = out.segments;
  segments.segmentCount = static_cast<uint16_t>(places.size());
  segments.segmentEnds.assign(places.size() + 1, 0);
  segments.segmentWidths.assign(places.size(), 0);
  segments.segmentSteps.assign(places.size(), 0);
  segments.segmentKinds.assign(places.size(), 0);
  for (size_t k = 0; k < places.size(); ++k) {
    const LatticePlace& p = places[k];
    segments.segmentEnds[k] = static_cast<uint32_t>(p.offset + p.Bytes());
    // 16-bit fields, as the stream writer's tables hold them.
    segments.segmentWidths[k] = static_cast<uint16_t>(p.columns);
    segments.segmentSteps[k] = static_cast<uint16_t>(p.step);
    segments.segmentKinds[k] = p.kind;
  }
  segments.segmentEnds[places.size()] = length;
  out.image = &image;
  out.filter = std::move(filter);
  out.length = length;
  out.codedBits = codedBits;
  out.threads = threads;
}

void ModelPlan::Fill(uint32_t begin, uint32_t end, uint8_t* samples, uint8_t* residuals) const {
  if (begin >= end) return;
  const size_t lo = begin, hi = end;
  for (size_t pos = lo; pos < std::min(hi, filter.size()); ++pos) samples[pos - lo] = residuals[pos - lo] = filter[pos];
  const Selector selector(*image);
  for (size_t k = 0; k < lattices.size(); ++k) {
    const Lattice& l = lattices[k];
    const LatticePlace& p = l.place;
    const size_t rowBytes = p.RowBytes(), first = std::max(lo, p.offset), last = std::min(hi, p.offset + p.Bytes());
    if (first >= last) continue;
    const uint32_t row0 = static_cast<uint32_t>((first - p.offset) / rowBytes);
    const uint32_t rowCount = static_cast<uint32_t>((last - 1 - p.offset) / rowBytes) + 1 - row0;
    // Bands of rows of about 64 KiB, shared out over the threads.
    const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 16) / rowBytes));
    const size_t bands = (size_t{rowCount} + per - 1) / per;
    ParallelFor(k == 0 ? 1 : threads, bands, [&](size_t band) {
      RowArrays w(p.columns), up(k == 0 ? p.columns : 0);
      const uint32_t bandEnd = static_cast<uint32_t>(std::min<size_t>(rowCount, (band + 1) * per));
      for (uint32_t r = static_cast<uint32_t>(band * per); r < bandEnd; ++r) {
        const uint32_t i = row0 + r;
        const uint8_t mode = l.predicted && k > 0 ? l.rowModes[i] : 0;
        const uint8_t* z = selector.StreamRow(p, k == 0, l.predicted, mode, i, w, up, r > band * per);
        const size_t rowStart = p.offset + i * rowBytes;
        const size_t from = std::max(rowStart, first), to = std::min(rowStart + rowBytes, last);
        std::memcpy(samples + (from - lo), w.samples + (from - rowStart), to - from);
        std::memcpy(residuals + (from - lo), z + (from - rowStart), to - from);
      }
    });
  }
}

namespace {

// Modes a lattice row may take when they are chosen by cost: raw first.
constexpr uint8_t kChoosableModes[5] = {kModeRaw, kModeDirectional, kModeBracketed, kModeMidpoint, kModeShiftMatch};
// Bits charged for a change of mode: the filter byte that carries it is no
// longer the common zero.
constexpr double kModeChangeBits = 10.0;
constexpr int kRefineRounds = 3;

// Bits per residual value under a lattice's counts, with half a count for each
// value so that unseen ones stay finite.
void BitsOf(const ByteHistogram& h, float* bits) {
  uint64_t n = 0;
  for (uint32_t c : h) n += c;
  const double total = static_cast<double>(n) + 128.0;
  for (size_t b = 0; b < 256; ++b) bits[b] = static_cast<float>(std::log2(total / (h[b] + 0.5)));
}

// The cheapest modes for the rows: their own costs plus the charge per change,
// starting raw. A row without a carrier for its mark keeps the mode before it.
// Ties keep the mode in effect, then the earlier mode of kChoosableModes.
std::vector<uint8_t> CheapestModes(const std::vector<double>& cost, uint32_t rows, int modes,
                                   const std::vector<uint8_t>& hasCarrier) {
  std::vector<double> total(modes), next(modes);
  std::vector<uint8_t> from(size_t{rows} * modes);
  for (int m = 0; m < modes; ++m) total[m] = m == 0 ? 0.0 : std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < rows; ++i) {
    int cheapest = 0;
    for (int m = 1; m < modes; ++m)
      if (total[m] < total[cheapest]) cheapest = m;
    for (int m = 0; m < modes; ++m) {
      double best = total[m];
      int source = m;
      if (hasCarrier[i] && total[cheapest] + kModeChangeBits < best) {
        best = total[cheapest] + kModeChangeBits;
        source = cheapest;
      }
      next[m] = best + cost[size_t{i} * modes + m];
      from[size_t{i} * modes + m] = static_cast<uint8_t>(source);
    }
    std::swap(total, next);
  }
  int m = 0;
  for (int k = 1; k < modes; ++k)
    if (total[k] < total[m]) m = k;
  std::vector<uint8_t> chosen(rows);
  for (uint32_t i = rows; i-- > 0;) {
    chosen[i] = kChoosableModes[m];
    m = from[size_t{i} * modes + m];
  }
  return chosen;
}

}  // namespace

void RefineRowModes(ModelPlan& plan, unsigned threads, const uint8_t* literalMask) {
  const BitmapImage& image = *plan.image;
  const uint32_t height = image.Height();
  const Selector selector(image);
  for (size_t k = 1; k < plan.lattices.size(); ++k) {
    ModelPlan::Lattice& l = plan.lattices[k];
    const LatticePlace& p = l.place;
    if (p.rows == 0 || p.columns == 0) continue;
    const int modes = p.kind == kCentreLattice ? 5 : 3;
    std::vector<uint8_t> current(p.rows, kModeRaw), hasCarrier(p.rows);
    for (uint32_t i = 0; i < p.rows; ++i) {
      if (l.predicted) current[i] = l.rowModes[i];
      hasCarrier[i] = p.RowY(i) + CarrierOffset(p) < height;
    }
    // The lattice's counts under the current modes price the next choice.
    auto countCurrent = [&] {
      ByteHistogram counts{};
      RowArrays w(p.columns);
      const float zero[256] = {};
      for (uint32_t i = 0; i < p.rows; ++i) {
        double ignored[5];
        selector.RowCosts(p, i, w, zero, current[i], ignored, counts, i > 0, literalMask ? literalMask + p.offset + i * p.RowBytes() : nullptr);
      }
      return counts;
    };
    ByteHistogram counts = countCurrent();
    std::vector<double> cost(size_t{p.rows} * modes);
    for (int round = 0; round < kRefineRounds; ++round) {
      float bits[256];
      BitsOf(counts, bits);
      // Rows in bands, each band's counts in a slot of its own: the sums do not
      // depend on the thread count.
      const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 16) / p.RowBytes()));
      const size_t bands = (size_t{p.rows} + per - 1) / per;
      std::vector<ByteHistogram> bandCounts(bands, ByteHistogram{});
      ParallelFor(threads, bands, [&](size_t band) {
        RowArrays w(p.columns);
        const uint32_t first = static_cast<uint32_t>(band * per);
        const uint32_t last = static_cast<uint32_t>(std::min<size_t>(p.rows, first + size_t{per}));
        for (uint32_t i = first; i < last; ++i) {
          double c[5];
          selector.RowCosts(p, i, w, bits, current[i], c, bandCounts[band], i > first, literalMask ? literalMask + p.offset + i * p.RowBytes() : nullptr);
          std::copy(c, c + modes, cost.begin() + size_t{i} * modes);
        }
      });
      std::vector<uint8_t> chosen = CheapestModes(cost, p.rows, modes, hasCarrier);
      if (chosen == current) break;
      current = std::move(chosen);
      if (round + 1 < kRefineRounds) counts = countCurrent();
    }
    l.predicted = std::any_of(current.begin(), current.end(), [](uint8_t m) { return m != kModeRaw; });
    l.rowModes = l.predicted ? std::move(current) : std::vector<uint8_t>{};

    // The lattice's marks again: one wherever the mode changes.
    const uint8_t shift = static_cast<uint8_t>(MarkShift(p));
    const uint8_t field = static_cast<uint8_t>((p.kind == kCentreLattice ? 0x07 : 0x03) << shift);
    uint8_t mode = kModeRaw;
    for (uint32_t i = 0; i < p.rows; ++i) {
      const uint32_t carrier = p.RowY(i) + CarrierOffset(p);
      if (carrier >= height) continue;
      plan.filter[carrier] &= static_cast<uint8_t>(~field);
      const uint8_t wanted = l.predicted ? l.rowModes[i] : static_cast<uint8_t>(kModeRaw);
      if (wanted != mode) {
        plan.filter[carrier] |= static_cast<uint8_t>(wanted << shift);
        mode = wanted;
      }
    }
  }
}

void SelectModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
                 ModelStreams& out, unsigned threads) {
  ModelPlan plan;
  PlanModel(image, predictorMask, start, console, plan, threads);
  std::vector<uint8_t> samples(size_t{plan.length} + kSampleSlack, 0);
  std::vector<uint8_t> residuals(plan.length, 0);
  plan.Fill(0, plan.length, samples.data(), residuals.data());
  out.samples = std::move(samples);
  out.residuals = std::move(residuals);
  out.segments = std::move(plan.segments);
  out.length = plan.length;
  out.codedBits = plan.codedBits;
}

}  // namespace rvk

