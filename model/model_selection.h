#pragma once
// The encoder's modelling: colour model, the raw-or-predicted decision per
// lattice, the predictor per lattice row, residuals, statistics, and the
// reordering of both byte streams into lattice order.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "image/bitmap_image.h"
#include "image/clock.h"
#include "model/color_model.h"
#include "model/lattice.h"
#include "model/sample_stream.h"

namespace rvk {

// Both streams in lattice order: H filter bytes, then the coarse grid, then per
// level B = S, ..., 2 the centre, column and row lattices, 3 bytes per sample
// in red, green, blue order. segments.segmentCount is the real count, 3L + 1;
// the stream writer keeps its own current-segment index.
struct ModelStreams {
  std::vector<uint8_t> samples;    // T bytes + kSampleSlack zero bytes
  std::vector<uint8_t> residuals;  // at least T bytes
  SegmentTable segments;
  uint32_t length = 0;             // T = H + 3 W H
  double codedBits = 0;            // D: the estimated coded bits of all lattices and the grid
};

// Where one lattice lies in the image and in the streams.
struct LatticePlace {
  LatticeKind kind;  // the coarse grid counts as a centre lattice
  uint32_t firstRow, firstColumn, step;
  uint32_t rows, columns;  // lattice rows, samples per lattice row
  size_t offset;           // stream position of its first byte
  size_t RowBytes() const { return size_t{3} * columns; }
  size_t Bytes() const { return RowBytes() * rows; }
  uint32_t RowY(uint32_t i) const { return firstRow + i * step; }
};

// What the model selection decided, enough to produce any stretch of both
// streams from the (colour-modelled) image again: the filter bytes with their
// marks, the raw-or-predicted decision per lattice and the predictor per
// lattice row. The image must outlive the plan and stay unchanged.
class ModelPlan final : public StreamSource {
 public:
  // One lattice (index 0: the coarse grid) and where its samples go in the streams.
  struct Lattice {
    LatticePlace place;
    bool predicted = false;          // coarse grid: Paeth; lattices: residuals by rowModes
    std::vector<uint8_t> rowModes;   // per lattice row, the mode its residuals are in
  };

  void Fill(uint32_t begin, uint32_t end, uint8_t* samples, uint8_t* residuals) const override;

  const BitmapImage* image = nullptr;
  std::vector<uint8_t> filter;  // H filter bytes, marks included
  std::vector<Lattice> lattices;
  SegmentTable segments;
  uint32_t length = 0;   // T = H + 3 W H
  double codedBits = 0;  // D: the estimated coded bits of all lattices and the grid
  unsigned threads = 1;  // Fill shares long stretches out over these
};

// Steps 6 to 13 of the encoding for a 24-bit image whose colour model is already
// applied: decides the residuals and prints the statistics lines to `console`
// (timed from `start`), keeping only what ModelPlan::Fill needs to produce the
// streams later. The same rules as SelectModel below.
void PlanModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
               ModelPlan& out, unsigned threads = 1);

// Re-chooses the predictor of every lattice row (raw included) by its bits
// under its lattice's own residual counts, with a charge for each change of
// mode, so that a row keeps the mode before it unless another pays; the counts
// and the choice are refined a few times. Only the bytes set in `literalMask`
// (by stream position; all when null) count: those the parse codes as
// literals. Rewrites the marks in the filter bytes. Rows are shared out over
// up to `threads` threads; the result is the same for any count.
void RefineRowModes(ModelPlan& plan, unsigned threads = 1, const uint8_t* literalMask = nullptr);

// Steps 6 to 13 of the encoding for a 24-bit image whose colour model is already
// applied: decides and computes the residuals, writing both whole streams in
// lattice order (PlanModel, then the plan's Fill over the whole stream), and
// prints the statistics lines to `console` (timed from `start`).
// Only the plain row filter (type 0) is ever selected; a predictorMask without any
// of the types 0..5 throws ERvkError (msg::kNoFiltersSelected) for a non-empty image.
// Lattice rows are shared out over up to `threads` threads; the result is the same
// for any count.
void SelectModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
                 ModelStreams& out, unsigned threads = 1);

}  // namespace rvk
