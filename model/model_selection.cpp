#include "model/model_selection.h"

#include <array>
#include <cstring>
#include <new>

#include "image/checked_size.h"
#include "image/exceptions.h"
#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/messages.h"
#include "model/predictors.h"

namespace rvk {

RowFilter::RowFilter(uint32_t predictorMask, uint32_t rowBytes) : rowBytes_(rowBytes) {
  for (uint32_t type = 0; type < 6; ++type)
    if (predictorMask & (1u << type)) buffers_.emplace_back(rowBytes, 0);
}

uint8_t RowFilter::FilterRow(const uint8_t* row) {
  if (buffers_.empty()) throw ERvkError(msg::kNoFiltersSelected);
  if (rowBytes_ > 0) std::memcpy(buffers_.front().data(), row, rowBytes_);
  return 0;
}

namespace {

using Histogram = std::array<uint32_t, 256>;

constexpr uint8_t kZeroPixel[3] = {0, 0, 0};

double Bits(const Histogram& h) { return EntropyBits(h.data(), h.size()); }
double PerSymbol(const Histogram& h) { return EntropyPerSymbol(h.data(), h.size()); }

// The row-order sample buffer: row y at y * stride, its filter byte first, then
// 3 bytes per pixel. Neighbours outside the image read kZeroPixel.
struct Plane {
  const uint8_t* base;
  uint32_t stride, width, height;
  const uint8_t* Row(uint32_t y) const { return base + size_t{y} * stride + 1; }
};

// Calls f(k, sample, left, up, right, down) for each sample of a cross-lattice row.
template <class F>
inline void ForCrossRow(const Plane& p, uint32_t y, uint32_t firstColumn, uint32_t step, F&& f) {
  const uint32_t h = step / 2;
  const uint8_t* cur = p.Row(y);
  const uint8_t* up = y >= h ? p.Row(y - h) : nullptr;
  const uint8_t* down = y + h < p.height ? p.Row(y + h) : nullptr;
  uint32_t k = 0;
  for (uint32_t x = firstColumn; x < p.width; x += step, ++k) {
    f(k, cur + 3 * x, x >= h ? cur + 3 * (x - h) : kZeroPixel, up ? up + 3 * x : kZeroPixel,
      x + h < p.width ? cur + 3 * (x + h) : kZeroPixel, down ? down + 3 * x : kZeroPixel);
  }
}

// Calls f(k, sample, UL, UR, DR, DL, L2, U2) for each sample of a centre-lattice row.
template <class F>
inline void ForCentreRow(const Plane& p, uint32_t y, uint32_t step, F&& f) {
  const uint32_t h = step / 2;
  const uint8_t* cur = p.Row(y);
  const uint8_t* up = p.Row(y - h);  // y >= h in the centre lattice
  const uint8_t* down = y + h < p.height ? p.Row(y + h) : nullptr;
  // U2 is the same sample one centre row earlier: zero on the first centre row.
  const uint8_t* up2 = y >= step ? p.Row(y - step) : nullptr;
  uint32_t k = 0;
  for (uint32_t x = h; x < p.width; x += step, ++k) {
    const bool rightIn = x + h < p.width;
    f(k, cur + 3 * x, up + 3 * (x - h), rightIn ? up + 3 * (x + h) : kZeroPixel,
      rightIn && down ? down + 3 * (x + h) : kZeroPixel, down ? down + 3 * (x - h) : kZeroPixel,
      x >= step ? cur + 3 * (x - step) : kZeroPixel, up2 ? up2 + 3 * x : kZeroPixel);
  }
}

inline uint8_t Residual(uint8_t sample, uint8_t prediction) { return static_cast<uint8_t>(sample - prediction); }

class ModelSelector {
 public:
  ModelSelector(uint8_t* samples, uint8_t* residuals, uint32_t width, uint32_t height, std::ostream& console)
      : samples_(samples),
        residuals_(residuals),
        plane_{samples, 3 * width + 1, width, height},
        width_(width),
        height_(height),
        console_(console),
        rowBuffers_(2, std::vector<uint8_t>(size_t{3} * width + 3, 0)) {}

  void Run(uint32_t levels) {
    for (uint32_t level = 1; level <= levels; ++level) {
      const uint32_t step = 1u << level;
      // Decisions first; they read samples only, so coding cannot change them. The
      // per-row entropies of modes 1 and 2 come out of the same pass.
      const bool rowPredicted = DecideCross(WalkOf(kRowLattice, step), rowPlans_[0]);
      const bool columnPredicted = DecideCross(WalkOf(kColumnLattice, step), rowPlans_[1]);
      const bool centrePredicted = DecideCentre(step, rowPlans_[2]);
      CodeCross(WalkOf(kRowLattice, step), rowPredicted, rowPlans_[0], /*markRowOffset=*/step / 2, /*markShift=*/6);
      Report(step);
      CodeCross(WalkOf(kColumnLattice, step), columnPredicted, rowPlans_[1], 0, 4);
      Report(step);
      CodeCentre(step, centrePredicted, rowPlans_[2]);
      Report(step);
    }
    CodeCoarseGrid(1u << levels);
  }

  double CodedBits() const { return codedBits_; }

 private:
  // EntropyPerSymbol of one lattice row's residuals under modes 1 and 2.
  struct RowEntropies {
    double directional, bracketed;
  };

  // Raw samples and the residuals of modes 1 and 2 over one lattice. Row
  // histograms are kept apart so each row's own entropies are known too; the
  // lattice histograms are their sums.
  struct DecisionCounts {
    Histogram raw{}, m1{}, m2{}, h1{}, h2{};

    void Count(const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d) {
      for (int ch = 0; ch < 3; ++ch) {
        ++raw[s[ch]];
        ++h1[Residual(s[ch], PredictDirectional(a[ch], b[ch], c[ch], d[ch]))];
        ++h2[Residual(s[ch], PredictBracketed(a[ch], b[ch], c[ch], d[ch]))];
      }
    }

    void EndRow(std::vector<RowEntropies>& plan) {
      plan.push_back({PerSymbol(h1), PerSymbol(h2)});
      for (size_t i = 0; i < h1.size(); ++i) {
        m1[i] += h1[i];
        m2[i] += h2[i];
      }
      h1.fill(0);
      h2.fill(0);
    }

    // A tie keeps the lattice raw.
    bool PredictionPays() const {
      const double rawBits = Bits(raw);
      return Bits(m1) < rawBits || Bits(m2) < rawBits;
    }
  };

  bool DecideCross(const LatticeWalk& walk, std::vector<RowEntropies>& plan) {
    DecisionCounts counts;
    plan.clear();
    for (uint32_t y = walk.firstRow; y < height_; y += walk.step) {
      ForCrossRow(plane_, y, walk.firstColumn, walk.step,
                  [&](uint32_t, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                      const uint8_t* d) { counts.Count(s, a, b, c, d); });
      counts.EndRow(plan);
    }
    return counts.PredictionPays();
  }

  bool DecideCentre(uint32_t step, std::vector<RowEntropies>& plan) {
    DecisionCounts counts;
    plan.clear();
    for (uint32_t y = step / 2; y < height_; y += step) {
      ForCentreRow(plane_, y, step,
                   [&](uint32_t, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                       const uint8_t* d, const uint8_t*, const uint8_t*) { counts.Count(s, a, b, c, d); });
      counts.EndRow(plan);
    }
    return counts.PredictionPays();
  }

  void CountRaw(uint32_t y, uint32_t firstColumn, uint32_t step) {
    const uint8_t* row = plane_.Row(y);
    for (uint32_t x = firstColumn; x < width_; x += step)
      for (int ch = 0; ch < 3; ++ch) ++lattice_[row[3 * x + ch]];
  }

  // Stores a lattice row's residuals (3 per sample, from a row buffer) and counts them.
  void StoreRow(uint32_t y, uint32_t firstColumn, uint32_t step, const uint8_t* chosen) {
    uint8_t* row = residuals_ + size_t{y} * plane_.stride + 1;
    uint32_t k = 0;
    for (uint32_t x = firstColumn; x < width_; x += step, ++k)
      for (int ch = 0; ch < 3; ++ch) {
        const uint8_t r = chosen[3 * k + ch];
        row[3 * x + ch] = r;
        ++lattice_[r];
      }
  }

  // Stores and counts one sample's residuals in mode 1 or 2.
  template <uint8_t kMode>
  void StoreSample(uint8_t* out, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                   const uint8_t* d) {
    for (int ch = 0; ch < 3; ++ch) {
      const uint8_t p = kMode == kModeDirectional ? PredictDirectional(a[ch], b[ch], c[ch], d[ch])
                                                  : PredictBracketed(a[ch], b[ch], c[ch], d[ch]);
      const uint8_t r = Residual(s[ch], p);
      out[ch] = r;
      ++lattice_[r];
    }
  }

  // Computes, stores and counts one cross-lattice row's residuals in mode 1 or 2.
  template <uint8_t kMode>
  void StoreCrossRow(uint32_t y, uint32_t firstColumn, uint32_t step) {
    uint8_t* row = residuals_ + size_t{y} * plane_.stride + 1;
    uint32_t x = firstColumn;
    ForCrossRow(plane_, y, firstColumn, step,
                [&](uint32_t, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                    const uint8_t* d) {
                  StoreSample<kMode>(row + 3 * x, s, a, b, c, d);
                  x += step;
                });
  }

  // The same for a centre-lattice row in mode 1 or 2 (modes 4 and 5 come from row buffers).
  template <uint8_t kMode>
  void StoreCentreRow(uint32_t y, uint32_t step) {
    uint8_t* row = residuals_ + size_t{y} * plane_.stride + 1;
    uint32_t x = step / 2;
    ForCentreRow(plane_, y, step,
                 [&](uint32_t, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                     const uint8_t* d, const uint8_t*, const uint8_t*) {
                   StoreSample<kMode>(row + 3 * x, s, a, b, c, d);
                   x += step;
                 });
  }

  void Mark(uint32_t row, uint8_t bits) {
    samples_[size_t{row} * plane_.stride] |= bits;
    residuals_[size_t{row} * plane_.stride] |= bits;
  }

  // Row lattice: the mark goes into row y + h (none when that row does not exist);
  // column lattice: into row y itself.
  void CodeCross(const LatticeWalk& walk, bool predicted, const std::vector<RowEntropies>& plan,
                 uint32_t markRowOffset, uint32_t markShift) {
    uint8_t current = kModeRaw;
    size_t i = 0;
    for (uint32_t y = walk.firstRow; y < height_; y += walk.step, ++i) {
      if (!predicted) {
        CountRaw(y, walk.firstColumn, walk.step);
        continue;
      }
      const uint8_t choice = plan[i].bracketed < plan[i].directional ? kModeBracketed : kModeDirectional;
      const uint32_t carrier = y + markRowOffset;
      if (carrier < height_ && choice != current) {
        Mark(carrier, static_cast<uint8_t>(choice << markShift));
        current = choice;
      }
      // Without a carrier the row keeps the mode in effect.
      if (current == kModeDirectional) {
        StoreCrossRow<kModeDirectional>(y, walk.firstColumn, walk.step);
      } else if (current == kModeBracketed) {
        StoreCrossRow<kModeBracketed>(y, walk.firstColumn, walk.step);
      } else {
        CountRaw(y, walk.firstColumn, walk.step);  // unreachable: the first row always has a carrier
      }
    }
  }

  void CodeCentre(uint32_t step, bool predicted, const std::vector<RowEntropies>& plan) {
    const uint32_t h = step / 2;
    uint8_t current = kModeRaw;
    uint8_t* r4 = rowBuffers_[0].data();
    uint8_t* r5 = rowBuffers_[1].data();
    size_t i = 0;
    for (uint32_t y = h; y < height_; y += step, ++i) {
      if (!predicted) {
        CountRaw(y, h, step);
        continue;
      }
      Histogram h4{}, h5{};
      ForCentreRow(plane_, y, step,
                   [&](uint32_t k, const uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                       const uint8_t* d, const uint8_t* e, const uint8_t* f) {
                     for (int ch = 0; ch < 3; ++ch) {
                       const uint8_t v4 =
                           Residual(s[ch], PredictMidpoint(a[ch], b[ch], c[ch], d[ch], e[ch], f[ch]));
                       const uint8_t v5 =
                           Residual(s[ch], PredictShiftMatch(a[ch], b[ch], c[ch], d[ch], e[ch], f[ch]));
                       r4[3 * k + ch] = v4;
                       r5[3 * k + ch] = v5;
                       ++h4[v4];
                       ++h5[v5];
                     }
                   });
      const double e1 = plan[i].directional, e2 = plan[i].bracketed, e4 = PerSymbol(h4), e5 = PerSymbol(h5);
      uint8_t choice;
      if (e1 <= e2 && e1 <= e4 && e1 <= e5) {
        choice = kModeDirectional;
      } else if (e2 <= e4 && e2 <= e5) {
        choice = kModeBracketed;
      } else if (e4 <= e5) {
        choice = kModeMidpoint;
      } else {
        choice = kModeShiftMatch;
      }
      if (choice != current) {
        Mark(y, choice);
        current = choice;
      }
      switch (current) {
        case kModeDirectional: StoreCentreRow<kModeDirectional>(y, step); break;
        case kModeBracketed: StoreCentreRow<kModeBracketed>(y, step); break;
        case kModeMidpoint: StoreRow(y, h, step, r4); break;
        default: StoreRow(y, h, step, r5); break;
      }
    }
  }

  void Report(uint32_t step) {
    console_ << '\n' << step << " - entropi " << PerSymbol(lattice_) << " bpb";
    codedBits_ += Bits(lattice_);
    lattice_.fill(0);
  }

  void CodeCoarseGrid(uint32_t step) {
    Histogram raw{}, paeth{};
    auto forEach = [&](auto&& f) {
      for (uint32_t y = 0; y < height_; y += step) {
        const uint8_t* cur = plane_.Row(y);
        const uint8_t* up = y >= step ? plane_.Row(y - step) : nullptr;
        for (uint32_t x = 0; x < width_; x += step) {
          const bool leftIn = x >= step;
          const uint8_t* left = leftIn ? cur + 3 * (x - step) : kZeroPixel;
          const uint8_t* upper = up ? up + 3 * x : kZeroPixel;
          const uint8_t* upperLeft = leftIn && up ? up + 3 * (x - step) : kZeroPixel;
          for (int ch = 0; ch < 3; ++ch)
            f(y, x, ch, cur[3 * x + ch], Residual(cur[3 * x + ch], PredictPaeth(left[ch], upper[ch], upperLeft[ch])));
        }
      }
    };
    forEach([&](uint32_t, uint32_t, int, uint8_t s, uint8_t r) {
      ++raw[s];
      ++paeth[r];
    });
    const double paethBits = Bits(paeth), rawBits = Bits(raw);
    if (paethBits < rawBits) {
      codedBits_ += paethBits;
      samples_[0] = residuals_[0] = kPaethFilterByte;
      forEach([&](uint32_t y, uint32_t x, int ch, uint8_t, uint8_t r) {
        residuals_[size_t{y} * plane_.stride + 1 + 3 * x + ch] = r;
      });
    } else {
      codedBits_ += rawBits;
    }
  }

  uint8_t* samples_;
  uint8_t* residuals_;
  Plane plane_;
  uint32_t width_, height_;
  std::ostream& console_;
  std::vector<std::vector<uint8_t>> rowBuffers_;  // residuals of modes 4 and 5 for one centre row
  std::vector<RowEntropies> rowPlans_[3];         // row, column, centre lattice of the current level
  Histogram lattice_{};
  double codedBits_ = 0;
};

}  // namespace

void ReorderIntoLatticeOrder(const uint8_t* src, uint32_t width, uint32_t height, uint8_t* dst,
                             SegmentTable* segments) {
  const size_t stride = size_t{3} * width + 1;
  const uint32_t levels = LevelCount(width, height);
  const uint32_t coarse = 1u << levels;
  size_t pos = 0;
  for (uint32_t y = 0; y < height; ++y) dst[pos++] = src[y * stride];
  auto copyLattice = [&](uint32_t firstRow, uint32_t firstColumn, uint32_t step) {
    for (uint32_t y = firstRow; y < height; y += step) {
      const uint8_t* row = src + y * stride + 1;
      for (uint32_t x = firstColumn; x < width; x += step) {
        std::memcpy(dst + pos, row + 3 * size_t{x}, 3);
        pos += 3;
      }
    }
  };
  if (segments != nullptr) {
    segments->segmentCount = 0;
    segments->segmentEnds.assign(3 * levels + 2, 0);
    segments->segmentWidths.assign(3 * levels + 1, 0);
    segments->segmentSteps.assign(3 * levels + 1, 0);
    segments->segmentKinds.assign(3 * levels + 1, 0);
  }
  auto close = [&](uint32_t firstColumn, uint32_t step, uint8_t kind) {
    if (segments == nullptr) return;
    const uint16_t s = segments->segmentCount++;
    segments->segmentEnds[s] = static_cast<uint32_t>(pos);
    // 16-bit fields, as the stream writer's tables hold them.
    segments->segmentWidths[s] = static_cast<uint16_t>(LatticeRowWidth(width, firstColumn, step));
    segments->segmentSteps[s] = static_cast<uint16_t>(step);
    segments->segmentKinds[s] = kind;
  };
  copyLattice(0, 0, coarse);
  close(0, coarse, kCentreLattice);  // the coarse grid shares kind 1
  for (uint32_t step = coarse; step >= 2; step /= 2) {
    for (LatticeKind kind : {kCentreLattice, kColumnLattice, kRowLattice}) {
      const LatticeWalk walk = WalkOf(kind, step);
      copyLattice(walk.firstRow, walk.firstColumn, step);
      close(walk.firstColumn, step, kind);
    }
  }
  if (segments != nullptr) segments->segmentEnds[segments->segmentCount] = static_cast<uint32_t>(pos);
}

void SelectModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
                 ModelStreams& out) {
  const uint32_t width = image.Width(), height = image.Height();
  const uint32_t rowBytes = 3 * width;  // R: only 3-byte pixels reach here
  // T = (R + 1) H, plus the matcher's spare bytes, must fit the 32-bit stream offsets.
  const auto total = CheckedMul(uint64_t{rowBytes} + 1, height, uint64_t{UINT32_MAX} - kSampleSlack);
  if (!total) throw std::bad_alloc();
  const uint32_t length = static_cast<uint32_t>(*total);
  const uint32_t stride = rowBytes + 1;

  RowFilter filter(predictorMask, rowBytes);
  std::vector<uint8_t> samples(size_t{length} + kSampleSlack, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* dst = samples.data() + size_t{y} * stride;
    dst[0] = filter.FilterRow(image.Row(y));
    // Samples run red, green, blue: the image's channel order reversed.
    const uint8_t* src = filter.Selected();
    for (uint32_t i = 0; i < rowBytes; i += 3) {
      dst[1 + i] = src[i + 2];
      dst[2 + i] = src[i + 1];
      dst[3 + i] = src[i];
    }
  }
  std::vector<uint8_t> residuals(samples.begin(), samples.begin() + length);

  const uint32_t levels = LevelCount(width, height);
  double codedBits;
  {
    ModelSelector selector(samples.data(), residuals.data(), width, height, console);
    selector.Run(levels);
    codedBits = selector.CodedBits();
  }

  Histogram all{};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = residuals.data() + size_t{y} * stride + 1;
    for (uint32_t i = 0; i < rowBytes; ++i) ++all[row[i]];
  }
  // An empty image has no samples: its estimate is 0 bits per byte, not 0/0.
  const uint64_t sampleCount = uint64_t{height} * rowBytes;
  const double codedPerSample = sampleCount == 0 ? 0.0 : codedBits / static_cast<double>(sampleCount);
  console << "\nvubir predict " << ElapsedMilliseconds(start, ClockNow()) << " milliseconds \nentropi "
          << PerSymbol(all) << " bpb\nentropi progres " << codedPerSample << " bpb\n"
          << std::flush;

  // Reorder both buffers through one scratch buffer; the sample side keeps its zero slack.
  std::vector<uint8_t> scratch(size_t{length} + kSampleSlack, 0);
  ReorderIntoLatticeOrder(samples.data(), width, height, scratch.data(), &out.segments);
  samples.swap(scratch);
  ReorderIntoLatticeOrder(residuals.data(), width, height, scratch.data(), nullptr);
  residuals.swap(scratch);
  out.samples = std::move(samples);
  out.residuals = std::move(residuals);
  out.length = length;
  out.codedBits = codedBits;
}

}  // namespace rvk
