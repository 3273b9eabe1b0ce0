#include "entropy/block_analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entropy/deflate_tables.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "model/entropy_estimate.h"

namespace rvk {

namespace {

constexpr size_t kLiteralBins = 288;
constexpr size_t kCostedLiteralBins = 286;  // 286 and 287 never occur
constexpr size_t kDistanceBins = 30;
constexpr uint32_t kEndOfBlock = 256;

// A match is classed by its length; 18 gathers every longer match, 2 is the
// empty class that stands for replacing nothing.
constexpr int kLongClass = 18;
constexpr int kClassSlots = kLongClass + 1;

struct LengthInfo {
  uint16_t code;
  uint8_t extraBits;
};

LengthInfo LengthOf(uint32_t length) {
  const uint32_t code = LengthCode(length);
  return {static_cast<uint16_t>(code), kLengthExtra[code - kFirstLengthSymbol]};
}

LengthInfo DistanceOf(uint32_t value) {
  const uint32_t code = DistanceCode(value);
  return {static_cast<uint16_t>(code), kDistanceExtra[code]};
}

template <size_t N>
void SymbolCosts(const uint32_t* counts, std::array<double, N>& cost) {
  uint64_t total = 0;
  for (size_t i = 0; i < N; ++i) total += counts[i];
  const double t = static_cast<double>(total);
  for (size_t i = 0; i < N; ++i)
    cost[i] = counts[i] > 0 ? std::log2(t / static_cast<double>(counts[i])) : 16.0;
}

// Estimated bits of a block with class histogram h and a symbols, including
// a fixed allowance for its header; truncated like the cut decisions expect.
int32_t BlockCost(const uint32_t* h, uint64_t a) {
  uint32_t b = 0;
  double sum = 0.0;
  for (size_t i = 0; i < kLiteralBins; ++i) {
    if (h[i] > 0) ++b;
    if (h[i] > 1) {
      const double c = static_cast<double>(h[i]);
      sum += c * std::log2(c);
    }
  }
  const double da = static_cast<double>(a);
  const double db = static_cast<double>(b);
  // b = 0 only for an empty histogram; 0 * log2(0) would be NaN.
  const double headerBits = b > 0 ? db * std::log2(db) + 70 : 70.0;
  return static_cast<int32_t>(da * std::log2(da) + headerBits - sum);
}

int32_t MergedBlockCost(const uint32_t* x, const uint32_t* y, uint64_t a) {
  std::array<uint32_t, kLiteralBins> sum;
  for (size_t i = 0; i < kLiteralBins; ++i) sum[i] = x[i] + y[i];
  return BlockCost(sum.data(), a);
}

struct MatchInfo {
  uint32_t at;      // symbol index of the length entry
  uint32_t source;  // stream position of its first residual byte
  uint16_t length;
  uint16_t lengthCode;
  uint16_t distanceCode;
  uint16_t extraBits;  // length and distance extra bits together
};

std::vector<MatchInfo> CollectMatches(const LzBlock& block) {
  const uint32_t count = block.matchCount;
  if (count > block.matchAt.size()) throw ERvkError(msg::kAnalysisInconsistentBlock);
  std::vector<MatchInfo> matches(count);
  for (uint32_t m = 0; m < count; ++m) {
    const uint32_t at = block.matchAt[m];
    if (at + 1 >= block.symbolCount || at + 1 >= block.symbols.size() || at >= block.matchSource.size() ||
        at >= block.copyFlag.size())
      throw ERvkError(msg::kAnalysisInconsistentBlock);
    const uint32_t length = block.symbols[at] - 256u;
    if (block.symbols[at] < 256 + 3 || length > 258) throw ERvkError(msg::kAnalysisInconsistentBlock);
    const LengthInfo lc = LengthOf(length);
    const LengthInfo dc = DistanceOf(block.symbols[at + 1]);
    matches[m] = {at, block.matchSource[at], static_cast<uint16_t>(length), lc.code, dc.code,
                  static_cast<uint16_t>(lc.extraBits + dc.extraBits)};
  }
  return matches;
}

// Byte counts kept in four tables taken in turn, so that a run of one value
// (flat areas leave long runs of equal residuals) does not wait on its own
// increments; the sums are folded into a count table when needed.
class LaneHistogram {
 public:
  void Clear() { std::memset(lanes_, 0, sizeof lanes_); }
  void Add(const uint8_t* bytes, uint32_t n) { Step<1>(bytes, n); }
  void Subtract(const uint8_t* bytes, uint32_t n) { Step<-1>(bytes, n); }
  // counts[b] += the net count of b, modulo 2^32 like the increments it stands for.
  void FoldInto(uint32_t* counts) const {
    for (size_t b = 0; b < 256; ++b)
      counts[b] += static_cast<uint32_t>(lanes_[0][b] + lanes_[1][b] + lanes_[2][b] + lanes_[3][b]);
  }

 private:
  template <int kDelta>
  void Step(const uint8_t* bytes, uint32_t n) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      lanes_[0][bytes[i]] += kDelta;
      lanes_[1][bytes[i + 1]] += kDelta;
      lanes_[2][bytes[i + 2]] += kDelta;
      lanes_[3][bytes[i + 3]] += kDelta;
    }
    for (; i < n; ++i) lanes_[i & 3][bytes[i]] += kDelta;
  }
  int32_t lanes_[4][256];
};

// Bits of the match's residual bytes under bitsL, stopping once the sum
// reaches limit (the decision only needs to know that).
double LiteralCost(const uint8_t* bytes, uint32_t length, const std::array<double, kCostedLiteralBins>& bitsL,
                   double limit) {
  double sum = 0.0;
  for (uint32_t i = 0; i < length; ++i) {
    sum += bitsL[bytes[i]];
    if (sum >= limit) break;
  }
  return sum;
}

double FullLiteralCost(const uint8_t* bytes, uint32_t length, const std::array<double, kCostedLiteralBins>& bitsL) {
  double sum = 0.0;
  for (uint32_t i = 0; i < length; ++i) sum += bitsL[bytes[i]];
  return sum;
}

}  // namespace

void AnalyseReplacement(LzBlock& block, const uint8_t* residuals, ACEncoder& literal, ACEncoder& distance,
                        ReplacementTrace* trace) {
  uint32_t* literalCounts = literal.Counts();
  uint32_t* distanceCounts = distance.Counts();
  std::array<uint32_t, kLiteralBins> clit;
  std::array<uint32_t, kDistanceBins> cdist;
  std::copy(literalCounts, literalCounts + kLiteralBins, clit.begin());
  std::copy(distanceCounts, distanceCounts + kDistanceBins, cdist.begin());

  const std::vector<MatchInfo> matches = CollectMatches(block);

  // Per class: literal bytes plus length codes, distance codes, extra bits.
  std::vector<std::array<uint32_t, kCostedLiteralBins>> h(kClassSlots);
  std::vector<std::array<uint32_t, kDistanceBins>> d(kClassSlots);
  std::array<uint64_t, kClassSlots> x{};
  std::array<bool, kClassSlots> present{};
  for (auto& row : h) row.fill(0);
  for (auto& row : d) row.fill(0);
  LaneHistogram lanes;
  {
    // The residual bytes class by class, each class through the lanes.
    std::array<uint32_t, kClassSlots + 1> first{};
    for (const MatchInfo& m : matches) ++first[(m.length < kLongClass ? m.length : kLongClass) + 1];
    for (int k = 0; k < kClassSlots; ++k) first[k + 1] += first[k];
    std::vector<uint32_t> byClass(matches.size());
    std::array<uint32_t, kClassSlots> fill{};
    std::copy(first.begin(), first.begin() + kClassSlots, fill.begin());
    for (uint32_t i = 0; i < matches.size(); ++i) {
      const MatchInfo& m = matches[i];
      const int k = m.length < kLongClass ? m.length : kLongClass;
      present[k] = true;
      byClass[fill[k]++] = i;
      ++h[k][m.lengthCode];
      ++d[k][m.distanceCode];
      x[k] += m.extraBits;
    }
    for (int k = 0; k < kClassSlots; ++k) {
      if (first[k] == first[k + 1]) continue;
      lanes.Clear();
      for (uint32_t j = first[k]; j < first[k + 1]; ++j) {
        const MatchInfo& m = matches[byClass[j]];
        lanes.Add(residuals + m.source, m.length);
      }
      lanes.FoldInto(h[k].data());
    }
  }

  // Counts the block would have if every match of classes up to k (cumulated
  // into class k) were replaced.
  std::array<uint32_t, kCostedLiteralBins> t;
  std::array<uint32_t, kDistanceBins> u;
  auto replacedCounts = [&](int k) {
    for (size_t i = 0; i <= kEndOfBlock; ++i) t[i] = clit[i] + h[k][i];
    for (size_t i = kEndOfBlock + 1; i < kCostedLiteralBins; ++i) t[i] = clit[i] - h[k][i];
    for (size_t i = 0; i < kDistanceBins; ++i) u[i] = cdist[i] - d[k][i];
  };

  if (trace) {
    trace->classCost.fill(std::nan(""));
    trace->keptPerPass.clear();
  }
  double best = 4294967295.0;
  int bestClass = kLongClass;
  present[2] = true;
  int prev = 0;  // class 0 is never filled: all zeros
  for (int k = 2; k <= kLongClass; ++k) {
    if (!present[k]) continue;
    for (size_t i = 0; i < kCostedLiteralBins; ++i) h[k][i] += h[prev][i];
    for (size_t i = 0; i < kDistanceBins; ++i) d[k][i] += d[prev][i];
    x[k] += x[prev];
    replacedCounts(k);
    const double cost = EntropyBits(t.data(), kCostedLiteralBins) + EntropyBits(u.data(), kDistanceBins) -
                        static_cast<double>(x[k]);
    if (trace) trace->classCost[k] = cost;
    if (cost < best) {
      best = cost;
      bestClass = k;
    }
    prev = k;
  }

  if (trace) trace->bestClass = bestClass;
  std::array<double, kCostedLiteralBins> bitsL;
  std::array<double, kDistanceBins> bitsD;
  replacedCounts(bestClass);
  SymbolCosts(t.data(), bitsL);
  SymbolCosts(u.data(), bitsD);

  auto copyCost = [&](const MatchInfo& m) {
    return m.extraBits + bitsL[m.lengthCode] + bitsD[m.distanceCode];
  };
  // The byte counts of replaced and restored matches go through the lanes;
  // clit's byte entries are read only once they are folded in (before the
  // costs of the next pass and at the end).
  auto replace = [&](const MatchInfo& m) {
    block.copyFlag[m.at] = 0;
    lanes.Add(residuals + m.source, m.length);
    --clit[m.lengthCode];
    --cdist[m.distanceCode];
  };
  auto restore = [&](const MatchInfo& m) {
    block.copyFlag[m.at] = 1;
    lanes.Subtract(residuals + m.source, m.length);
    ++clit[m.lengthCode];
    ++cdist[m.distanceCode];
  };
  auto foldLanes = [&] {
    lanes.FoldInto(clit.data());
    lanes.Clear();
  };

  int64_t kept = 0;
  lanes.Clear();
  for (const MatchInfo& m : matches) {
    const double copy = copyCost(m);
    const double lit = LiteralCost(residuals + m.source, m.length, bitsL, copy);
    if (lit >= copy) {
      block.copyFlag[m.at] = 1;  // the matcher's flag; set again so a stale one cannot survive
      ++kept;
    } else {
      replace(m);
    }
  }
  foldLanes();
  if (trace) trace->keptPerPass.push_back(kept);

  if (bestClass > 2) {
    int64_t prevKept = kept;
    int pass = 0;
    for (;;) {
      SymbolCosts(clit.data(), bitsL);
      SymbolCosts(cdist.data(), bitsD);
      kept = 0;
      for (const MatchInfo& m : matches) {
        const double copy = copyCost(m);
        if (block.copyFlag[m.at] != 0) {
          if (LiteralCost(residuals + m.source, m.length, bitsL, copy) < copy) replace(m);
        } else if (FullLiteralCost(residuals + m.source, m.length, bitsL) > copy) {
          restore(m);
        }
        if (block.copyFlag[m.at] != 0) ++kept;
      }
      foldLanes();
      if (trace) trace->keptPerPass.push_back(kept);
      ++pass;
      if (pass > 1 && prevKept - kept < 10) break;
      prevKept = kept;
    }
  }

  std::copy(clit.begin(), clit.end(), literalCounts);
  std::copy(cdist.begin(), cdist.end(), distanceCounts);
}

namespace {

constexpr uint32_t kWindow = 100;
constexpr uint32_t kStretch = 16384;

// Number of entries the block has once replaced matches are spelled out as
// literals; checks the entries on the way so the fill below can trust them.
uint64_t LinearLength(const LzBlock& block) {
  const uint32_t count = block.symbolCount;
  if (count > block.symbols.size() || count > block.copyFlag.size())
    throw ERvkError(msg::kAnalysisInconsistentBlock);
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t symbol = block.symbols[i];
    if (symbol < 256) {
      ++length;
      continue;
    }
    if (i + 1 >= count || symbol < 256 + 3 || symbol > 256 + 258) throw ERvkError(msg::kAnalysisInconsistentBlock);
    if (block.copyFlag[i] != 0) {
      ++length;
    } else {
      if (i >= block.matchSource.size()) throw ERvkError(msg::kAnalysisInconsistentBlock);
      length += symbol - 256u;
    }
    ++i;  // the distance entry
  }
  return length;
}

// Fills seq/dseq (n entries) from the block's entries as they will be coded;
// returns the class of every entry (literal value, or length code for a copy).
std::vector<uint16_t> LinearSequence(const LzBlock& block, const uint8_t* residuals, uint32_t n, SplitPlan& plan) {
  plan.seq.resize(n);
  plan.dseq.assign(n, 0);
  std::vector<uint16_t> classes(n);
  uint32_t k = 0;
  for (uint32_t i = 0; i < block.symbolCount; ++i) {
    const uint16_t symbol = block.symbols[i];
    if (symbol < 256) {
      plan.seq[k] = symbol;
      classes[k++] = symbol;
      continue;
    }
    const uint32_t length = symbol - 256u;
    if (block.copyFlag[i] != 0) {
      plan.seq[k] = symbol;
      plan.dseq[k] = block.symbols[i + 1];
      classes[k++] = LengthOf(length).code;
    } else {
      const uint8_t* bytes = residuals + block.matchSource[i];
      for (uint32_t j = 0; j < length; ++j) {
        plan.seq[k] = bytes[j];
        classes[k++] = bytes[j];
      }
    }
    ++i;  // the distance entry
  }
  return classes;
}

// First index of the largest diff in [lo, hi] and that value.
std::pair<uint32_t, uint8_t> FirstMaximum(const std::vector<uint8_t>& diff, uint32_t lo, uint32_t hi) {
  uint32_t at = lo;
  uint8_t value = diff[lo];
  for (uint32_t i = lo + 1; i <= hi; ++i) {
    if (diff[i] > value) {
      value = diff[i];
      at = i;
    }
  }
  return {at, value};
}

// Cut points where the class statistics of the 100 entries before and after
// a position differ most, at most three per stretch; starts with 0, ends with n.
std::vector<uint32_t> ChangePoints(const std::vector<uint16_t>& classes, uint32_t n) {
  std::array<uint8_t, kLiteralBins> a{};
  std::array<uint8_t, kLiteralBins> b{};
  for (uint32_t i = 0; i < kWindow; ++i) ++a[classes[i]];
  for (uint32_t i = kWindow; i < 2 * kWindow; ++i) ++b[classes[i]];
  int d = 0;
  for (size_t j = 0; j < kLiteralBins; ++j) d += std::abs(int{a[j]} - int{b[j]});

  std::vector<uint8_t> diff(n, 0);
  std::vector<uint32_t> splits{0};
  const uint32_t stretches = (n + 16183) >> 14;
  for (uint32_t t = 0; t < stretches; ++t) {
    const uint32_t start = kStretch * t + kWindow;
    const uint32_t end = std::min(kStretch * t + 16483, n - 101);
    int maxD = 0;
    uint32_t at = 0;
    for (uint32_t i = start; i <= end; ++i) {
      const uint16_t out = classes[i - kWindow];
      d -= std::abs(int{a[out]} - int{b[out]});
      --a[out];
      d += std::abs(int{a[out]} - int{b[out]});
      const uint16_t in = classes[i + kWindow];
      d -= std::abs(int{a[in]} - int{b[in]});
      ++b[in];
      d += std::abs(int{a[in]} - int{b[in]});
      const uint16_t mid = classes[i];
      d -= std::abs(int{a[mid]} - int{b[mid]});
      --b[mid];
      ++a[mid];
      d += std::abs(int{a[mid]} - int{b[mid]});
      diff[i] = static_cast<uint8_t>(d);
      if (d > maxD) {
        maxD = d;
        at = i;
      }
    }
    if (maxD > 0) {
      const uint32_t lo = std::max(start, splits.back() + kWindow);
      if (at >= kWindow && lo <= at - kWindow) {
        const auto [j, value] = FirstMaximum(diff, lo, at - kWindow);
        if (value > 0) splits.push_back(j + 1);
      }
      splits.push_back(at + 1);
      if (at + kWindow <= end) {
        const auto [j, value] = FirstMaximum(diff, at + kWindow, end);
        if (value > 0) splits.push_back(j + 1);
      }
    }
  }
  splits.push_back(n);
  return splits;
}

}  // namespace

SplitPlan SplitBlock(const LzBlock& block, const uint8_t* residuals, ACEncoder& literal, SplitTrace* trace) {
  SplitPlan plan;
  uint32_t* counts = literal.Counts();
  uint64_t symbols = 0;
  for (size_t i = 0; i < kCostedLiteralBins; ++i) symbols += counts[i];
  // n excludes the end symbol; short blocks are not worth the analysis.
  if (symbols < 1001) return plan;
  // The counts must describe exactly this block's entries.
  if (LinearLength(block) != symbols - 1) throw ERvkError(msg::kAnalysisInconsistentBlock);
  const uint32_t n = static_cast<uint32_t>(symbols - 1);

  const std::vector<uint16_t> classes = LinearSequence(block, residuals, n, plan);
  std::vector<uint32_t> splits = ChangePoints(classes, n);
  if (trace) trace->changePoints = splits;

  // Pieces live in fixed slots linked in order, so a merge moves no histograms.
  const size_t slots = splits.size() - 1;
  constexpr size_t kNone = SIZE_MAX;
  std::vector<std::array<uint32_t, kLiteralBins>> p(slots);
  std::vector<std::array<uint32_t, kDistanceBins>> q(slots);
  std::vector<uint32_t> size(slots);
  std::vector<size_t> next(slots), prev(slots);
  for (size_t k = 0; k < slots; ++k) {
    p[k].fill(0);
    q[k].fill(0);
    size[k] = splits[k + 1] - splits[k];
    next[k] = k + 1 < slots ? k + 1 : kNone;
    prev[k] = k > 0 ? k - 1 : kNone;
    for (uint32_t i = splits[k]; i < splits[k + 1]; ++i) {
      ++p[k][classes[i]];
      if (plan.seq[i] >= 256) ++q[k][DistanceOf(plan.dseq[i]).code];
    }
  }
  // cost per piece; merged[k] joins piece k with the next live piece.
  std::vector<int32_t> cost(slots);
  std::vector<int32_t> merged(slots);
  auto mergedWithNext = [&](size_t k) {
    const size_t r = next[k];
    return MergedBlockCost(p[k].data(), p[r].data(), uint64_t{size[k]} + size[r] + 1);
  };
  for (size_t k = 0; k < slots; ++k) cost[k] = BlockCost(p[k].data(), uint64_t{size[k]} + 1);
  for (size_t k = 0; k + 1 < slots; ++k) merged[k] = mergedWithNext(k);

  size_t count = slots;
  while (count > 1) {
    size_t bestK = 0;
    int64_t bestGain = INT64_MIN;
    for (size_t k = 0; next[k] != kNone; k = next[k]) {
      const int64_t gain = int64_t{cost[k]} + cost[next[k]] - merged[k];
      if (gain > bestGain) {  // the first of equal gains stays
        bestGain = gain;
        bestK = k;
      }
    }
    if (bestGain < 0) break;
    const size_t k = bestK;
    const size_t r = next[k];
    for (size_t i = 0; i < kLiteralBins; ++i) p[k][i] += p[r][i];
    for (size_t i = 0; i < kDistanceBins; ++i) q[k][i] += q[r][i];
    size[k] += size[r];
    next[k] = next[r];
    if (next[r] != kNone) prev[next[r]] = k;
    --count;
    cost[k] = BlockCost(p[k].data(), uint64_t{size[k]} + 1);
    if (prev[k] != kNone) merged[prev[k]] = mergedWithNext(prev[k]);
    if (next[k] != kNone) merged[k] = mergedWithNext(k);
  }

  int64_t total = 0;
  for (size_t k = 0; k != kNone; k = next[k]) total += cost[k];
  if (trace) {
    trace->mergedPoints.clear();
    for (size_t k = 0; k != kNone; k = next[k]) trace->mergedPoints.push_back(splits[k]);
    trace->mergedPoints.push_back(n);
    trace->pieceTotal = total;
  }
  if (count > 2) {
    std::fill(counts, counts + kCostedLiteralBins, 0u);
    for (uint16_t c : classes) ++counts[c];
    const int32_t whole = BlockCost(counts, uint64_t{n} + 1);
    if (trace) trace->wholeCost = whole;
    if (total >= whole) {
      counts[kEndOfBlock] = 1;
      count = 1;
    }
  }

  if (count > 1) {
    plan.pieces.reserve(count);
    for (size_t k = 0; k != kNone; k = next[k]) {
      SplitPiece piece;
      piece.begin = splits[k];
      piece.end = next[k] != kNone ? splits[next[k]] : n;
      piece.literalCounts = p[k];
      piece.literalCounts[kEndOfBlock] = 1;
      piece.distanceCounts = q[k];
      plan.pieces.push_back(piece);
    }
  }
  return plan;
}

}  // namespace rvk
