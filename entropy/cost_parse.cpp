#include "entropy/cost_parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "entropy/deflate_tables.h"
#include "entropy/lz_matcher.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "model/lattice.h"

namespace rvk {

namespace {

// Positions per shortest path: matches never cross a stretch's end, which
// costs next to nothing and bounds the path's arrays.
constexpr uint32_t kStretch = uint32_t{1} << 18;
constexpr uint32_t kHashBits = 16;
constexpr uint32_t kNoPosition = UINT32_MAX;
constexpr uint32_t kMaxCopies = 31;  // copy candidates a position keeps

// The longest length of each length symbol, and per length the first of
// them at or above it.
struct LastOfCode {
  uint16_t top[kLengthCodeCount + 1] = {};
  uint8_t firstAtLeast[kMaxMatchLength + 2] = {};
  constexpr LastOfCode() {
    for (uint32_t c = 0; c + 1 < kLengthCodeCount; ++c) top[c] = static_cast<uint16_t>(kLengthBase[c + 1] - 1u);
    top[kLengthCodeCount - 1] = kMaxMatchLength;
    top[kLengthCodeCount] = kMaxMatchLength + 1;  // sentinel
    uint32_t c = 0;
    for (uint32_t len = 0; len <= kMaxMatchLength + 1; ++len) {
      while (top[c] < len) ++c;
      firstAtLeast[len] = static_cast<uint8_t>(c);
    }
  }
};
constexpr LastOfCode kLastOfCode;

static_assert(std::endian::native == std::endian::little);

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Neighbour offsets (row, column) in half steps, by code 1..4, as the matcher has them.
struct Offset {
  int32_t row, column;
};
constexpr Offset kDiagonal[4] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
constexpr Offset kCross[4] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};

// Copies reach back whole pixels: a candidate must lie a multiple of 3 bytes
// back, so each of the three byte phases keeps chains of its own and every
// candidate walked is usable.
class CopyFinder {
 public:
  struct Candidate {
    uint32_t length;
    uint32_t distanceValue;
  };

  explicit CopyFinder(const uint8_t* samples)
      : v_(samples), head_(size_t{3} << kHashBits, kNoPosition), previous_(kMatchWindow, kNoPosition) {}

  void Insert(uint32_t p) {
    uint32_t& head = head_[Slot(p)];
    // The heads are looked up in no order a cache could follow.
    __builtin_prefetch(&head_[Slot(p + 8)]);
    previous_[p % kMatchWindow] = head;
    head = p;
  }

  // Nearest first; each candidate kept is longer than the ones before it, so
  // out[k] is the nearest copy of up to out[k].length bytes. Returns the count.
  // The walk ends once a copy reaches `enough` bytes.
  uint32_t Find(uint32_t p, uint32_t maxLength, uint32_t limit, uint32_t enough, Candidate* out) const {
    if (maxLength < kMinMatchLength) return 0;
    uint32_t count = 0, best = kMinMatchLength - 1;
    uint32_t cand = head_[Slot(p)];
    const uint8_t* a = v_ + p;
    for (uint32_t steps = 0; cand != kNoPosition && steps < limit; ++steps) {
      const uint32_t distance = p - cand;
      if (distance > kMatchWindow) break;
      const uint8_t* b = v_ + cand;
      // Only a candidate that agrees on the byte past the best so far can beat it.
      if (b[best] == a[best]) {
        uint32_t n = 0;
        while (n < maxLength) {
          const uint64_t diff = Load64(a + n) ^ Load64(b + n);
          if (diff != 0) {
            n += static_cast<uint32_t>(std::countr_zero(diff)) / 8;
            break;
          }
          n += 8;
        }
        n = std::min(n, maxLength);
        if (n > best) {
          best = n;
          out[count++] = {n, distance / 3 + 4};
          if (n >= enough || n == maxLength) break;
        }
      }
      const uint32_t next = previous_[cand % kMatchWindow];
      if (next == kNoPosition || next >= cand) break;  // the slot was reused by a newer position
      cand = next;
    }
    return count;
  }

 private:
  size_t Slot(uint32_t p) const {
    const uint32_t x = uint32_t{v_[p]} | uint32_t{v_[p + 1]} << 8 | uint32_t{v_[p + 2]} << 16;
    return size_t{p % 3} << kHashBits | ((x * 2654435761u) >> (32 - kHashBits));
  }

  const uint8_t* v_;
  std::vector<uint32_t> head_;      // by phase and hash: the newest position
  std::vector<uint32_t> previous_;  // by position mod W: the next older position of its chain
};

// Where the samples of a lattice segment lie in the image.
struct SegmentPlace {
  uint32_t begin, end;
  uint32_t width, firstRow, firstColumn, step;
  const Offset* offsets;  // null: no neighbour runs (segment 0)
};

SegmentPlace PlaceOf(const SampleStreams& streams, uint32_t s) {
  const SegmentTable& t = *streams.segments;
  SegmentPlace place{s == 0 ? 0 : t.segmentEnds[s - 1], t.segmentEnds[s], 0, 0, 0, 0, nullptr};
  const uint8_t kind = t.segmentKinds[s];
  if (s == 0 || t.segmentSteps[s] < 2 || kind < kCentreLattice || kind > kRowLattice) return place;
  const LatticeWalk walk = WalkOf(static_cast<LatticeKind>(kind), t.segmentSteps[s]);
  place.step = walk.step;
  place.firstRow = walk.firstRow;
  place.firstColumn = walk.firstColumn;
  place.width = LatticeRowWidth(streams.image->Width(), walk.firstColumn, walk.step);
  place.offsets = kind == kCentreLattice ? kDiagonal : kCross;
  return place;
}

// For positions [begin, end): bit c - 1 set where the byte equals neighbour c.
void NeighbourMasks(const SampleStreams& streams, uint32_t begin, uint32_t end, uint8_t* masks,
                    uint32_t* segmentStarts, uint32_t& segmentStartCount) {
  const SegmentTable& t = *streams.segments;
  const BitmapImage& image = *streams.image;
  const int64_t width = image.Width(), height = image.Height();
  std::memset(masks, 0, end - begin);
  segmentStartCount = 0;
  uint32_t s = 0;
  while (s + 1 < t.segmentCount && t.segmentEnds[s] <= begin) ++s;
  for (; s < t.segmentCount; ++s) {
    const SegmentPlace g = PlaceOf(streams, s);
    if (g.begin >= end) break;
    if (g.begin > begin) segmentStarts[segmentStartCount++] = g.begin - begin;
    if (g.offsets == nullptr || g.width == 0) continue;
    const uint32_t from = std::max(begin, g.begin), to = std::min(end, g.end);
    if (from >= to) continue;
    const int32_t hh = static_cast<int32_t>(g.step / 2);
    const uint32_t offset = from - g.begin;
    uint32_t sample = offset / 3, channel = offset % 3;
    uint64_t column = sample % g.width;
    int64_t y = int64_t{g.firstRow} + static_cast<int64_t>(sample / g.width) * g.step;
    int64_t x = int64_t{g.firstColumn} + static_cast<int64_t>(column) * g.step;
    for (uint32_t p = from; p < to;) {
      // One pixel: which neighbours equal it, channel by channel.
      const uint8_t* pixel = image.Row(static_cast<uint32_t>(y)) + 3 * x;
      uint8_t perChannel[3] = {0, 0, 0};  // stream channel order: image bytes 2, 1, 0
      for (uint32_t code = 0; code < 4; ++code) {
        const int64_t ny = y + g.offsets[code].row * hh, nx = x + g.offsets[code].column * hh;
        if (ny < 0 || ny >= height || nx < 0 || nx >= width) continue;
        const uint8_t* n = image.Row(static_cast<uint32_t>(ny)) + 3 * nx;
        for (uint32_t c = 0; c < 3; ++c) perChannel[c] |= static_cast<uint8_t>((n[2 - c] == pixel[2 - c]) << code);
      }
      for (; channel < 3 && p < to; ++channel, ++p) masks[p - begin] = perChannel[channel];
      channel = 0;
      if (++column == g.width) {
        column = 0;
        x = g.firstColumn;
        y += g.step;
      } else {
        x += g.step;
      }
    }
  }
}

// Run lengths from the masks, backwards: a run stops at a segment start and at `end`.
void RunsFromMasks(const uint8_t* masks, uint32_t n, const uint32_t* segmentStarts, uint32_t segmentStartCount,
                   std::array<uint16_t, 4>* runs) {
  uint32_t nextStart = segmentStartCount;  // segment starts are ascending
  uint16_t after[4] = {0, 0, 0, 0};
  for (uint32_t i = n; i-- > 0;) {
    // (Empty segments repeat a start.)
    while (nextStart > 0 && segmentStarts[nextStart - 1] >= i + 1) {
      std::fill(after, after + 4, uint16_t{0});
      --nextStart;
    }
    for (uint32_t c = 0; c < 4; ++c) {
      const uint16_t r = (masks[i] >> c & 1u) ? static_cast<uint16_t>(std::min<uint32_t>(after[c] + 1u, kMaxMatchLength)) : 0;
      runs[i][c] = r;
      after[c] = r;
    }
  }
}

const SampleStreams& CheckWhole(const SampleStreams& streams) {
  const SegmentTable* t = streams.segments;
  bool ok = streams.samples != nullptr && streams.residuals != nullptr && streams.image != nullptr &&
            t != nullptr && t->segmentCount >= 1 && t->segmentEnds.size() >= t->segmentCount &&
            t->segmentKinds.size() >= t->segmentCount && t->segmentSteps.size() >= t->segmentCount &&
            t->segmentEnds[t->segmentCount - 1] == streams.length;
  if (!ok) throw ERvkError(msg::kInvalidSegmentTable);
  return streams;
}

}  // namespace

SymbolPrices SymbolPrices::FromCounts(const uint32_t* literalCounts, const uint32_t* distanceCounts) {
  // The range coder's frequencies: counts scaled to 32768 and truncated, at least 1.
  auto quantised = [](const uint32_t* counts, size_t n, float* bits) {
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += counts[i];
    const double scale = total == 0 ? 0.0 : 32768.0 / static_cast<double>(total);
    // Absent: about the bits a count of one would cost, plus its place in the header.
    // Pricing them high would keep a parse that lacks them from ever trying them.
    const float absent = static_cast<float>(std::min(18.0, 0.5 * std::log2(static_cast<double>(total) + 2.0) + 3.0));
    for (size_t i = 0; i < n; ++i) {
      if (counts[i] == 0) {
        bits[i] = absent;
        continue;
      }
      const double f = std::max(1.0, std::floor(static_cast<double>(counts[i]) * scale));
      bits[i] = static_cast<float>(std::log2(32768.0 / f));
    }
  };
  SymbolPrices prices;
  float literal[288];
  quantised(literalCounts, 288, literal);
  std::copy(literal, literal + 256, prices.literal_);
  prices.length_[0] = prices.length_[1] = prices.length_[2] = 0;
  for (uint32_t length = kMinMatchLength; length <= kMaxMatchLength; ++length) {
    const uint32_t code = LengthCode(length);
    prices.length_[length] = literal[code] + kLengthExtra[code - kFirstLengthSymbol];
  }
  float distance[30];
  quantised(distanceCounts, 30, distance);
  for (uint32_t code = 0; code < 30; ++code) prices.distance_[code] = distance[code] + kDistanceExtra[code];
  return prices;
}

SymbolPrices SymbolPrices::Beyond(const SymbolPrices& before, const SymbolPrices& now, float factor, float floor) {
  SymbolPrices out;
  auto f = [&](float b, float n) { return std::max(floor, n + (factor - 1) * (n - b)); };
  for (size_t i = 0; i < 256; ++i) out.literal_[i] = f(before.literal_[i], now.literal_[i]);
  for (size_t i = 0; i < 259; ++i) out.length_[i] = f(before.length_[i], now.length_[i]);
  for (size_t i = 0; i < 30; ++i) out.distance_[i] = f(before.distance_[i], now.distance_[i]);
  return out;
}

namespace {
template <class Combine>
PriceMap Merge(const PriceMap& a, const PriceMap& b, Combine combine) {
  PriceMap out;
  size_t i = 0, j = 0;
  while (i < a.begin.size() && j < b.begin.size()) {
    out.begin.push_back(std::max(a.begin[i], b.begin[j]));
    out.prices.push_back(combine(a.prices[i], b.prices[j]));
    const uint32_t nextA = i + 1 < a.begin.size() ? a.begin[i + 1] : UINT32_MAX;
    const uint32_t nextB = j + 1 < b.begin.size() ? b.begin[j + 1] : UINT32_MAX;
    if (nextA == UINT32_MAX && nextB == UINT32_MAX) break;
    if (nextA <= nextB) ++i;
    if (nextB <= nextA) ++j;
  }
  return out;
}
}  // namespace

PriceMap PricesBeyond(const PriceMap& before, const PriceMap& now, float factor, float floor) {
  return Merge(before, now, [&](const SymbolPrices& b, const SymbolPrices& n) { return SymbolPrices::Beyond(b, n, factor, floor); });
}

std::vector<uint16_t> NeighbourRunLengths(const SampleStreams& streams, uint32_t code, uint32_t begin,
                                          uint32_t end) {
  CheckWhole(streams);
  end = std::min(end, streams.length);
  if (begin >= end || code < 1 || code > 4) return std::vector<uint16_t>(end > begin ? end - begin : 0, 0);
  const uint32_t n = end - begin;
  std::vector<uint8_t> masks(n);
  std::vector<uint32_t> starts(streams.segments->segmentCount + 1);
  uint32_t startCount = 0;
  NeighbourMasks(streams, begin, end, masks.data(), starts.data(), startCount);
  std::vector<std::array<uint16_t, 4>> runs(n);
  RunsFromMasks(masks.data(), n, starts.data(), startCount, runs.data());
  std::vector<uint16_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = runs[i][code - 1];
  return out;
}

CostParser::CostParser(const SampleStreams& streams, const CostParseSettings& settings)
    : streams_(CheckWhole(streams)), settings_(settings) {
  // A walk finds at most one copy per candidate it examines (256 kept).
  settings_.chainLimit = std::clamp<uint32_t>(settings_.chainLimit, 1, 255);
  settings_.niceLength = std::clamp<uint32_t>(settings_.niceLength, kMinMatchLength, kMaxMatchLength);
  settings_.everyLength = std::clamp<uint32_t>(settings_.everyLength, kMinMatchLength, kMaxMatchLength);
}

void CostParser::Search() {
  const SampleStreams& streams = streams_;
  const uint32_t length = streams.length;
  CopyFinder finder(streams.samples);
  candidateCounts_.assign(length, 0);
  candidates_.clear();
  std::vector<Candidate> stretch;
  std::vector<uint8_t> masks(kStretch);
  std::vector<std::array<uint16_t, 4>> runs(kStretch);
  std::vector<uint32_t> segmentStarts(streams.segments->segmentCount + 1);
  for (uint32_t begin = 0; begin < length; begin += kStretch) {
    const uint32_t end = std::min(length, begin + kStretch);
    const uint32_t n = end - begin;
    uint32_t startCount = 0;
    NeighbourMasks(streams, begin, end, masks.data(), segmentStarts.data(), startCount);
    RunsFromMasks(masks.data(), n, segmentStarts.data(), startCount, runs.data());
    uint32_t coveredUntil = 0;
    CopyFinder::Candidate found[256];
    uint32_t inherited = 0;  // copies of the position before
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t p = begin + i;
      // Copies need three bytes of their own to hash.
      const bool hashable = p + kMinMatchLength <= length;
      if (i < coveredUntil) {
        if (hashable) finder.Insert(p);
        inherited = 0;
        continue;
      }
      const uint32_t maxLength = std::min(kMaxMatchLength, end - p);
      uint32_t runCount = 0, longestRun = 0;
      Candidate runCandidates[4];
      for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t r = std::min<uint32_t>(runs[i][c], maxLength);
        if (r < kMinMatchLength) continue;
        runCandidates[runCount++] = {static_cast<uint16_t>(r), static_cast<uint16_t>(c + 1)};
        longestRun = std::max(longestRun, r);
      }
      // Where a run alone is long enough to be taken whole, no copy is looked
      // for; after a long copy the position before's copies go on, one byte
      // shorter, instead of a new walk.
      const bool look = hashable && p > 0 && longestRun < settings_.niceLength;
      uint32_t k = 0;
      if (look && inherited > 0 && found[inherited - 1].length > settings_.inheritLength) {
        for (uint32_t j = 0; j < inherited; ++j) {
          const uint32_t len = std::min(found[j].length - 1, maxLength);
          if (len < kMinMatchLength || (k > 0 && len <= found[k - 1].length)) continue;
          found[k++] = {len, found[j].distanceValue};
        }
      } else if (look) {
        k = finder.Find(p, maxLength, settings_.chainLimit, settings_.niceLength, found);
      }
      inherited = k;
      if (hashable) finder.Insert(p);
      // At most 31 copies fit the count: the longest ones are kept.
      const uint32_t skip = k > kMaxCopies ? k - kMaxCopies : 0;
      uint32_t copies = 0;
      for (uint32_t j = skip; j < k; ++j, ++copies)
        stretch.push_back({static_cast<uint16_t>(found[j].length), static_cast<uint16_t>(found[j].distanceValue)});
      stretch.insert(stretch.end(), runCandidates, runCandidates + runCount);
      const uint32_t longest = std::max(longestRun, k > 0 ? found[k - 1].length : 0);
      candidateCounts_[p] = static_cast<uint8_t>(copies | runCount << 5);
      // A match this long is taken whole: the positions it covers start nothing.
      if (longest >= settings_.niceLength) coveredUntil = i + longest;
    }
    // Kept a stretch at a time, each in a buffer of its own size.
    candidates_.emplace_back(stretch.begin(), stretch.end());
    stretch.clear();
  }
  searched_ = true;
}

void CostParser::SamplesChanged(uint32_t end) {
  if (!searched_) return;
  const uint8_t* v = streams_.samples;
  // A copy reads the changed samples when it starts before `end`, or its source does.
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(streams_.length, uint64_t{end} + kMatchWindow));
  size_t next = 0;
  for (uint32_t p = 0; p < last; ++p) {
    if (p % kStretch == 0) next = 0;
    const uint32_t countByte = candidateCounts_[p];
    const uint32_t copies = countByte & 31u;
    for (uint32_t j = 0; j < copies; ++j) {
      Candidate& c = candidates_[p / kStretch][next + j];
      const uint32_t distance = 3 * (uint32_t{c.distanceValue} - 4);
      uint32_t n = 0;
      while (n < c.length && v[p + n] == v[p - distance + n]) ++n;
      c.length = static_cast<uint16_t>(n < kMinMatchLength ? 0 : n);
    }
    next += copies + (countByte >> 5);
  }
}

std::vector<ParsedMatch> CostParser::Parse(const PriceMap& prices) {
  if (prices.begin.empty() || prices.begin.size() != prices.prices.size() || prices.begin[0] != 0)
    throw ERvkError(msg::kInvalidSegmentTable);
  if (!searched_) Search();
  const uint8_t* z = streams_.residuals;
  const uint32_t length = streams_.length;
  const uint32_t nice = settings_.niceLength;

  std::vector<ParsedMatch> matches;
  std::vector<double> cost(kStretch + 1);
  std::vector<uint16_t> edgeLength(kStretch + 1), edgeValue(kStretch + 1);
  std::vector<ParsedMatch> reversed;
  size_t region = 0;

  for (uint32_t begin = 0; begin < length; begin += kStretch) {
    const uint32_t end = std::min(length, begin + kStretch);
    const uint32_t n = end - begin;
    const Candidate* nextCandidate = candidates_[begin / kStretch].data();
    std::fill(cost.begin(), cost.begin() + n + 1, std::numeric_limits<double>::infinity());
    cost[0] = 0;
    uint32_t coveredUntil = 0;  // positions before it were passed over by a long match
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t p = begin + i;
      const uint32_t countByte = candidateCounts_[p];
      const uint32_t copies = countByte & 31u, all = copies + (countByte >> 5);
      const Candidate* candidate = nextCandidate;
      nextCandidate += all;
      if (i < coveredUntil) continue;
      while (region + 1 < prices.begin.size() && prices.begin[region + 1] <= p) ++region;
      const SymbolPrices& price = prices.prices[region];
      const double here = cost[i];
      {
        const double c = here + price.Literal(z[p]);
        if (c < cost[i + 1]) {
          cost[i + 1] = c;
          edgeLength[i + 1] = 1;
        }
      }
      if (all == 0) continue;
      // The distance part of each candidate; a candidate reaching a length
      // serves every shorter one too, so per length the cheapest of those
      // reaching it counts. Sorted longest first (runs before copies on equal
      // lengths, so that on equal prices a run stays, the lower code first).
      struct Option {
        uint32_t length;
        float price;
        uint16_t value;
      };
      Option options[kMaxCopies + 4];
      uint32_t optionCount = 0;
      auto add = [&](const Candidate& c, float price) {
        if (c.length < kMinMatchLength) return;  // a copy the samples no longer allow
        uint32_t at = optionCount++;
        while (at > 0 && options[at - 1].length < c.length) {
          options[at] = options[at - 1];
          --at;
        }
        options[at] = {c.length, price, c.distanceValue};
      };
      for (uint32_t j = copies; j < all; ++j) add(candidate[j], price.DistanceCode(candidate[j].distanceValue - 1u));
      for (uint32_t j = 0; j < copies; ++j)
        add(candidate[j], price.DistanceCode(rvk::DistanceCode(candidate[j].distanceValue)));
      if (optionCount == 0) continue;
      const uint32_t longest = options[0].length;

      auto relax = [&](uint32_t len, float distancePrice, uint16_t value) {
        const double c = here + price.Length(len) + distancePrice;
        if (c < cost[i + len]) {
          cost[i + len] = c;
          edgeLength[i + len] = static_cast<uint16_t>(len);
          edgeValue[i + len] = value;
        }
      };
      if (longest >= nice) {
        // Long matches are taken whole; the positions they cover start nothing.
        float d = options[0].price;
        uint16_t value = options[0].value;
        for (uint32_t j = 1; j < optionCount && options[j].length == longest; ++j) {
          if (options[j].price < d) {
            d = options[j].price;
            value = options[j].value;
          }
        }
        relax(longest, d, value);
        coveredUntil = i + longest;
        continue;
      }
      // Pieces of lengths with one cheapest candidate, longest first. Up to 18
      // every length is weighed; beyond, lengths share their symbol with their
      // neighbours, so only the longest of each symbol and each piece's longest.
      float d = std::numeric_limits<float>::infinity();
      uint16_t value = 0;
      for (uint32_t j = 0; j < optionCount;) {
        const uint32_t hi = options[j].length;
        for (; j < optionCount && options[j].length == hi; ++j) {
          if (options[j].price < d) {
            d = options[j].price;
            value = options[j].value;
          }
        }
        // Lengths [lo, hi] until the next candidate could be cheaper.
        uint32_t lo = j < optionCount ? options[j].length + 1 : kMinMatchLength;
        while (j < optionCount && options[j].price >= d) {  // never cheaper: its lengths join this piece
          ++j;
          lo = j < optionCount ? options[j].length + 1 : kMinMatchLength;
        }
        relax(hi, d, value);
        const uint32_t everyTo = std::min(hi - 1, settings_.everyLength);
        for (uint32_t len = lo; len <= everyTo; ++len) relax(len, d, value);
        for (uint32_t c = kLastOfCode.firstAtLeast[std::max(lo, everyTo + 1)]; kLastOfCode.top[c] < hi; ++c)
          relax(kLastOfCode.top[c], d, value);
      }
    }
    // The cheapest path, from its end back.
    reversed.clear();
    for (uint32_t i = n; i > 0;) {
      const uint32_t len = edgeLength[i];
      i -= len;
      if (len > 1) reversed.push_back({begin + i, static_cast<uint16_t>(len), edgeValue[i + len]});
    }
    matches.insert(matches.end(), reversed.rbegin(), reversed.rend());
  }
  return matches;
}

std::vector<ParsedMatch> CostParse(const SampleStreams& streams, const PriceMap& prices,
                                   const CostParseSettings& settings) {
  return CostParser(streams, settings).Parse(prices);
}

}  // namespace rvk
