#pragma once
// The stretch of the sample and residual streams that the parse and the coding
// of one segment can reach, produced from the model when the whole streams are
// not held.
#include <cstdint>
#include <memory>

#include "model/sample_stream.h"

namespace rvk {

// Bytes before a segment's start that a parse inside it reads: copies reach
// W = 32,766 bytes back, and the hash chains are rebuilt from there.
inline constexpr uint32_t kWindowHistory = 32768;

struct StreamBytes {
  std::unique_ptr<uint8_t[]> storage;  // null when the caller holds the whole stream
  // at[p] is stream byte p for every absolute position p the window holds. It
  // points before the storage when the window does not start at 0, so that
  // positions stay absolute and every decision the same as over whole streams.
  const uint8_t* at = nullptr;
};

struct StreamWindow {
  bool whole = false;  // the caller's whole streams: every segment
  uint32_t segment = 0;
  uint32_t begin = 0, end = 0;  // stream positions held; V has kSampleSlack more (zero past T)
  std::shared_ptr<const StreamBytes> samples, residuals;

  bool Serves(uint32_t s) const { return samples != nullptr && (whole || segment == s); }
  // A read of n bytes of V (or Z) from p stays inside the window.
  bool HoldsSamples(int64_t p, uint32_t n) const {
    return whole || (p >= begin && p + n <= int64_t{end} + kSampleSlack);
  }
  bool HoldsResiduals(int64_t p, uint32_t n) const { return whole || (p >= begin && p + n <= int64_t{end}); }
};

// (Defined with the matcher, their one user.)
// The caller's whole buffers (streams.samples and streams.residuals) as one window.
StreamWindow WholeWindow(const SampleStreams& streams);
// Segment s with the history before it and kSampleSlack bytes after it, produced
// by streams.source: positions [max(0, start - kWindowHistory), min(T, end + kSampleSlack)).
StreamWindow SegmentWindow(const SampleStreams& streams, uint32_t segment);

}  // namespace rvk
