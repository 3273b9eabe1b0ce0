#pragma once
// What the model selection hands to the data-stream writer: the sample and
// residual streams in lattice order (whole, or produced piece by piece on
// demand) and the segment table that describes them.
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

// Produces any stretch of both streams, so that neither has to be held whole.
class StreamSource {
 public:
  // Writes stream bytes [begin, end) (end <= T) of V to samples[0..) and of Z to
  // residuals[0..); the same bytes the whole streams hold there.
  virtual void Fill(uint32_t begin, uint32_t end, uint8_t* samples, uint8_t* residuals) const = 0;

 protected:
  ~StreamSource() = default;
};

// The streams are H + 3 * W * H bytes long (T). Either both whole buffers are
// given (`samples` with 500 spare zero bytes after T, so the matcher may compare
// past the end), or both are null and `source` produces them a window at a time.
struct SampleStreams {
  const uint8_t* samples = nullptr;    // V: final sample values, lattice order
  const uint8_t* residuals = nullptr;  // Z: residuals (or raw values), lattice order
  uint32_t length = 0;                 // T
  const SegmentTable* segments = nullptr;
  const BitmapImage* image = nullptr;  // after the colour model; neighbour runs compare against it
  const StreamSource* source = nullptr;
};

inline constexpr uint32_t kSampleSlack = 500;

}  // namespace rvk
