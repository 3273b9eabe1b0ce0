#pragma once
// What the model selection hands to the data-stream writer: the sample and
// residual buffers in lattice order and the segment table that describes them.
#include <cstdint>
#include <vector>

#include "image/bitmap_image.h"

namespace rvk {

// One entry per segment: segment 0 is the filter bytes plus the coarse grid,
// then per level the centre, column and row lattices.
struct SegmentTable {
  uint16_t segmentCount = 0;
  std::vector<uint32_t> segmentEnds;    // stream offset just past each segment (one spare entry)
  std::vector<uint16_t> segmentWidths;  // samples per lattice row
  std::vector<uint16_t> segmentSteps;   // level step B
  std::vector<uint8_t> segmentKinds;    // LatticeKind: 1 coarse grid or centre, 2 column, 3 row
};

// The streams are H + 3 * W * H bytes long (T). `samples` has 500 spare zero
// bytes after T so the matcher may compare past the end.
struct SampleStreams {
  const uint8_t* samples = nullptr;    // V: final sample values, lattice order
  const uint8_t* residuals = nullptr;  // Z: residuals (or raw values), lattice order
  uint32_t length = 0;                 // T
  const SegmentTable* segments = nullptr;
  const BitmapImage* image = nullptr;  // after the colour model; neighbour runs compare against it
};

inline constexpr uint32_t kSampleSlack = 500;

}  // namespace rvk
