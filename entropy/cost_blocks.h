#pragma once
// Block boundaries of the extra-effort stream, chosen by estimated cost: a
// block pays for its header and models, and fits its symbols better the more
// alike they are, so neighbouring stretches are merged while merging saves
// bits and each coded stream stays within its 16-bit byte count.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "entropy/cost_parse.h"
#include "entropy/huffman_encoder.h"
#include "entropy/range_encoder.h"
#include "model/sample_stream.h"

namespace rvk {

// Symbol counts of a stretch of the parse: literal/length symbols 0..287 (the
// end symbol is added when a block is estimated or coded), distance codes.
struct BlockCounts {
  std::array<uint32_t, 288> literal{};
  std::array<uint32_t, 30> distance{};
  uint64_t extraBits = 0;

  void Add(const BlockCounts& other);
};

// Positions [begin, end) of the stream, and the parse's matches inside them.
struct StreamBlock {
  uint32_t begin = 0, end = 0;
  uint32_t firstMatch = 0, endMatch = 0;
  bool operator==(const StreamBlock&) const = default;
};

// Two halves of a block, cut at a match boundary near its middle; the second
// is empty only when one match covers the whole block.
std::pair<StreamBlock, StreamBlock> HalvesOf(const StreamBlock& b, const std::vector<ParsedMatch>& matches);

// Counts of positions [begin, end) given their matches [firstMatch, endMatch).
BlockCounts CountStretch(const uint8_t* residuals, const std::vector<ParsedMatch>& matches, const StreamBlock& b);

// The estimate of one block: its bits on the stream (header, models, coded
// symbols, extra bits), and the bytes of its two coded streams.
struct BlockEstimate {
  double bits = 0;
  double literalBytes = 0, distanceBytes = 0;
};

// Estimates with the coders' own quantisation and the exact header.
class BlockEstimator {
 public:
  BlockEstimate Estimate(const BlockCounts& counts);

 private:
  ACEncoder literal_, distance_;
  HuffmanEncoder codeLengths_;
};

struct BlockChoiceSettings {
  uint32_t unitBytes = 8192;     // the finest stretch considered, in stream bytes
  double codedByteLimit = 64000;  // estimated bytes a coded stream may take (65,535 is the hard limit)
};

// Blocks covering the whole stream in order, each ending at a match boundary.
std::vector<StreamBlock> ChooseBlocks(const uint8_t* residuals, uint32_t length,
                                      const std::vector<ParsedMatch>& matches, const SegmentTable& segments,
                                      const BlockChoiceSettings& settings);

}  // namespace rvk
