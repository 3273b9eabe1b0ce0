#pragma once
// The encoder's LZ parser: a hash-chain matcher over the sample stream that
// finds copies reaching back whole pixels, plus neighbour runs that repeat a
// lattice neighbour, and the filling of one block with their symbols.
#include <cassert>
#include <cstdint>
#include <vector>

#include "entropy/deflate_tables.h"
#include "entropy/lz_block.h"
#include "entropy/stream_window.h"
#include "model/sample_stream.h"

namespace rvk {

class ACEncoder;

inline constexpr uint32_t kMatchWindow = 32766;  // W, the largest multiple of 3 not above 32768
inline constexpr uint32_t kHashSize = 32768;

struct LzMatch {
  uint32_t length = 0;         // 0: no match
  uint32_t distanceValue = 0;  // 1..4 neighbour run, >= 5 copy of (value - 4) * 3 bytes back
};

class LzMatcher {
 public:
  // searchLimit: candidates examined per position (1, 64, 128 or 0xFFFFFFFF).
  // The streams, segment table and image (and source) must outlive the matcher.
  // Without whole buffers, the matcher holds the window of one segment at a
  // time, produced by streams.source when a parse or a restore needs it.
  LzMatcher(const SampleStreams& streams, uint32_t searchLimit);

  // Where parsing stands; everything needed to resume or to repeat a block.
  struct Mark {
    uint32_t position = 0;  // P
    uint32_t segment = 0;   // s
    uint32_t adler = 1;     // Adler-32 of the samples before P
  };
  Mark Save() const { return {position_, segment_, adler_}; }
  // Puts the matcher in the state it has after parsing up to mark.position:
  // the chains are rebuilt from the window before it, which gives every chain
  // walk the same candidates in the same order as the original parse.
  void Restore(const Mark& mark);

  // The window the last FillBlock parsed in (or Restore set up): its residuals
  // are what the block's literals and matches refer to.
  const StreamWindow& Window() const { return window_; }
  // Whether the next FillBlock needs a window other than the one held.
  bool NeedsWindow() const { return !window_.Serves(segment_); }
  // Lets go of the window (the next FillBlock or Restore produces one again).
  void DropWindow();

  uint32_t Position() const { return position_; }
  uint32_t Segment() const { return segment_; }
  uint32_t Adler() const { return adler_; }

  uint32_t HashTriple(uint32_t p) const {
    assert(window_.HoldsSamples(p, 3));
    const uint8_t* v = samples_ + p;
    return (v[0] & 31u) | ((v[1] & 31u) << 5) | ((v[2] & 31u) << 10);
  }
  void InsertPosition(uint32_t p, uint32_t h) {
    const uint32_t slot = p % kMatchWindow;
    Chain& chain = chains_[h];
    next_[slot] = chain.head;
    chain.head = static_cast<uint16_t>(slot);
    ++chain.count;
  }
  // Takes p - W off its chain; V never changes, so its hash is found again from V.
  void RemovePosition(uint32_t p) {
    if (p >= kMatchWindow) --chains_[HashTriple(p - kMatchWindow)].count;
  }
  uint32_t ChainCount(uint32_t h) const { return chains_[h].count; }

  // Equal bytes of V from p and q, at most 258; 0 unless p > 0, q >= 0 and V[p] = V[q].
  uint32_t MatchLength(int64_t p, int64_t q) const;
  // Bytes from p (in the current segment) equal to the neighbour at (dRow, dCol)
  // of their pixel; stops at the segment end, the image edge and 258 bytes.
  uint32_t NeighbourRunLength(uint32_t p, int32_t dRow, int32_t dCol) const;
  // The match at the current position; length 0 for none.
  LzMatch FindMatch() const {
    // Most positions of a photograph start a triple not seen in the window.
    const uint32_t h = HashTriple(position_);
    if (chains_[h].count == 0) return {};
    return SearchChains(h);
  }

  // Parses from the current position into block until its entries (plus its
  // match count with the replacement analysis) reach capacity - 2 or the
  // segment ends, counting symbols in the two coders and extending the
  // Adler-32. Grows the block's buffers to capacity. True at the stream's end.
  bool FillBlock(LzBlock& block, ACEncoder& literal, ACEncoder& distance, bool replacementAnalysis,
                 uint32_t capacity = kBlockCapacity);
  // The same, counting into plain tables of 288 entries (added to what they hold).
  bool FillBlock(LzBlock& block, uint32_t* literalCounts, uint32_t* distanceCounts, bool replacementAnalysis,
                 uint32_t capacity = kBlockCapacity);

 private:
  // A chain lists ring slots newest first. Its live nodes are the last `count`
  // inserted, all within the window before P, so a slot alone tells the
  // position: the one position in [P - W, P) that falls on it. Head and count
  // share a cache line; the ring holds only the links (64 KiB).
  struct Chain {
    uint16_t head;
    uint16_t count;  // at most W
  };
  // Where a stream byte of the current segment sits: its pixel and channel.
  struct PixelPosition {
    uint64_t column;  // lattice column
    int64_t x, y;
    uint32_t channel;
  };
  PixelPosition Locate(uint32_t p) const;
  LzMatch SearchChains(uint32_t h) const;
  LzMatch NeighbourRuns(LzMatch match) const;
  uint32_t RunFrom(uint32_t p, const PixelPosition& at, int32_t dRow, int32_t dCol, uint32_t limit) const;
  // Image placement of the current segment's samples, for neighbour runs.
  struct Geometry {
    uint32_t begin = 0, end = 0;  // stream offsets
    uint32_t width = 0;           // samples per lattice row
    uint32_t firstRow = 0, firstColumn = 0, step = 0;
    uint8_t kind = 0;
  };
  static const SegmentTable& CheckStreams(const SampleStreams& streams);
  void SetSegment(uint32_t s);
  void EnsureWindow();
  void Advance(uint32_t count);  // inserts count positions from P, moves P

  SampleStreams streams_;
  StreamWindow window_;
  const uint8_t* samples_ = nullptr;    // window_.samples->at
  const uint8_t* residuals_ = nullptr;  // window_.residuals->at
  uint32_t length_;
  const SegmentTable& segments_;
  const BitmapImage& image_;
  uint32_t searchLimit_;

  std::vector<uint16_t> next_;  // by ring slot p mod W: the next older slot of its chain
  std::vector<Chain> chains_;   // by hash

  uint32_t position_ = 0;
  uint32_t segment_ = 0;
  uint32_t adler_ = 1;
  Geometry geometry_;
};

}  // namespace rvk
