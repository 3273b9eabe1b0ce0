#pragma once
// Encoder-side analyses of one filled LZ block: re-deciding matches as copies
// or literals, and cutting the block where its symbol statistics change.
#include <array>
#include <cstdint>
#include <vector>

#include "entropy/lz_block.h"

namespace rvk {

class ACEncoder;

// Decides for every match whether it is cheaper as a copy or as the residual
// bytes it covers; rewrites block.copyFlag and both coders' counts.
// residuals is the residual buffer indexed by stream position.
void AnalyseReplacement(LzBlock& block, const uint8_t* residuals, ACEncoder& literal, ACEncoder& distance);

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

// Runs after AnalyseReplacement (if that is on); may rewrite the literal
// coder's counts when it decides against splitting.
SplitPlan SplitBlock(const LzBlock& block, const uint8_t* residuals, ACEncoder& literal);

}  // namespace rvk
