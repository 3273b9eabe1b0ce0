/*
 * Tests the two analyses that run on a parsed LZ block before it is coded. AnalyseReplacement
 * turns some matches back into literals by clearing their copy flag and moving their weight in the
 * literal and distance coders' counts. SplitBlock looks for points where the symbol statistics
 * change and returns a plan of pieces. TestBlock builds blocks the way the matcher fills them,
 * keeping entries, match tables, the residual stream and both coders' counts in step. CodedCounts
 * recounts a block from its copy flags, so every test can check that the coders' counts still
 * agree exactly with the block after an analysis. The trace structures expose intermediate
 * decisions (class costs, copies kept per pass, change and merged points), so the search itself is
 * pinned down as well as its result; the last test feeds both analyses blocks produced by the real
 * matcher.
 */
#include "entropy/block_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "entropy/deflate_tables.h"
#include "entropy/lz_matcher.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "model/entropy_estimate.h"

namespace rvk {
namespace {

// Deterministic pseudo-random bytes for block contents.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    // Steps the state modulo 2^32 through unsigned wraparound and returns only the top 24 bits,
    // because the low bits of a power-of-two modulus generator repeat with short periods.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // Returns a value in 0..n-1, so n must be positive; the slight bias of the modulo does not
  // matter for test data.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint32_t state_;
};

// Counts the block's entries as they would be coded now.
void CodedCounts(const LzBlock& block, const uint8_t* residuals, std::array<uint32_t, 288>& lit,
                 std::array<uint32_t, 30>& dist) {
  lit.fill(0);
  dist.fill(0);
  // A symbol of 256 or more is the length entry of a match, and its distance entry always follows
  // at i + 1; the ++i at the end of this branch skips that entry.
  for (uint32_t i = 0; i < block.symbolCount; ++i) {
    const uint16_t s = block.symbols[i];
    if (s < 256) {
      ++lit[s];
      continue;
    }
    // A kept copy counts as one length code and one distance code; a replaced match counts its s -
    // 256 residual bytes instead. For example, symbol 259 at offset 40 counts residuals[40..42] as
    // literals.
    if (block.copyFlag[i]) {
      ++lit[LengthCode(s - 256u)];
      ++dist[DistanceCode(block.symbols[i + 1])];
    } else {
      for (uint32_t j = 0; j < s - 256u; ++j) ++lit[residuals[block.matchSource[i] + j]];
    }
    ++i;
  }
  // Each block carries exactly one end symbol, matching the single CountSymbol(256) in
  // TestBlock::Finish.
  ++lit[256];
}

// A block filled the way the matcher fills it: symbols, match tables, the
// residual stream they point into, and the two coders' counts.
class TestBlock {
 public:
  // Both coders start from a fresh block, so their counts reflect only what this TestBlock adds.
  TestBlock() {
    literal.ResetBlock();
    distance.ResetBlock();
  }

  // Each literal also appends its byte to residuals, so the offsets that later matches store in
  // matchSource index the same stream a real block points into. The 0 in matchSource is a
  // placeholder; it is read only at length entries.
  void Literal(uint8_t z) {
    block.symbols.push_back(z);
    block.copyFlag.push_back(0);
    block.matchSource.push_back(0);
    residuals.push_back(z);
    literal.CountSymbol(z);
    ++block.symbolCount;
  }
  void Literals(const std::vector<uint8_t>& bytes) {
    for (uint8_t z : bytes) Literal(z);
  }
  // A match of bytes.size() residual bytes with distance value dv.
  void Match(const std::vector<uint8_t>& bytes, uint16_t dv) {
    // A match takes two entries: the length entry (length + 256, copy flag 1, matchSource at its
    // bytes in residuals), then the distance value with flag 0. For bytes {0,0,0}, dv 5 at
    // symbolCount 10: symbols[10] = 259, symbols[11] = 5, matchAt gets 10. It is counted as a
    // copy, not as its bytes.
    const uint32_t at = block.symbolCount;
    block.matchAt.push_back(at);
    block.symbols.push_back(static_cast<uint16_t>(bytes.size() + 256));
    block.symbols.push_back(dv);
    block.copyFlag.push_back(1);
    block.copyFlag.push_back(0);
    block.matchSource.push_back(static_cast<uint32_t>(residuals.size()));
    block.matchSource.push_back(0);
    residuals.insert(residuals.end(), bytes.begin(), bytes.end());
    literal.CountSymbol(LengthCode(static_cast<uint32_t>(bytes.size())));
    distance.CountSymbol(DistanceCode(dv));
    block.symbolCount += 2;
    ++block.matchCount;
  }
  // Must come after the last entry. CodedCounts always adds one end symbol, so a TestBlock that
  // was never finished would not agree with it.
  void Finish() { literal.CountSymbol(256); }

  // Snapshots of the coders' 288 literal and 30 distance counts, compared whole through std::array
  // equality.
  std::array<uint32_t, 288> LiteralCounts() { return Copy<288>(literal.Counts()); }
  std::array<uint32_t, 30> DistanceCounts() { return Copy<30>(distance.Counts()); }

  void ExpectedCounts(std::array<uint32_t, 288>& lit, std::array<uint32_t, 30>& dist) const {
    CodedCounts(block, residuals.data(), lit, dist);
  }

  LzBlock block;
  std::vector<uint8_t> residuals;
  ACEncoder literal;
  ACEncoder distance;

 private:
  template <size_t N>
  static std::array<uint32_t, N> Copy(const uint32_t* p) {
    std::array<uint32_t, N> a;
    std::copy(p, p + N, a.begin());
    return a;
  }
};

std::vector<uint8_t> Repeat(uint8_t value, size_t count) { return std::vector<uint8_t>(count, value); }

// Counts upward from first and wraps after period values. For example, Cycle(0, 2, 5) gives 0, 1,
// 0, 1, 0.
std::vector<uint8_t> Cycle(uint32_t first, uint32_t period, size_t count) {
  std::vector<uint8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(first + i % period);
  return v;
}

// Values fall in first..first+alphabet-1, and the uint8_t cast wraps anything above 255.
std::vector<uint8_t> Random(Lcg& rng, uint32_t first, uint32_t alphabet, size_t count) {
  std::vector<uint8_t> v(count);
  for (auto& b : v) b = static_cast<uint8_t>(first + rng.Below(alphabet));
  return v;
}

// The coders' counts must equal a fresh recount of the block as it now stands.
void ExpectCountsConsistent(TestBlock& t) {
  std::array<uint32_t, 288> lit;
  std::array<uint32_t, 30> dist;
  t.ExpectedCounts(lit, dist);
  EXPECT_EQ(t.LiteralCounts(), lit);
  EXPECT_EQ(t.DistanceCounts(), dist);
}

// ---------------------------------------------------------------------------
// Replacement analysis

TEST(AnalyseReplacement, BlockWithoutMatchesKeepsItsCounts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> literals;
  };
  Lcg rng(7);
  const Case cases[] = {
      {"end symbol only", {}},
      {"one literal", {42}},
      {"constant run", Repeat(9, 3000)},
      {"random bytes", Random(rng, 0, 256, 5000)},
  };
  // A block without matches gives nothing to replace. bestClass 2 stands for no class threshold,
  // and keptPerPass holds only the first pass's count of kept copies, which here is zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    t.Literals(c.literals);
    t.Finish();
    const auto lit = t.LiteralCounts();
    const auto dist = t.DistanceCounts();
    ReplacementTrace trace;
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
    EXPECT_EQ(t.LiteralCounts(), lit);
    EXPECT_EQ(t.DistanceCounts(), dist);
    EXPECT_EQ(trace.bestClass, 2);
    EXPECT_EQ(trace.keptPerPass, std::vector<int64_t>{0});
  }
}

// Estimated bits with every match of class <= k replaced, computed directly
// from the matches rather than by accumulating classes.
double ClassCostByHand(const TestBlock& t, int k) {
  // Starts from the all-copies counts and applies the replacement of every match of class at most
  // k by hand. A match's class is its length, with everything from 18 up sharing class 18.
  std::array<uint32_t, 288> lit;
  std::array<uint32_t, 30> dist;
  t.ExpectedCounts(lit, dist);
  int64_t extra = 0;
  for (uint32_t m = 0; m < t.block.matchCount; ++m) {
    const uint32_t at = t.block.matchAt[m];
    const uint32_t length = t.block.symbols[at] - 256u;
    const int cls = length < 18 ? static_cast<int>(length) : 18;
    if (cls > k) continue;
    // Replacing a match adds its residual bytes to the literal counts and removes one length code
    // and one distance code.
    for (uint32_t j = 0; j < length; ++j) ++lit[t.residuals[t.block.matchSource[at] + j]];
    const uint32_t lc = LengthCode(length);
    const uint32_t dc = DistanceCode(t.block.symbols[at + 1]);
    --lit[lc];
    --dist[dc];
    extra += kLengthExtra[lc - 257] + kDistanceExtra[dc];
  }
  // The entropy estimate covers literal symbols 0..285 and all 30 distance symbols. The replaced
  // copies' extra bits are subtracted because they are no longer written. The result is compared
  // with EXPECT_EQ, which demands exact equality of doubles.
  return EntropyBits(lit.data(), 286) + EntropyBits(dist.data(), 30) - static_cast<double>(extra);
}

TEST(AnalyseReplacement, ThresholdSearchEvaluatesExactlyTheClassesPresent) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;
    std::vector<int> classes;  // evaluated classes besides 2
  };
  const Case cases[] = {
      {"short lengths use classes 3..17 only", {3, 5, 17, 5, 9}, {3, 5, 9, 17}},
      {"every short class", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"18 and longer share class 18", {18, 40, 258}, {18}},
      {"mixed", {4, 18, 100, 12}, {4, 12, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same seed, so background bytes stay in 0..63 and distance values
    // in 1..10926.
    Lcg rng(11);
    TestBlock t;
    t.Literals(Random(rng, 0, 64, 1500));
    for (uint32_t length : c.lengths) {
      t.Match(Random(rng, 0, 64, length), static_cast<uint16_t>(1 + rng.Below(10926)));
      t.Literals(Random(rng, 0, 64, 20));
    }
    t.Finish();
    ReplacementTrace trace;
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
    std::vector<int> evaluated;
    // Classes the search did not evaluate are left NaN in classCost; only class 2 and the classes
    // of the matches present should hold a number.
    for (int k = 0; k < 19; ++k)
      if (!std::isnan(trace.classCost[k])) evaluated.push_back(k);
    std::vector<int> expected{2};
    expected.insert(expected.end(), c.classes.begin(), c.classes.end());
    EXPECT_EQ(evaluated, expected);
    // Back to all copies, the state the estimates were made from.
    for (uint32_t m = 0; m < t.block.matchCount; ++m) t.block.copyFlag[t.block.matchAt[m]] = 1;
    // The strict < lets the first class in ascending order win a tie, so bestClass is the lowest
    // class of minimal cost.
    double best = 4294967295.0;
    int bestClass = 18;
    for (int k : expected) {
      const double cost = ClassCostByHand(t, k);
      EXPECT_EQ(trace.classCost[k], cost) << "class " << k;
      if (cost < best) {
        best = cost;
        bestClass = k;
      }
    }
    EXPECT_EQ(trace.bestClass, bestClass);
  }
}

TEST(AnalyseReplacement, DecidesSingleMatchAndCorrectsCountsExactly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> background;
    std::vector<uint8_t> match;
    uint16_t dv;
    bool replaced;
  };
  const Case cases[] = {
      {"short match over cheap literals", Repeat(0, 2000), Repeat(0, 3), 5, true},
      {"short neighbour run over cheap literals", Repeat(0, 2000), Repeat(0, 4), 2, true},
      {"long match of cheap literals", Repeat(0, 2000), Repeat(0, 100), 700, true},
      {"long match over expensive literals", Cycle(0, 256, 2048), Cycle(0, 256, 258), 5, false},
      {"short match over expensive literals", Cycle(0, 256, 2048), {1, 2, 3}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    t.Literals(c.background);
    t.Match(c.match, c.dv);
    t.Literals(c.background);
    t.Finish();
    auto lit = t.LiteralCounts();
    auto dist = t.DistanceCounts();
    // After a replacement the counts gain the match's bytes and lose one length code and one
    // distance code. The all-zero background makes literal 0 cheap, while Cycle(0, 256, ...) makes
    // every literal equally expensive.
    if (c.replaced) {
      for (uint8_t z : c.match) ++lit[z];
      --lit[LengthCode(static_cast<uint32_t>(c.match.size()))];
      --dist[DistanceCode(c.dv)];
    }
    ReplacementTrace trace;
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
    EXPECT_EQ(t.block.copyFlag[t.block.matchAt[0]], c.replaced ? 0 : 1);
    EXPECT_EQ(t.LiteralCounts(), lit);
    EXPECT_EQ(t.DistanceCounts(), dist);
    // A replaced match wins at its own class. For example, length 4 gives class 4 and length 100
    // gives class 18.
    EXPECT_EQ(trace.bestClass, c.replaced ? std::min<int>(static_cast<int>(c.match.size()), 18) : 2);
    // Replacing the one match wins the threshold search, which then needs
    // two refinement passes to see that nothing more changes.
    EXPECT_EQ(trace.keptPerPass.size(), c.replaced ? 3u : 1u);
  }
}

TEST(AnalyseReplacement, BestClassTwoKeepsFirstPassDecisions) {
  // Class 3 holds one cheap match among many expensive ones: replacing the
  // whole class does not pay, yet the cheap match alone does.
  Lcg rng(3);
  TestBlock t;
  // The 2000 zeros make literal 0 cheap. The random bytes stay below 200, so 251..253 appear only
  // inside the 30 expensive matches.
  t.Literals(Repeat(0, 2000));
  t.Literals(Random(rng, 0, 200, 1000));
  for (int i = 0; i < 30; ++i) {
    t.Match({251, 252, 253}, 5);
    t.Literal(0);
  }
  t.Match({0, 0, 0}, 5);
  t.Finish();
  ReplacementTrace trace;
  AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
  // A class-3 threshold would replace all 31 length-3 matches and does not pay, so bestClass stays
  // 2. The first pass's decisions stand: only the {0,0,0} match was replaced, leaving 30 copies.
  EXPECT_EQ(trace.bestClass, 2);
  EXPECT_EQ(trace.keptPerPass, std::vector<int64_t>{30});
  for (uint32_t m = 0; m < 30; ++m) EXPECT_EQ(t.block.copyFlag[t.block.matchAt[m]], 1);
  EXPECT_EQ(t.block.copyFlag[t.block.matchAt[30]], 0);
  ExpectCountsConsistent(t);
}

// A random block shaped by its seed: background literals over an alphabet,
// then matches whose bytes mostly come from a small alphabet, with literals
// between them. Some seeds make replacements feed each other over passes.
void BuildRandomBlock(TestBlock& t, uint32_t seed) {
  Lcg rng(seed);
  // The seed alone fixes every size. matchAlphabet is 1..16, maxLength 3..62 and maxDistance
  // 5..10004.
  const uint32_t background = 500 + rng.Below(4000);
  const uint32_t alphabet = 2 + rng.Below(254);
  const uint32_t matches = 50 + rng.Below(800);
  const uint32_t matchAlphabet = 1 + rng.Below(16);
  const uint32_t maxLength = 3 + rng.Below(60);
  const uint32_t maxDistance = 5 + rng.Below(10000);
  for (uint32_t i = 0; i < background; ++i) t.Literal(static_cast<uint8_t>(rng.Below(alphabet)));
  for (uint32_t m = 0; m < matches; ++m) {
    // The length is 3 + Below(maxLength - 2), which falls in 3..maxLength; maxLength is at least
    // 3, so Below never gets 0.
    std::vector<uint8_t> bytes(3 + rng.Below(maxLength - 2));
    for (auto& b : bytes) {
      uint32_t v = rng.Below(matchAlphabet);
      // One byte in four is raised by a background value, so match bytes are mostly, but not only,
      // from the small alphabet.
      if (rng.Below(4) == 0) v += rng.Below(alphabet);
      b = static_cast<uint8_t>(v);
    }
    t.Match(bytes, static_cast<uint16_t>(1 + rng.Below(maxDistance)));
    for (uint32_t k = rng.Below(5); k > 0; --k) t.Literal(static_cast<uint8_t>(rng.Below(alphabet)));
  }
  t.Finish();
}

TEST(AnalyseReplacement, RefinementStopsWhenFewerThanTenMoreAreReplaced) {
  struct Case {
    const char* name;
    uint32_t seed;
    std::vector<int64_t> kept;  // first pass, then each refinement pass
  };
  // The seeds were chosen for their pass sequences. In the first case the drops are 13, 12, 10 and
  // then 8: a drop of exactly 10 continues, 8 stops. In the rise cases kept - prevKept is
  // negative, which is also below 10.
  const Case cases[] = {
      {"a drop of exactly 10 goes on", 370, {353, 340, 328, 318, 310}},
      {"long cascade", 2865, {486, 457, 443, 419, 387, 384}},
      {"a rise stops", 357, {428, 427, 430}},
      {"a large rise stops", 1594, {154, 195, 209}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    BuildRandomBlock(t, c.seed);
    ReplacementTrace trace;
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
    ASSERT_GT(trace.bestClass, 2);
    const auto& kept = trace.keptPerPass;
    EXPECT_EQ(kept, c.kept);
    // Pass 1 never stops; a later pass stops exactly when prevKept - kept < 10.
    ASSERT_GE(kept.size(), 3u);
    // Every pass before the last must have dropped by at least 10, and the last by less than 10.
    for (size_t p = 2; p + 1 < kept.size(); ++p) EXPECT_GE(kept[p - 1] - kept[p], 10) << "pass " << p;
    EXPECT_LT(kept[kept.size() - 2] - kept.back(), 10);
    // The copy flags left in the block must agree with the last kept count of the trace.
    int64_t copies = 0;
    for (uint32_t m = 0; m < t.block.matchCount; ++m) copies += t.block.copyFlag[t.block.matchAt[m]];
    EXPECT_EQ(copies, kept.back());
    ExpectCountsConsistent(t);
  }
}

TEST(AnalyseReplacement, RandomBlocksKeepCountsConsistent) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    TestBlock t;
    BuildRandomBlock(t, seed);
    ReplacementTrace trace;
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance, &trace);
    ExpectCountsConsistent(t);
    // With no threshold there is no refinement, so only the first pass is recorded. Otherwise the
    // first pass and at least two refinement passes are recorded.
    if (trace.bestClass == 2) {
      EXPECT_EQ(trace.keptPerPass.size(), 1u);
    } else {
      EXPECT_GE(trace.keptPerPass.size(), 3u);
    }
  }
}

TEST(AnalyseReplacement, InconsistentMatchTableIsAnInternalError) {
  TestBlock t;
  t.Literals(Repeat(1, 10));
  t.Match({1, 1, 1}, 5);
  t.Finish();
  // Index 3 holds a literal entry (symbol 1), not a length entry, which the analysis has to detect
  // and reject with this message.
  t.block.matchAt[0] = 3;  // points at a literal
  try {
    AnalyseReplacement(t.block, t.residuals.data(), t.literal, t.distance);
    FAIL() << "no exception";
  } catch (const ERvkError& e) {
    EXPECT_STREQ(e.what(), msg::kAnalysisInconsistentBlock);
  }
}

// ---------------------------------------------------------------------------
// Statistical splitting

struct Region {
  uint8_t first;
  uint8_t period;  // alternating pattern of this many symbols from first
  uint32_t length;
  // When set, bytes are drawn at random from first..first+period-1 instead of cycling.
  bool random = false;
};

void FillRegions(TestBlock& t, const std::vector<Region>& regions, uint32_t seed = 1) {
  // One generator runs over all regions, so random regions in the same call differ; Finish is
  // called once, after the last region.
  Lcg rng(seed);
  for (const Region& r : regions) {
    if (r.random) t.Literals(Random(rng, r.first, r.period, r.length));
    else t.Literals(Cycle(r.first, r.period, r.length));
  }
  t.Finish();
}

// The plan's pieces cover seq once, in order, and their counts add up to the
// block's counts.
void ExpectPlanConsistent(const LzBlock& block, const uint8_t* residuals, const SplitPlan& plan) {
  std::array<uint32_t, 288> lit;
  std::array<uint32_t, 30> dist;
  CodedCounts(block, residuals, lit, dist);
  // seq and dseq run in parallel. dseq carries the distance value at copy entries.
  ASSERT_EQ(plan.seq.size(), plan.dseq.size());
  ASSERT_FALSE(plan.pieces.empty());
  std::array<uint64_t, 288> litSum{};
  std::array<uint64_t, 30> distSum{};
  // Pieces must start at 0, be non-empty, follow each other without gaps and end at seq.size().
  // Each piece counts its own end symbol.
  uint32_t next = 0;
  for (const SplitPiece& piece : plan.pieces) {
    EXPECT_EQ(piece.begin, next);
    EXPECT_LT(piece.begin, piece.end);
    next = piece.end;
    EXPECT_EQ(piece.literalCounts[256], 1u);
    std::array<uint32_t, 288> ownLit{};
    std::array<uint32_t, 30> ownDist{};
    // The bound on seq.size() keeps a faulty piece end from reading past the sequence; the later
    // check on next reports it.
    for (uint32_t i = piece.begin; i < piece.end && i < plan.seq.size(); ++i) {
      const uint16_t s = plan.seq[i];
      if (s < 256) {
        ++ownLit[s];
      } else {
        ++ownLit[LengthCode(s - 256u)];
        ++ownDist[DistanceCode(plan.dseq[i])];
      }
    }
    ownLit[256] = 1;
    EXPECT_EQ(piece.literalCounts, ownLit);
    EXPECT_EQ(piece.distanceCounts, ownDist);
    for (size_t i = 0; i < 288; ++i) litSum[i] += piece.literalCounts[i];
    for (size_t i = 0; i < 30; ++i) distSum[i] += piece.distanceCounts[i];
  }
  EXPECT_EQ(next, plan.seq.size());
  // The block holds one end symbol, not one per piece, so the summed end count is reset to 1
  // before comparing.
  litSum[256] = 1;
  for (size_t i = 0; i < 288; ++i) EXPECT_EQ(litSum[i], lit[i]) << "literal " << i;
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(distSum[i], dist[i]) << "distance " << i;
}

void ExpectPlanConsistent(TestBlock& t, const SplitPlan& plan) {
  ExpectPlanConsistent(t.block, t.residuals.data(), plan);
}

TEST(SplitBlock, ShortBlocksAreNeverSplit) {
  struct Case {
    const char* name;
    uint32_t half;
    bool analysed;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"999 entries", 499, false},  // 499 + 500
      {"1000 entries", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    // The block has half entries cycling 0,1, then 500 cycling 2,3 (none when half is 0). For
    // example, half 499 gives 999 entries, one short of the 1000 that get analysed.
    t.Literals(Cycle(0, 2, c.half));
    FillRegions(t, {{2, 2, c.half == 0 ? 0u : 500u}});
    const auto lit = t.LiteralCounts();
    SplitTrace trace;
    const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
    // In every case SplitBlock leaves the literal coder's counts unchanged here.
    EXPECT_EQ(t.LiteralCounts(), lit);
    if (!c.analysed) {
      EXPECT_TRUE(plan.pieces.empty());
      EXPECT_TRUE(trace.changePoints.empty());
    } else {
      // Two halves of disjoint alphabets are worth two blocks.
      EXPECT_EQ(trace.changePoints, (std::vector<uint32_t>{0, 500, 1000}));
      ASSERT_EQ(plan.pieces.size(), 2u);
      ExpectPlanConsistent(t, plan);
    }
  }
}

TEST(SplitBlock, SplitsWhereStatisticsChange) {
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::vector<uint32_t> expectedCuts;  // after merging
  };
  const Case cases[] = {
      {"disjoint random alphabets", {{0, 16, 3000, true}, {100, 16, 3000, true}}, {0, 3000, 6000}},
      {"disjoint patterns", {{0, 4, 3000}, {10, 4, 3000}}, {0, 3000, 6000}},
      {"three regions", {{0, 16, 2000, true}, {50, 8, 2500, true}, {0, 16, 2000, true}}, {0, 2000, 4500, 6500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    FillRegions(t, c.regions);
    SplitTrace trace;
    const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
    // The merged points include 0 and the block end, and each piece begins at one of them.
    EXPECT_EQ(trace.mergedPoints, c.expectedCuts);
    ASSERT_EQ(plan.pieces.size(), c.expectedCuts.size() - 1);
    for (size_t k = 0; k < plan.pieces.size(); ++k) EXPECT_EQ(plan.pieces[k].begin, c.expectedCuts[k]);
    ExpectPlanConsistent(t, plan);
  }
}

TEST(SplitBlock, AtMostThreeCutsPerStretch) {
  // Patterns keep the difference at 0 inside each region, so the cuts are
  // exactly: the strongest change, then the strongest one at least a window
  // before it and the strongest one at least a window after it.
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::vector<uint32_t> changePoints;
  };
  const Case cases[] = {
      // Symbol 1 on both sides of 3000 puts the difference's plateau (100) at
      // 2998 and 2999; the first maximum gives the cut at 2999.
      {"weaker change before the strongest", {{0, 2, 3000}, {1, 2, 3000}, {10, 2, 3000}}, {0, 2999, 6000, 9000}},
      {"equal changes: the first wins, the third is not reached",
       {{0, 2, 3000}, {2, 2, 3000}, {4, 2, 3000}, {6, 2, 3000}},
       {0, 3000, 6000, 12000}},
      {"no change at all", {{0, 2, 5000}}, {0, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    FillRegions(t, c.regions);
    SplitTrace trace;
    const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
    EXPECT_EQ(trace.changePoints, c.changePoints);
    if (!plan.pieces.empty()) ExpectPlanConsistent(t, plan);
  }
}

TEST(SplitBlock, HomogeneousBlockIsNotSplit) {
  struct Case {
    const char* name;
    Region region;
  };
  const Case cases[] = {
      {"random bytes of 16 values", {0, 16, 6000, true}},
      {"random bytes of all values", {0, 255, 20000, true}},
      {"pattern", {7, 4, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    FillRegions(t, {c.region});
    const auto lit = t.LiteralCounts();
    SplitTrace trace;
    const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
    EXPECT_TRUE(plan.pieces.empty());
    EXPECT_EQ(t.LiteralCounts(), lit);
    // Even when not split, plan.seq holds the block's entries: one per literal here, so its size
    // equals the region length.
    EXPECT_EQ(plan.seq.size(), c.region.length);
  }
}

TEST(SplitBlock, WindowsSlideAcrossStretches) {
  // Changes right before the end of the first stretch and inside the third;
  // the windows carried into the second stretch still see the first change.
  TestBlock t;
  FillRegions(t, {{0, 2, 16480}, {2, 2, 16520}, {0, 2, 7000}});
  SplitTrace trace;
  const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
  // The regions add up to 40000 entries. The extra point at 16485, five entries after the real
  // change, is merged away.
  EXPECT_EQ(trace.changePoints, (std::vector<uint32_t>{0, 16480, 16485, 33000, 40000}));
  EXPECT_EQ(trace.mergedPoints, (std::vector<uint32_t>{0, 16480, 33000, 40000}));
  ASSERT_EQ(plan.pieces.size(), 3u);
  // Splitting into three pieces is kept only because their total estimated cost is below that of
  // the whole block.
  EXPECT_LT(trace.pieceTotal, trace.wholeCost);
  ExpectPlanConsistent(t, plan);
}

TEST(SplitBlock, MoreThanTwoPiecesMustBeatTheWholeBlock) {
  // A short run of another symbol inside a pattern: each cut pays on its
  // own, but the three pieces together may not beat one block.
  struct Case {
    const char* name;
    uint32_t inner;
    bool split;
  };
  // The run is shorter than a window, so the difference stays on a plateau
  // while a window holds the whole run; the first position of each plateau
  // gives the cut.
  const Case cases[] = {
      {"pieces not cheaper than the whole", 24, false},
      {"pieces cheaper than the whole", 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBlock t;
    FillRegions(t, {{0, 2, 1000}, {2, 1, c.inner}, {0, 2, 1000}});
    auto lit = t.LiteralCounts();
    SplitTrace trace;
    const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
    // The run spans 1000..1000+inner-1. For inner 24 the cuts are 924 and 1024, and for inner 40
    // they are 940 and 1040.
    const std::vector<uint32_t> cuts{0, 900 + c.inner, 1000 + c.inner, 2000 + c.inner};
    EXPECT_EQ(trace.changePoints, cuts);
    ASSERT_EQ(trace.mergedPoints, cuts);
    // With 24 entries the three pieces cost at least as much as one block, so the plan stays
    // empty; with 40 they cost less.
    EXPECT_EQ(trace.pieceTotal >= trace.wholeCost, !c.split);
    if (c.split) {
      ASSERT_EQ(plan.pieces.size(), 3u);
      ExpectPlanConsistent(t, plan);
    } else {
      EXPECT_TRUE(plan.pieces.empty());
      // Recounted from the sequence, with one end symbol.
      lit[256] = 1;
      EXPECT_EQ(t.LiteralCounts(), lit);
    }
  }
}

TEST(SplitBlock, SequenceFollowsCopyFlags) {
  // Copies carry their distance in dseq; replaced matches expand into their
  // residual bytes; piece distance counts come from the copies alone.
  Lcg rng(9);
  // The first half has literals and match bytes in 0..7 with distances 5..54. The second half uses
  // 100..107 with neighbour-run distances 1..4, so the alphabets change at the half.
  TestBlock t;
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) t.Match(Random(rng, 0, 8, 3 + rng.Below(30)), static_cast<uint16_t>(5 + rng.Below(50)));
    else t.Literal(static_cast<uint8_t>(rng.Below(8)));
  }
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) t.Match(Random(rng, 100, 8, 3 + rng.Below(30)), static_cast<uint16_t>(1 + rng.Below(4)));
    else t.Literal(static_cast<uint8_t>(100 + rng.Below(8)));
  }
  t.Finish();
  // Replace every third match by hand, with counts to match.
  for (uint32_t m = 0; m < t.block.matchCount; m += 3) t.block.copyFlag[t.block.matchAt[m]] = 0;
  std::array<uint32_t, 288> lit;
  std::array<uint32_t, 30> dist;
  // The coders' counts are overwritten to agree with the edited copy flags, since SplitBlock
  // rejects counts that disagree with its block.
  t.ExpectedCounts(lit, dist);
  std::copy(lit.begin(), lit.end(), t.literal.Counts());
  std::copy(dist.begin(), dist.end(), t.distance.Counts());

  std::vector<uint16_t> seq, dseq;
  // The expected sequence keeps literals as they are and keeps copies as their length symbol with
  // the distance in dseq. Replaced matches are expanded into their residual bytes with dseq 0.
  for (uint32_t i = 0; i < t.block.symbolCount; ++i) {
    const uint16_t s = t.block.symbols[i];
    if (s < 256) {
      seq.push_back(s);
      dseq.push_back(0);
      continue;
    }
    if (t.block.copyFlag[i]) {
      seq.push_back(s);
      dseq.push_back(t.block.symbols[i + 1]);
    } else {
      for (uint32_t j = 0; j < s - 256u; ++j) {
        seq.push_back(t.residuals[t.block.matchSource[i] + j]);
        dseq.push_back(0);
      }
    }
    ++i;
  }
  SplitTrace trace;
  const SplitPlan plan = SplitBlock(t.block, t.residuals.data(), t.literal, &trace);
  EXPECT_EQ(plan.seq, seq);
  for (size_t i = 0; i < seq.size(); ++i) {
    // dseq is checked only at copies; its value at other positions is not pinned.
    if (seq[i] >= 256) {
      ASSERT_EQ(plan.dseq[i], dseq[i]) << i;
    }
  }
  ASSERT_EQ(plan.pieces.size(), 2u);
  ExpectPlanConsistent(t, plan);
  // The cut sits within a window of the change of alphabets.
  uint32_t change = 0;
  while (seq[change] < 100 || seq[change] >= 256) ++change;
  // change is the first entry from the second alphabet, skipping length entries and first-half
  // bytes. The cut must lie within 100 entries of it on either side.
  EXPECT_LE(plan.pieces[1].begin, change + 100);
  EXPECT_GE(plan.pieces[1].begin + 100, change);
}

TEST(SplitBlock, CountsThatDisagreeWithTheBlockAreAnInternalError) {
  TestBlock t;
  FillRegions(t, {{0, 4, 1500}});
  // Adding 5 to literal 3's count breaks agreement with a recount of the block.
  t.literal.Counts()[3] += 5;
  try {
    SplitBlock(t.block, t.residuals.data(), t.literal);
    FAIL() << "no exception";
  } catch (const ERvkError& e) {
    EXPECT_STREQ(e.what(), msg::kAnalysisInconsistentBlock);
  }
}

// ---------------------------------------------------------------------------
// Both analyses on blocks as the matcher parses them

// A pixel-like stream with repeats, runs and changing statistics. The
// residuals are left-neighbour differences, as after prediction, so a
// replaced match must spell out residual bytes, not samples.
void MakeStream(uint32_t length, uint32_t seed, std::vector<uint8_t>& samples, std::vector<uint8_t>& residuals) {
  Lcg rng(seed);
  samples.clear();
  while (samples.size() < length) {
    const uint32_t kind = rng.Below(4);
    // Runs are whole pixels of 3 bytes, 3 to 600 long. Kind 0 repeats earlier data 3..3000 bytes
    // back, and only once 3000 samples exist, so from is never negative. Kind 1 draws from 8
    // values in the first half and 200 afterwards. Other kinds make a slow noisy ramp.
    const uint32_t run = 3 * (1 + rng.Below(200));
    if (kind == 0 && samples.size() > 3000) {
      const size_t from = samples.size() - 3 * (1 + rng.Below(1000));
      // A copy whose source starts fewer than run bytes back reads samples it has just appended,
      // which gives repeated patterns.
      for (uint32_t i = 0; i < run; ++i) samples.push_back(samples[from + i]);
    } else if (kind == 1) {
      for (uint32_t i = 0; i < run; ++i) samples.push_back(static_cast<uint8_t>(rng.Below(samples.size() < length / 2 ? 8 : 200)));
    } else {
      const uint8_t base = static_cast<uint8_t>(rng.Below(256));
      for (uint32_t i = 0; i < run; ++i) samples.push_back(static_cast<uint8_t>(base + i / 3 + rng.Below(3)));
    }
  }
  samples.resize(length);
  residuals.resize(length);
  // Each residual is the difference from the same channel of the previous pixel, 3 bytes back; the
  // first three are taken against 0.
  for (uint32_t i = 0; i < length; ++i) residuals[i] = static_cast<uint8_t>(samples[i] - (i >= 3 ? samples[i - 3] : 0));
  // Zero padding of kSampleSlack bytes follows the stream; the view still reports only c.length
  // samples.
  samples.resize(length + kSampleSlack, 0);
}

TEST(BlockAnalyses, ParsedBlocksStayConsistent) {
  struct Case {
    const char* name;
    uint32_t length, seed, searchLimit, capacity;
  };
  const Case cases[] = {
      {"fastest search, full blocks", 300000, 1, 1, kBlockCapacity},
      {"long search, full blocks", 300000, 2, 128, kBlockCapacity},
      {"small blocks", 60000, 3, 64, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> samples, residuals;
    MakeStream(c.length, c.seed, samples, residuals);
    SegmentTable segments;
    // One segment covers the whole stream.
    segments.segmentCount = 1;
    segments.segmentEnds = {c.length, 0};
    segments.segmentWidths = {1};
    segments.segmentSteps = {1};
    segments.segmentKinds = {1};
    BitmapImage image;
    image.SetSize(0, 24, 1, 1);
    const SampleStreams view{samples.data(), residuals.data(), c.length, &segments, &image};
    LzMatcher matcher(view, c.searchLimit);
    LzBlock block;
    ACEncoder literal, distance;
    uint32_t blocks = 0, replaced = 0, split = 0;
    // FillBlock returns true once the stream is used up; both coders are reset before each block
    // so the counts belong to that block alone.
    for (bool done = false; !done; ++blocks) {
      literal.ResetBlock();
      distance.ResetBlock();
      done = matcher.FillBlock(block, literal, distance, true, c.capacity);
      AnalyseReplacement(block, residuals.data(), literal, distance);
      std::array<uint32_t, 288> lit;
      std::array<uint32_t, 30> dist;
      CodedCounts(block, residuals.data(), lit, dist);
      // After replacement, the coders' counts must equal a recount of the block under its new copy
      // flags.
      ASSERT_TRUE(std::equal(lit.begin(), lit.end(), literal.Counts()));
      ASSERT_TRUE(std::equal(dist.begin(), dist.end(), distance.Counts()));
      for (uint32_t m = 0; m < block.matchCount; ++m) replaced += block.copyFlag[block.matchAt[m]] == 0;
      const SplitPlan plan = SplitBlock(block, residuals.data(), literal);
      if (!plan.pieces.empty()) {
        ++split;
        ExpectPlanConsistent(block, residuals.data(), plan);
      } else {
        // When no split is made, SplitBlock must leave the literal counts as they were after the
        // replacement analysis.
        ASSERT_TRUE(std::equal(lit.begin(), lit.end(), literal.Counts()));
      }
    }
    // The stream exercises both analyses, not just their trivial paths.
    EXPECT_GT(replaced, 0u);
    EXPECT_GT(split, 0u);
    EXPECT_GT(blocks, 1u);
  }
}

}  // namespace
}  // namespace rvk
