#include "model/reconstruction.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

namespace rvk {

namespace {

uint64_t RowBytes(uint32_t width, uint32_t firstColumn, uint32_t step) {
  return 3 * uint64_t{LatticeRowWidth(width, firstColumn, step)};
}

}  // namespace

TokenBatchPlan::TokenBatchPlan(uint32_t width, uint32_t height)
    : width_(width), height_(height), filtersLeft_(height), step_(1u << LevelCount(width, height)) {
  uint64_t longest = kTokenBatchBytes;
  if (height > 0) longest = std::max(longest, RowBytes(width, 0, step_));
  for (uint32_t step = step_; step >= 2; step /= 2) {
    longest = std::max({longest, RowBytes(width, step / 2, step), RowBytes(width, 0, step)});
  }
  if (longest > UINT32_MAX) throw std::bad_alloc();
  capacity_ = static_cast<uint32_t>(longest);
}

uint64_t TokenBatchPlan::NextRow() {
  if (filtersLeft_ > 0) {
    const uint32_t n = std::min(filtersLeft_, kTokenBatchBytes);
    filtersLeft_ -= n;
    return n;
  }
  // A lattice's rows are all as long; one without a sample carries no bytes.
  while (y_ >= height_ || rowBytes_ == 0) {
    if (!NextLattice()) return 0;
  }
  y_ += step_;
  return rowBytes_;
}

bool TokenBatchPlan::NextLattice() {
  if (kind_ == kBeforeGrid) {
    kind_ = kGrid;
    y_ = 0;
    rowBytes_ = RowBytes(width_, 0, step_);
    return true;
  }
  if (kind_ == kGrid || kind_ == kRowLattice) {
    if (kind_ == kRowLattice) step_ /= 2;  // the next finer level
    if (step_ < 2) return false;
    kind_ = kCentreLattice;
  } else {
    ++kind_;
  }
  const LatticeWalk walk = WalkOf(static_cast<LatticeKind>(kind_), step_);
  y_ = walk.firstRow;
  rowBytes_ = RowBytes(width_, walk.firstColumn, step_);
  return true;
}

uint32_t TokenBatchPlan::NextBatch() {
  uint64_t total = 0;
  if (pending_ == 0) pending_ = NextRow();
  while (pending_ != 0 && total + pending_ <= capacity_) {
    total += pending_;
    pending_ = NextRow();
  }
  return static_cast<uint32_t>(total);
}

namespace {

// The copies reach at most this far back into the final values.
constexpr uint32_t kHistory = 32768;

// One lattice row's share of a batch.
struct RowTokens {
  const uint8_t* value;
  const uint8_t* tag;
  const uint16_t* distance;
  uint8_t* out;    // the row's final values, in stream order, with the history before them
  uint32_t bytes;  // usable bytes: the whole row unless decoding failed inside it
};

class Reconstructor {
 public:
  Reconstructor(BitmapImage& image, TokenSource& tokens, std::ostream& console)
      : image_(image), tokens_(tokens), console_(console), width_(image.Width()), height_(image.Height()) {
    const TokenBatchPlan plan(width_, height_);
    final_.assign(size_t{kHistory} + plan.Capacity(), 0);
    zeros_.assign(3 * size_t{width_} + 3, 0);
    for (auto& n : neighbours_) n.assign(plan.Capacity(), 0);
  }

  void Run() {
    std::vector<uint8_t> filters = DecodeFilters();
    const ClockTime start = ClockNow();
    const uint32_t levels = LevelCount(width_, height_);
    const uint32_t coarseStep = 1u << levels;
    DecodeCoarseGrid(coarseStep, height_ > 0 && filters[0] == kPaethFilterByte);

    reconstruction_detail::WalkLattices(
        height_, coarseStep, filters, start, console_,
        [this](uint32_t y, uint32_t step, uint32_t mode) { CentreRow(y, step, mode); },
        [this](uint32_t y, uint32_t firstColumn, uint32_t step, uint32_t mode) { CrossRow(y, firstColumn, step, mode); });
    FinishBatch();
    console_ << '\n' << "decode predict " << ElapsedMilliseconds(start, ClockNow()) << " milliseconds " << std::flush;
  }

 private:
  // The next n positions, all in the current batch (batches hold whole rows).
  RowTokens Take(uint32_t n) {
    if (batch_ == nullptr || used_ == batch_->planned) {
      FinishBatch();
      batch_ = &tokens_.NextBatch();
      used_ = 0;
      note_ = 0;
    }
    const std::vector<TokenBatch::Note>& notes = batch_->notes;
    for (; note_ < notes.size() && notes[note_].position < used_ + n; ++note_) console_ << notes[note_].text;
    RowTokens row{batch_->value.data() + used_, batch_->tag.data() + used_, batch_->distance.data() + used_,
                  final_.data() + kHistory + used_, n};
    if (batch_->length < used_ + n) {
      row.bytes = batch_->length > used_ ? batch_->length - used_ : 0;
      broken_ = true;
    } else if (n > batch_->planned - used_) {
      throw std::logic_error("token batch does not hold whole rows");
    }
    used_ += n;
    return row;
  }

  // After a row that decoding did not finish: its error.
  void CheckRow() const {
    if (!broken_) return;
    console_ << std::flush;
    if (batch_->error) std::rethrow_exception(batch_->error);
    throw std::logic_error("token batch ended early without an error");
  }

  void FinishBatch() {
    if (batch_ == nullptr) return;
    const uint32_t n = batch_->planned;
    tokens_.BatchDone(final_.data() + kHistory, n);
    std::memmove(final_.data(), final_.data() + n, kHistory);
    batch_ = nullptr;
  }

  // A copied byte is final; a neighbour run's placeholder is 0.
  static uint8_t PlainValue(const RowTokens& row, uint32_t i) {
    const uint8_t tag = row.tag[i];
    if (tag == kTokenLiteral) return row.value[i];
    if (tag == kTokenCopy) return row.out[static_cast<ptrdiff_t>(i) - row.distance[i]];
    return 0;
  }

  std::vector<uint8_t> DecodeFilters() {
    std::vector<uint8_t> filters;
    filters.reserve(height_ < (1u << 20) ? height_ : (1u << 20));
    for (uint32_t left = height_; left > 0;) {
      const uint32_t n = std::min(left, kTokenBatchBytes);
      left -= n;
      const RowTokens row = Take(n);
      for (uint32_t i = 0; i < row.bytes; ++i) {
        const uint8_t v = PlainValue(row, i);
        row.out[i] = v;
        filters.push_back(v);
      }
      CheckRow();
    }
    return filters;
  }

  // Coarse grid of step S, predicted with Paeth when row 0's filter byte says so.
  // A run's placeholder is a residual like any literal; a copy is not.
  void DecodeCoarseGrid(uint32_t step, bool paeth) {
    const uint32_t samples = LatticeRowWidth(width_, 0, step);
    if (samples == 0) return;
    for (uint32_t y = 0; y < height_; y += step) {
      uint8_t* current = image_.Row(y);
      const uint8_t* up = y >= step ? image_.Row(y - step) : nullptr;
      const RowTokens row = Take(3 * samples);
      for (uint32_t i = 0, x = 0; i + 3 <= row.bytes; i += 3, x += step) {
        const uint32_t centre = 3 * x;
        const bool hasLeft = x >= step;
        for (uint32_t j = 0; j < 3; ++j) {
          const uint32_t c = 2 - j;
          uint8_t value = PlainValue(row, i + j);
          if (paeth && row.tag[i + j] != kTokenCopy) {
            const uint8_t left = hasLeft ? current[centre - 3 * step + c] : uint8_t{0};
            const uint8_t above = up ? up[centre + c] : uint8_t{0};
            const uint8_t upperLeft = hasLeft && up ? up[centre - 3 * step + c] : uint8_t{0};
            value = static_cast<uint8_t>(value + PredictPaeth(left, above, upperLeft));
          }
          current[centre + c] = value;
          row.out[i + j] = value;
        }
      }
      CheckRow();
    }
  }

  void CentreRow(uint32_t y, uint32_t step, uint32_t mode) {
    const uint32_t samples = LatticeRowWidth(width_, step / 2, step);
    if (samples == 0) return;
    const RowTokens row = Take(3 * samples);
    switch (mode) {
      case kModeDirectional: CentreRowGathered<kModeDirectional>(y, step, row); break;
      case kModeBracketed: CentreRowGathered<kModeBracketed>(y, step, row); break;
      case kModeMidpoint: CentreRowIn<kModeMidpoint>(y, step, row); break;
      case kModeShiftMatch: CentreRowIn<kModeShiftMatch>(y, step, row); break;
      default: CentreRowGathered<kModeRaw>(y, step, row); break;  // any other mode predicts 0: raw samples
    }
    CheckRow();
  }

  void CrossRow(uint32_t y, uint32_t firstColumn, uint32_t step, uint32_t mode) {
    const uint32_t samples = LatticeRowWidth(width_, firstColumn, step);
    if (samples == 0) return;
    const RowTokens row = Take(3 * samples);
    switch (mode) {
      case kModeDirectional: CrossRowGathered<kModeDirectional>(y, firstColumn, step, row); break;
      case kModeBracketed: CrossRowGathered<kModeBracketed>(y, firstColumn, step, row); break;
      default: CrossRowGathered<kModeRaw>(y, firstColumn, step, row); break;
    }
    CheckRow();
  }

  // One sample's three stream bytes (channels 2, 1, 0 of the image pixel). A
  // literal adds the prediction, a run takes neighbour 1..4 of the four given,
  // a copy repeats a final value. Most samples are three literals.
  template <class Predict>
  static void FinishSample(const RowTokens& row, uint32_t i, uint8_t* pixel, const uint8_t* n1, const uint8_t* n2,
                           const uint8_t* n3, const uint8_t* n4, Predict&& predict) {
    if ((row.tag[i] | row.tag[i + 1] | row.tag[i + 2]) == 0) {
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t c = 2 - j;
        const uint8_t v = static_cast<uint8_t>(row.value[i + j] + predict(c));
        pixel[c] = v;
        row.out[i + j] = v;
      }
      return;
    }
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t c = 2 - j;
      uint8_t v;
      switch (row.tag[i + j]) {
        case kTokenLiteral: v = static_cast<uint8_t>(row.value[i + j] + predict(c)); break;
        case kTokenCopy: v = row.out[static_cast<ptrdiff_t>(i + j) - row.distance[i + j]]; break;
        case 1: v = n1[c]; break;
        case 2: v = n2[c]; break;
        case 3: v = n3[c]; break;
        default: v = n4[c]; break;
      }
      pixel[c] = v;
      row.out[i + j] = v;
    }
  }

  // Centre lattice: diagonal neighbours UL, UR, DR, DL, plus L2 and U2 for modes 4 and 5.
  template <uint32_t kMode>
  void CentreRowIn(uint32_t y, uint32_t step, const RowTokens& row) {
    const uint32_t h = step / 2;
    uint8_t* current = image_.Row(y);
    const uint8_t* zero = zeros_.data();
    const uint8_t* up = image_.Row(y - h);  // y >= h on this lattice
    const uint8_t* down = y + h < height_ ? image_.Row(y + h) : zero;
    const uint8_t* up2 = y >= step ? image_.Row(y - step) : zero;
    uint32_t x = h;
    for (uint32_t i = 0; i + 3 <= row.bytes; i += 3, x += step) {
      const bool hasRight = x + h < width_;
      const uint32_t centre = 3 * x;
      const uint8_t* ul = up + centre - 3 * h;
      const uint8_t* ur = hasRight ? up + centre + 3 * h : zero;
      const uint8_t* dr = hasRight ? down + centre + 3 * h : zero;
      const uint8_t* dl = down + centre - 3 * h;
      const uint8_t* l2 = x >= step ? current + centre - 3 * step : zero;
      const uint8_t* u2 = up2 + centre;
      FinishSample(row, i, current + centre, ul, ur, dr, dl, [&](uint32_t c) -> uint8_t {
        if constexpr (kMode == kModeDirectional) return PredictDirectional(ul[c], ur[c], dr[c], dl[c]);
        if constexpr (kMode == kModeBracketed) return PredictBracketed(ul[c], ur[c], dr[c], dl[c]);
        if constexpr (kMode == kModeMidpoint) return PredictMidpoint(ul[c], ur[c], dr[c], dl[c], l2[c], u2[c]);
        if constexpr (kMode == kModeShiftMatch) return PredictShiftMatch(ul[c], ur[c], dr[c], dl[c], l2[c], u2[c]);
        return 0;
      });
    }
  }

  // Pixel channels 2, 1, 0: the order of a sample's bytes in the stream.
  static void PutStreamOrder(uint8_t* dst, const uint8_t* pixel) {
    dst[0] = pixel[2];
    dst[1] = pixel[1];
    dst[2] = pixel[0];
  }

  // Rows whose predictions read no sample of their own lattice (every mode but
  // 4 and 5): the four neighbours are gathered into stream order first, so the
  // predictions and the additions run over contiguous bytes and vectorise;
  // runs and copies are put in afterwards, in stream order, and the row is
  // scattered into the image last.
  template <uint32_t kMode>
  void FinishGatheredRow(const RowTokens& row, uint32_t n) {
    const uint8_t* __restrict a = neighbours_[0].data();
    const uint8_t* __restrict b = neighbours_[1].data();
    const uint8_t* __restrict c = neighbours_[2].data();
    const uint8_t* __restrict d = neighbours_[3].data();
    const uint8_t* __restrict value = row.value;
    uint8_t* __restrict out = row.out;
    if constexpr (kMode == kModeDirectional) {
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value[i] + lanes::Directional(a[i], b[i], c[i], d[i]));
    } else if constexpr (kMode == kModeBracketed) {
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value[i] + lanes::Bracketed(a[i], b[i], c[i], d[i]));
    } else {
      std::memcpy(out, value, n);
    }
    const uint8_t* tag = row.tag;
    for (uint32_t i = 0; i < n; ++i) {
      if (i + 8 <= n) {
        uint64_t eight;
        std::memcpy(&eight, tag + i, 8);
        if (eight == 0) {
          i += 7;
          continue;
        }
      }
      switch (tag[i]) {
        case kTokenLiteral: break;
        case kTokenCopy: out[i] = out[static_cast<ptrdiff_t>(i) - row.distance[i]]; break;
        case 1: out[i] = a[i]; break;
        case 2: out[i] = b[i]; break;
        case 3: out[i] = c[i]; break;
        default: out[i] = d[i]; break;
      }
    }
  }

  template <uint32_t kMode>
  void CentreRowGathered(uint32_t y, uint32_t step, const RowTokens& row) {
    const uint32_t h = step / 2, samples = row.bytes / 3;
    uint8_t* current = image_.Row(y);
    const uint8_t* zero = zeros_.data();
    const uint8_t* up = image_.Row(y - h);  // y >= h on this lattice
    const uint8_t* down = y + h < height_ ? image_.Row(y + h) : zero;
    uint8_t *a = neighbours_[0].data(), *b = neighbours_[1].data(), *c = neighbours_[2].data(),
            *d = neighbours_[3].data();
    for (uint32_t k = 0, x = h; k < samples; ++k, x += step) {
      const uint32_t centre = 3 * x;
      const bool hasRight = x + h < width_;
      PutStreamOrder(a + 3 * k, up + centre - 3 * h);
      PutStreamOrder(b + 3 * k, hasRight ? up + centre + 3 * h : zero);
      PutStreamOrder(c + 3 * k, hasRight ? down + centre + 3 * h : zero);
      PutStreamOrder(d + 3 * k, down + centre - 3 * h);
    }
    FinishGatheredRow<kMode>(row, 3 * samples);
    for (uint32_t k = 0, x = h; k < samples; ++k, x += step) PutStreamOrder(current + 3 * x, row.out + 3 * k);
  }

  template <uint32_t kMode>
  void CrossRowGathered(uint32_t y, uint32_t firstColumn, uint32_t step, const RowTokens& row) {
    const uint32_t h = step / 2, samples = row.bytes / 3;
    uint8_t* current = image_.Row(y);
    const uint8_t* zero = zeros_.data();
    const uint8_t* up = y >= h ? image_.Row(y - h) : zero;
    const uint8_t* down = y + h < height_ ? image_.Row(y + h) : zero;
    uint8_t *a = neighbours_[0].data(), *b = neighbours_[1].data(), *c = neighbours_[2].data(),
            *d = neighbours_[3].data();
    for (uint32_t k = 0, x = firstColumn; k < samples; ++k, x += step) {
      const uint32_t centre = 3 * x;
      PutStreamOrder(a + 3 * k, x >= h ? current + centre - 3 * h : zero);
      PutStreamOrder(b + 3 * k, up + centre);
      PutStreamOrder(c + 3 * k, x + h < width_ ? current + centre + 3 * h : zero);
      PutStreamOrder(d + 3 * k, down + centre);
    }
    FinishGatheredRow<kMode>(row, 3 * samples);
    // PutStreamOrder is its own inverse: stream order back to pixel order.
    for (uint32_t k = 0, x = firstColumn; k < samples; ++k, x += step) PutStreamOrder(current + 3 * x, row.out + 3 * k);
  }

  BitmapImage& image_;
  TokenSource& tokens_;
  std::ostream& console_;
  const uint32_t width_, height_;
  std::vector<uint8_t> final_;  // kHistory final values, then the current batch's
  std::vector<uint8_t> zeros_;  // stands in for neighbours outside the image
  std::vector<uint8_t> neighbours_[4];  // a row's neighbours 1..4 in stream order
  const TokenBatch* batch_ = nullptr;
  uint32_t used_ = 0;
  size_t note_ = 0;
  bool broken_ = false;
};

}  // namespace

void ReconstructFromTokens(BitmapImage& image, TokenSource& tokens, const std::function<void(uint32_t)>& progress,
                           std::ostream& console) {
  progress(0);
  Reconstructor(image, tokens, console).Run();
}

}  // namespace rvk
