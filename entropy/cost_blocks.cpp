/*
 * Splits the residual stream into blocks by estimated coded size. CountStretch tallies the
 * literal/length symbols, distance codes and extra bits of a stretch from its parsed matches.
 * BlockEstimator turns those counts into bits by building both coders' models, measuring the exact
 * header with a counting sink, and adding model descriptions and coded-stream bytes. ChooseBlocks
 * cuts the stream into small stretches, halving with HalvesOf any stretch whose estimate passes
 * the byte limit. It then greedily merges neighbouring stretches while a merge saves bits and
 * stays within that limit.
 */
#include "entropy/cost_blocks.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>

#include "entropy/deflate_tables.h"
#include "entropy/stream_sink.h"
#include "entropy/stream_writer.h"

namespace rvk {

namespace {

constexpr uint32_t kEndOfBlock = 256;

// Counts the bits a writer would put on the stream, alignment included.
class CountingSink final : public StreamSink {
 public:
  void WriteBits(uint32_t, uint32_t count) override { bits_ += count; }
  void AppendStreamBytes(const uint8_t*, uint32_t count) override {
    if (count == 0) return;
    // The stream bytes start on a byte boundary, so the count is rounded up first: 13 bits become
    // 16, then 8 per byte are added.
    bits_ = (bits_ + 7) / 8 * 8 + uint64_t{8} * count;
  }
  void WriteChecksum(uint32_t) override { bits_ = (bits_ + 7) / 8 * 8 + 32; }
  uint64_t Bits() const { return bits_; }

 private:
  uint64_t bits_ = 0;
};

// Bits of the symbols coded with the model the coder built from their counts.
double CodedBits(const uint32_t* counts, ACEncoder& coder, size_t n) {
  const uint32_t* frequency = coder.Counts();  // scaled by BuildModel
  double bits = 0;
  for (size_t s = 0; s < n; ++s) {
    // Each occurrence costs log2(32768 / f) bits, where f is the model's scaled frequency; f =
    // 8192 gives 2 bits. Absent symbols are skipped, so their frequency is never read.
    if (counts[s] > 0) bits += counts[s] * std::log2(32768.0 / frequency[s]);
  }
  return bits;
}

}  // namespace

std::pair<StreamBlock, StreamBlock> HalvesOf(const StreamBlock& b, const std::vector<ParsedMatch>& matches) {
  const uint32_t middle = b.begin + (b.end - b.begin) / 2;
  uint32_t m = b.firstMatch;
  while (m < b.endMatch && matches[m].position + matches[m].length <= middle) ++m;
  uint32_t cut = middle, split = m;
  // If the middle falls inside a match, the cut moves to its start, or past its end when it starts
  // at the block's start. For example, block [0,100) with a match at 40 of length 20 is cut at 40.
  // A match covering [0,100) gives cut 100 and an empty second half.
  if (m < b.endMatch && matches[m].position < middle) {  // the middle lies inside match m
    if (matches[m].position > b.begin) {
      cut = matches[m].position;
    } else {
      cut = matches[m].position + matches[m].length;
      split = m + 1;
    }
  }
  return {{b.begin, cut, b.firstMatch, split}, {cut, b.end, split, b.endMatch}};
}

void BlockCounts::Add(const BlockCounts& other) {
  for (size_t i = 0; i < literal.size(); ++i) literal[i] += other.literal[i];
  for (size_t i = 0; i < distance.size(); ++i) distance[i] += other.distance[i];
  extraBits += other.extraBits;
}

BlockCounts CountStretch(const uint8_t* residuals, const std::vector<ParsedMatch>& matches, const StreamBlock& b) {
  BlockCounts counts;
  uint32_t p = b.begin;
  // The loop runs one past the last match so that the literals after it, up to b.end, are counted
  // before the break.
  for (uint32_t m = b.firstMatch; m <= b.endMatch; ++m) {
    const uint32_t literalEnd = m < b.endMatch ? matches[m].position : b.end;
    for (; p < literalEnd; ++p) ++counts.literal[residuals[p]];
    if (m == b.endMatch) break;
    const ParsedMatch& match = matches[m];
    const uint32_t lc = LengthCode(match.length), dc = DistanceCode(match.distanceValue);
    ++counts.literal[lc];
    ++counts.distance[dc];
    counts.extraBits += kLengthExtra[lc - kFirstLengthSymbol] + kDistanceExtra[dc];
    // The positions a match covers are skipped and add no literals.
    p += match.length;
  }
  return counts;
}

BlockEstimate BlockEstimator::Estimate(const BlockCounts& counts) {
  literal_.ResetBlock();
  distance_.ResetBlock();
  std::copy(counts.literal.begin(), counts.literal.end(), literal_.Counts());
  // Every block codes one end symbol, so it is counted here and not in BlockCounts.
  literal_.Counts()[kEndOfBlock] += 1;
  std::copy(counts.distance.begin(), counts.distance.end(), distance_.Counts());
  uint32_t literalCounts[288];
  // The raw counts are saved before BuildModel, because Counts() holds the scaled frequencies
  // afterwards.
  std::copy(literal_.Counts(), literal_.Counts() + 288, literalCounts);
  literal_.BuildModel();
  distance_.BuildModel();

  CountingSink header;
  // The header is only measured: the sink counts bits and stores nothing.
  WriteBlockHeader(header, codeLengths_, literal_.FreqLengths(), distance_.FreqLengths(), false);
  BlockEstimate e;
  // A coded stream starts with a zero byte and its flush adds about four more.
  e.literalBytes = std::ceil(CodedBits(literalCounts, literal_, 288) / 8) + 5;
  double bits = static_cast<double>(header.Bits()) + 4 /* alignment */ +
                8.0 * (literal_.DescriptionSize() + 2 + e.literalBytes);
  // A block without a distance model pays nothing for a distance stream.
  if (distance_.HasModel()) {
    e.distanceBytes = std::ceil(CodedBits(counts.distance.data(), distance_, 30) / 8) + 5;
    bits += 8.0 * (distance_.DescriptionSize() + 2 + e.distanceBytes);
  }
  e.bits = bits + static_cast<double>(counts.extraBits);
  return e;
}

std::vector<StreamBlock> ChooseBlocks(const uint8_t* residuals, uint32_t length,
                                      const std::vector<ParsedMatch>& matches, const SegmentTable& segments,
                                      const BlockChoiceSettings& settings) {
  // The finest stretches: a cut at every segment start and every unitBytes,
  // moved to the end of a match that covers it.
  struct Node {
    StreamBlock range;
    BlockCounts counts;
    BlockEstimate estimate;
    int32_t previous, next;
    uint32_t version = 0;
    bool alive = true;
  };
  std::vector<Node> nodes;
  const uint32_t unit = std::max<uint32_t>(settings.unitBytes, 1);
  uint32_t pos = 0, seg = 0;
  size_t m = 0;
  BlockEstimator estimator;
  // A stretch that alone would pass the limit is halved first.
  std::function<void(const StreamBlock&)> addUnit = [&](const StreamBlock& range) {
    Node node;
    node.range = range;
    node.counts = CountStretch(residuals, matches, range);
    node.estimate = estimator.Estimate(node.counts);
    const bool over = node.estimate.literalBytes > settings.codedByteLimit ||
                      node.estimate.distanceBytes > settings.codedByteLimit;
    if (over) {
      const auto [first, second] = HalvesOf(range, matches);
      if (first.end > first.begin && second.end > second.begin) {
        addUnit(first);
        addUnit(second);
        return;
      }
    }
    // The links assume nodes are appended in stream order; the first node's previous is -1, and
    // the last node's next is set to -1 below.
    node.previous = static_cast<int32_t>(nodes.size()) - 1;
    node.next = static_cast<int32_t>(nodes.size()) + 1;
    nodes.push_back(std::move(node));
  };
  while (pos < length) {
    // The target is one unit ahead, but never past the end of the current segment.
    uint32_t target = pos + std::min(unit, length - pos);
    while (seg < segments.segmentCount && segments.segmentEnds[seg] <= pos) ++seg;
    if (seg < segments.segmentCount) target = std::min(target, segments.segmentEnds[seg]);
    const uint32_t first = static_cast<uint32_t>(m);
    uint32_t cut = target;
    // The cut is pushed to the end of any match starting before the target, so no match crosses
    // it. With unit 8192, a match at 8190 of length 10 moves the cut to 8200.
    for (; m < matches.size() && matches[m].position < target; ++m)
      cut = std::max(cut, matches[m].position + matches[m].length);
    addUnit({pos, cut, first, static_cast<uint32_t>(m)});
    pos = cut;
  }
  if (nodes.empty()) return {};
  nodes.back().next = -1;

  // Greedy merging: always the neighbouring pair that saves the most.
  struct Candidate {
    double gain;
    int32_t left, right;
    uint32_t leftVersion, rightVersion;
    // priority_queue pops the largest entry, so on equal gains the smaller left index wins.
    bool operator<(const Candidate& o) const {
      // Equal gains: the earlier pair first, so the result does not depend on the heap.
      return gain < o.gain || (gain == o.gain && left > o.left);
    }
  };
  std::priority_queue<Candidate> queue;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    const int32_t right = nodes[left].next;
    if (right < 0) return;
    BlockCounts merged = nodes[left].counts;
    merged.Add(nodes[right].counts);
    const BlockEstimate e = estimator.Estimate(merged);
    // A merge whose estimate passes the limit is never queued.
    if (e.literalBytes > settings.codedByteLimit || e.distanceBytes > settings.codedByteLimit) return;
    const double gain = nodes[left].estimate.bits + nodes[right].estimate.bits - e.bits;
    if (gain > 0) queue.push({gain, left, right, nodes[left].version, nodes[right].version});
  };
  for (int32_t i = 0; i < static_cast<int32_t>(nodes.size()); ++i) consider(i);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Node& a = nodes[c.left];
    Node& b = nodes[c.right];
    // Every merge bumps the left node's version, so an entry built from older counts or links is
    // dropped.
    if (!a.alive || !b.alive || a.version != c.leftVersion || b.version != c.rightVersion || a.next != c.right)
      continue;
    a.counts.Add(b.counts);
    a.estimate = estimator.Estimate(a.counts);
    a.range.end = b.range.end;
    a.range.endMatch = b.range.endMatch;
    ++a.version;
    b.alive = false;
    a.next = b.next;
    if (b.next >= 0) nodes[b.next].previous = c.left;
    // The merged node now has new neighbours, so both of its pairs are weighed again.
    consider(a.previous);
    consider(c.left);
  }

  std::vector<StreamBlock> blocks;
  // Merging always keeps the left node, so node 0 stays alive and starts the list.
  for (int32_t i = 0; i >= 0; i = nodes[i].next) blocks.push_back(nodes[i].range);
  return blocks;
}

}  // namespace rvk
