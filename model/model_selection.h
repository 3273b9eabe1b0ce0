#pragma once
// The encoder's modelling: colour model, the raw-or-predicted decision per
// lattice, the predictor per lattice row, residuals, statistics, and the
// reordering of both byte streams into lattice order.
#include <cstdint>
#include <ostream>
#include <vector>

#include "image/bitmap_image.h"
#include "image/clock.h"
#include "model/color_model.h"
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

// Steps 6 to 13 of the encoding for a 24-bit image whose colour model is already
// applied: decides and computes the residuals, writing both streams straight into
// lattice order, and prints the statistics lines to `console` (timed from `start`).
// Only the plain row filter (type 0) is ever selected; a predictorMask without any
// of the types 0..5 throws ERvkError (msg::kNoFiltersSelected) for a non-empty image.
// Lattice rows are shared out over up to `threads` threads; the result is the same
// for any count.
void SelectModel(const BitmapImage& image, uint32_t predictorMask, const ClockTime& start, std::ostream& console,
                 ModelStreams& out, unsigned threads = 1);

// Reorders a row-order buffer ((3W + 1) bytes per row, filter byte first) into
// lattice order; fills `segments` when it is not null. SelectModel no longer needs
// it; it is the plain statement of the lattice order that the tests check against.
void ReorderIntoLatticeOrder(const uint8_t* rowOrder, uint32_t width, uint32_t height, uint8_t* latticeOrder,
                             SegmentTable* segments);

}  // namespace rvk
