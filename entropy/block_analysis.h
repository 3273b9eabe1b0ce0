#pragma once
// Encoder-side analyses of one filled LZ block: re-deciding matches as copies
// or literals, and cutting the block where its symbol statistics change.
#include <array>
#include <cstdint>
#include <vector>

#include "entropy/lz_block.h"

namespace rvk {

class ACEncoder;

// What the replacement analysis decided on the way, for tests and tuning.
struct ReplacementTrace {
  int bestClass = 0;
  // Estimated bits with every match up to class k replaced; NaN for classes
  // without matches (class 2, "replace nothing", is always evaluated).
  std::array<double, 19> classCost{};
  // Matches kept as copies after the first pass, then after each refinement.
  std::vector<int64_t> keptPerPass;
};

// Decides for every match whether it is cheaper as a copy or as the residual
// bytes it covers; rewrites block.copyFlag and both coders' counts.
// residuals is the residual buffer indexed by stream position.
void AnalyseReplacement(LzBlock& block, const uint8_t* residuals, ACEncoder& literal, ACEncoder& distance,
                        ReplacementTrace* trace = nullptr);

// One piece of a split block: entries [begin, end) of SplitPlan::seq and the
// counts its own block models are built from (literal counts include one end
// symbol).
struct SplitPiece {
  uint32_t begin, end;
  std::array<uint32_t, 288> literalCounts;
  std::array<uint32_t, 30> distanceCounts;
};

// seq holds the block as coded: literals 0..255 and copies as length + 256
// with their distance value at the same index of dseq. pieces empty means the
// block is written as one, with the literal coder's counts as they are now.
struct SplitPlan {
  std::vector<uint16_t> seq, dseq;
  std::vector<SplitPiece> pieces;
};

// Cut points of SplitBlock before and after merging, and the final estimates.
struct SplitTrace {
  std::vector<uint32_t> changePoints;  // 0, cuts..., n
  std::vector<uint32_t> mergedPoints;  // the same after merging
  int64_t pieceTotal = 0;              // sum of the merged pieces' costs
  int32_t wholeCost = 0;               // only computed with more than two pieces
};

// Runs after AnalyseReplacement (if that is on); may rewrite the literal
// coder's counts when it decides against splitting.
SplitPlan SplitBlock(const LzBlock& block, const uint8_t* residuals, ACEncoder& literal,
                     SplitTrace* trace = nullptr);

}  // namespace rvk
