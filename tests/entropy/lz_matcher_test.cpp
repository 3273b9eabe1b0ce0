/*
 * Tests the LZ matcher's parse of a sample stream, which yields literals, whole-pixel copies and
 * lattice neighbour runs. Most tests check single rules directly through FindMatch, MatchLength,
 * HashTriple and NeighbourRunLength after Restore has placed the matcher at a chosen position.
 * ParseAll drives FillBlock block by block, and its output is compared with ReferenceParser, a
 * slow restatement of the same rules over plain deques. Other tests check block boundaries, coder
 * counts, the Adler-32, restoring from marks and the rejection of segment tables that do not fit
 * the stream.
 */
#include "entropy/lz_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "entropy/deflate_tables.h"
#include "entropy/lz_stream_test_support.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::BuildLatticeStreams;
using test::LatticeStreams;
using test::NeighbourByte;

// Chain-step limits, one per level; the last is in effect unlimited, so the whole chain is
// searched.
constexpr uint32_t kLevelLimits[4] = {1, 64, 128, 0xFFFFFFFFu};

// A plain byte stream: one segment, no lattice, residuals equal to samples.
struct ByteStreams {
  std::vector<uint8_t> samples, residuals;
  SegmentTable segments;
  BitmapImage image;
  SampleStreams view;

  explicit ByteStreams(const std::vector<uint8_t>& bytes) : samples(bytes), residuals(bytes) {
    // The zero slack after the real bytes lets match comparisons read past the stream end; the
    // parse then cuts such matches back to the stream length.
    samples.resize(bytes.size() + kSampleSlack, 0);
    segments.segmentCount = 1;
    // The second end is the spare entry that follows the last real segment end.
    segments.segmentEnds = {static_cast<uint32_t>(bytes.size()), 0};
    segments.segmentWidths = {1};
    segments.segmentSteps = {1};
    segments.segmentKinds = {kCentreLattice};
    image.SetSize(0, 24, 1, 1);
    view = {samples.data(), residuals.data(), static_cast<uint32_t>(bytes.size()), &segments, &image};
  }
};

// One parsed block: its entries and the counts it left in the coders.
struct ParsedBlock {
  std::vector<uint16_t> symbols;
  std::vector<uint32_t> literalCounts, distanceCounts;
  uint32_t endPosition = 0, segment = 0;
  bool finished = false;
  bool operator==(const ParsedBlock&) const = default;
};

// Each block gets fresh coders, so the counts are that block's alone; position and segment are
// read after FillBlock to show where the next block starts.
ParsedBlock ParseOne(LzMatcher& m, LzBlock& block, bool analysis, uint32_t capacity) {
  ACEncoder literal, distance;
  ParsedBlock b;
  b.finished = m.FillBlock(block, literal, distance, analysis, capacity);
  b.symbols.assign(block.symbols.begin(), block.symbols.begin() + block.symbolCount);
  // 288 literal/length symbols and 30 distance symbols, the Deflate alphabet sizes.
  b.literalCounts.assign(literal.Counts(), literal.Counts() + 288);
  b.distanceCounts.assign(distance.Counts(), distance.Counts() + 30);
  b.endPosition = m.Position();
  b.segment = m.Segment();
  return b;
}

// Reuses one LzBlock for every block and stops on the first block whose FillBlock returns true.
std::vector<ParsedBlock> ParseAll(const SampleStreams& s, uint32_t limit, uint32_t capacity = kBlockCapacity,
                                  bool analysis = false) {
  LzMatcher m(s, limit);
  LzBlock block;
  std::vector<ParsedBlock> blocks;
  for (bool done = false; !done;) {
    blocks.push_back(ParseOne(m, block, analysis, capacity));
    done = blocks.back().finished;
  }
  return blocks;
}

// Joins the blocks' entries so a parse can be compared with ReferenceParser, which does not split
// its output into blocks.
std::vector<uint16_t> AllSymbols(const std::vector<ParsedBlock>& blocks) {
  std::vector<uint16_t> out;
  for (const auto& b : blocks) out.insert(out.end(), b.symbols.begin(), b.symbols.end());
  return out;
}

// The parse written out plainly from the rules: chains as lists of positions,
// newest first, byte-by-byte comparisons, neighbours located through the
// test's own lattice map. No shortcuts, so it checks the matcher's ones.
class ReferenceParser {
 public:
  ReferenceParser(const SampleStreams& s, const std::vector<test::StreamPixel>* pixels, uint32_t limit)
      : s_(s), pixels_(pixels), limit_(limit), chains_(kHashSize) {}

  // Emits a match as two entries, 256 + length and then the distance value, and a literal as its
  // residual byte; every covered position is inserted into the chains.
  std::vector<uint16_t> Parse(uint32_t capacity) {
    std::vector<uint16_t> out;
    const auto& ends = s_.segments->segmentEnds;
    for (;;) {
      uint32_t n = 0;
      // A block closes once it holds capacity - 2 entries or the segment ends; with capacity 10
      // and only literals it holds 8, since n = 8 gives 10 < 10, which is false.
      while (n + 2 < capacity && p_ < ends[seg_]) {
        auto [len, dv] = FindMatch();
        if (len > 0) {
          out.push_back(static_cast<uint16_t>(len + 256));
          out.push_back(static_cast<uint16_t>(dv));
          n += 2;
          for (uint32_t i = 0; i < len; ++i) Insert();
        } else {
          out.push_back(s_.residuals[p_]);
          ++n;
          Insert();
        }
      }
      // At the end of a segment rather than of the stream, seg_ advances past every segment whose
      // end is at or before p_, which skips empty segments.
      if (p_ == s_.length) return out;
      while (ends[seg_] <= p_) ++seg_;
    }
  }

 private:
  // Fifteen bits: the low five bits of each of the three bytes starting at p.
  uint32_t Hash(int64_t p) const {
    const uint8_t* v = s_.samples;
    return (v[p] & 31u) | ((v[p + 1] & 31u) << 5) | ((v[p + 2] & 31u) << 10);
  }
  // Once p_ reaches the window size, the position a full window back must be the oldest entry of
  // its chain and is dropped, so chains only ever hold positions inside the window.
  void Insert() {
    if (p_ >= kMatchWindow) {
      auto& old = chains_[Hash(p_ - kMatchWindow)];
      EXPECT_EQ(old.back(), p_ - kMatchWindow);
      old.pop_back();
    }
    chains_[Hash(p_)].push_front(p_);
    ++p_;
  }
  // Zero when p is 0, q is negative or the first bytes differ; otherwise at most 258. The count
  // may run into the zero slack, and FindMatch trims the result to the stream end.
  uint32_t Length(int64_t p, int64_t q) const {
    if (p <= 0 || q < 0 || s_.samples[p] != s_.samples[q]) return 0;
    uint32_t n = 0;
    while (n < 258 && s_.samples[p + n] == s_.samples[q + n]) ++n;
    return n;
  }
  // NeighbourByte returns -1 for a neighbour outside the image, which never equals a byte, so the
  // run stops there; it also stops at the current segment's end.
  uint32_t Run(uint32_t code) const {
    if (p_ < 1) return 0;
    uint32_t e = 0;
    while (e < 258 && p_ + e < s_.segments->segmentEnds[seg_] &&
           NeighbourByte(*s_.image, *s_.segments, (*pixels_)[p_ + e], code) == s_.samples[p_ + e])
      ++e;
    return e;
  }
  // Walks the chain newest first and counts steps against limit_. A candidate is kept only at a
  // distance that is a multiple of 3 and only when it is longer than the best so far, unless the
  // farther-match rule rejects it. A copy shorter than 3 bytes means no match, and neighbour runs
  // are then not tried.
  std::pair<uint32_t, uint32_t> FindMatch() const {
    const int64_t P = p_;
    const std::deque<uint32_t>* chain = &chains_[Hash(P)];
    if (chain->empty()) return {0, 0};
    uint32_t len = 0, k = 3, steps = 0;
    int64_t best = 0, shift = 0;
    size_t index = 0, remaining = chain->size();
    while (remaining > 0 && steps < limit_) {
      ++steps;
      // After a switch the chain holds positions of the triple shift bytes further on, so
      // subtracting shift gives the candidate's start.
      const int64_t cand = int64_t{(*chain)[index]} - shift;
      // Chains run newest first, so once one candidate lies beyond the window every later one does
      // too.
      if (P - cand > kMatchWindow) break;
      const uint32_t l = Length(P, cand);
      --remaining;
      const int64_t dist = P - cand;
      if (dist % 3 != 0 || l <= len) {
        ++index;
        continue;
      }
      const int64_t gain = l - len, bestDist = P - best;
      // With a best 6 back, a match one byte longer is rejected beyond 6 * 64 = 384. With a best 3
      // back, a match two longer is rejected beyond 4 * 4096 = 16384, since the best distance
      // counts as at least 4.
      if (len >= 3 && gain <= 2 && dist > 256 && ((gain == 1 && bestDist <= 256) || (gain == 2 && bestDist <= 4)) &&
          std::max<int64_t>(bestDist, 4) * (int64_t{1} << (6 * gain)) < dist) {
        ++index;
        continue;
      }
      len = l;
      best = cand;
      if (len == 258) break;
      bool switched = false;
      if (remaining > 0) {
        // Any longer match must also match the triple at P + k - 3 for each k up to len + 1, so a
        // shorter chain for one of those triples can be searched instead. k only grows, and a
        // switch happens only when the new chain is shorter than the entries still left.
        while (k <= len) {
          ++k;
          const auto& other = chains_[Hash(P + k - 3)];
          if (other.size() < remaining) {
            remaining = other.size();
            chain = &other;
            index = 0;
            shift = k - 3;
            switched = true;
            break;
          }
        }
      }
      if (!switched) ++index;
    }
    // The comparison can run into the slack, so the length is cut at the stream end: 258 at
    // position 4 of a 12-byte stream becomes 8.
    if (P + len > s_.length) len = static_cast<uint32_t>(s_.length - P);
    if (len < 3) return {0, 0};
    // Distance 3 gives 5, the smallest copy value; values 1 to 4 are left for neighbour codes.
    uint32_t dv = static_cast<uint32_t>((P - best) / 3 + 4);
    if (seg_ >= 1 && pixels_ != nullptr) {
      for (uint32_t code = 1; code <= 4; ++code) {
        const uint32_t run = Run(code);
        // Code 1 replaces a copy of equal length. Codes 2 to 4 replace only a longer run or an
        // equal copy (dv above 4), so among equal runs the lowest code stays.
        if (code == 1 ? run >= len : (run > len || (run == len && dv > 4))) {
          len = run;
          dv = code;
        }
      }
    }
    return {len, dv};
  }

  const SampleStreams& s_;
  const std::vector<test::StreamPixel>* pixels_;
  uint32_t limit_;
  // One deque per hash value, newest position at the front.
  std::vector<std::deque<uint32_t>> chains_;
  uint32_t p_ = 0;
  uint32_t seg_ = 0;
};

// Bytes with structure: repeated pieces at assorted distances, mutated copies,
// long runs and noise, so that every search rule gets exercised.
std::vector<uint8_t> StructuredBytes(uint32_t n, uint32_t seed) {
  // The first 40 bytes are always noise, so later copies have something to reach back to.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const uint32_t kind = rng() % 5;
    const uint32_t len = 3 + rng() % 60;
    if (kind == 0 || v.size() < 40) {
      for (uint32_t i = 0; i < len; ++i) v.push_back(static_cast<uint8_t>(rng() & 63));
    } else if (kind == 1) {
      v.insert(v.end(), len, static_cast<uint8_t>(rng()));
    } else {
      // Copies reach 1 to 40,000 bytes back; when back is below len the copy overlaps bytes just
      // written, producing runs with a period.
      const uint32_t back = 1 + rng() % std::min<uint32_t>(static_cast<uint32_t>(v.size()), 40000);
      const size_t from = v.size() - back;
      for (uint32_t i = 0; i < len; ++i) {
        uint8_t b = v[from + i];
        // Kind 4 flips the low bit of about one byte in 16, which breaks copies part way.
        if (kind == 4 && rng() % 16 == 0) b ^= 1;
        v.push_back(b);
      }
    }
  }
  v.resize(n);
  return v;
}

TEST(LzMatcherTest, HashTripleUsesLowFiveBitsOfEachByte) {
  ByteStreams s({0xE1, 0x42, 0xFF, 0x00});
  LzMatcher m(s.view, 1);
  // 0xFF & 31 is 31, and for position 1 the bytes are 0x42, 0xFF, 0x00, giving 2, 31 and 0.
  EXPECT_EQ(m.HashTriple(0), (0xE1u & 31) | ((0x42u & 31) << 5) | (31u << 10));
  EXPECT_EQ(m.HashTriple(1), 2u | (31u << 5));
}

struct SmallParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t limit;
  std::vector<uint16_t> expected;
};

std::vector<uint8_t> Repeat(std::vector<uint8_t> unit, uint32_t times) {
  std::vector<uint8_t> v;
  for (uint32_t i = 0; i < times; ++i) v.insert(v.end(), unit.begin(), unit.end());
  return v;
}

// Whole parses of tiny streams, entry by entry.
TEST(LzMatcherTest, SmallParses) {
  std::vector<uint8_t> tail5(5, 0), tail11(11, 0);
  std::vector<uint8_t> cut6 = {5}, cut12 = {5};
  cut6.insert(cut6.end(), tail5.begin(), tail5.end());
  cut12.insert(cut12.end(), tail11.begin(), tail11.end());
  const std::vector<uint8_t> flat(30, 7);
  const std::vector<uint8_t> period5 = Repeat({1, 2, 3, 4, 5}, 8);  // 40 bytes
  // Flat: 30 - 3 = 27 bytes copied from 3 back, value 3 / 3 + 4 = 5. Period 5: from position 15 to
  // 40 is 25 bytes, value 15 / 3 + 4 = 9.
  const SmallParseCase cases[] = {
      // Position 0 never matches; one byte back and two back are no whole pixels.
      {"flat level 1", flat, 64, {7, 7, 7, 256 + 27, 5}},
      // Level 0 looks only at the newest candidate, always one byte back here.
      {"flat level 0", flat, 1, std::vector<uint16_t>(30, 7)},
      // Distances 5 and 10 are not multiples of 3; 15 is.
      {"period 5", period5, 128, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 256 + 25, 9}},
      // The 258-byte match into the spare zeros is cut at the stream's end.
      {"cut to the end", cut12, 64, {5, 0, 0, 0, 256 + 8, 5}},
      // Cut below 3 bytes: literals.
      {"cut below three", cut6, 64, {5, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStreams s(c.bytes);
    EXPECT_EQ(AllSymbols(ParseAll(s.view, c.limit)), c.expected);
  }
}

TEST(LzMatcherTest, FirstPositionNeverMatchesAndEmptyChainGivesNoMatch) {
  ByteStreams s(std::vector<uint8_t>(100, 9));
  LzMatcher m(s.view, 0xFFFFFFFFu);
  EXPECT_EQ(m.FindMatch().length, 0u);  // empty chains
  m.InsertPosition(0, m.HashTriple(0));
  EXPECT_EQ(m.MatchLength(0, 0), 0u);  // p must be above 0
  EXPECT_EQ(m.MatchLength(3, -3), 0u);
  // Positions 3 to 99 match positions 0 to 96; position 100 is the first slack zero.
  EXPECT_EQ(m.MatchLength(3, 0), 97u);   // up to the first spare zero
  // Fifty bytes from 50 reach 100, where the slack zero differs from position 97.
  EXPECT_EQ(m.MatchLength(50, 47), 50u);
}

// The farther-match rule: a slightly longer match much farther back loses
// against the nearby one; two bytes longer loses only against a very close one.
struct RejectionCase {
  const char* name;
  std::vector<uint8_t> pattern;  // what stands at P
  uint32_t nearDist, nearLen;    // nearLen 0: no near copy placed (periodic pattern gives one)
  uint32_t farDist, farLen;
  uint32_t expectLen, expectDist;
};

TEST(LzMatcherTest, RejectsSlightlyLongerMuchFartherMatches) {
  std::vector<uint8_t> distinct;
  for (uint8_t b = 10; b < 40; ++b) distinct.push_back(b);
  // Period 3 for 6 bytes: the copy 3 bytes back matches 6 bytes.
  std::vector<uint8_t> periodic = {10, 11, 12, 10, 11, 12};
  for (uint8_t b = 40; b < 60; ++b) periodic.push_back(b);
  // Columns: pattern, near distance and length, far distance and length, then expected length and
  // distance. The periodic pattern with three copied bytes at P - 3 gives a 6-byte match at
  // distance 3.
  const RejectionCase cases[] = {
      {"one longer beyond 64 x near", distinct, 6, 5, 390, 6, 5, 6},
      {"one longer within 64 x near", distinct, 6, 5, 381, 6, 6, 381},
      {"one longer at exactly 64 x near", distinct, 6, 5, 384, 6, 6, 384},
      {"one longer, near beyond 256", distinct, 258, 5, 16401, 6, 6, 16401},
      {"two longer, near beyond 4", distinct, 6, 5, 390, 7, 7, 390},
      {"one longer, near 3, beyond 256", periodic, 0, 0, 258, 7, 6, 3},
      {"one longer, near 3, within 256", periodic, 0, 0, 255, 7, 7, 255},
      {"two longer, near 3, beyond 4096 x 4", periodic, 0, 0, 16386, 8, 6, 3},
      {"two longer, near 3, within 4096 x 4", periodic, 0, 0, 16383, 8, 8, 16383},
      {"three longer always wins", periodic, 0, 0, 16386, 9, 9, 16386},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t P = 20000;
    std::mt19937 rng(7);
    std::vector<uint8_t> v(P + 100);
    // Background bytes lie in 128 to 255 and pattern bytes below 60, so only the placed copies can
    // match.
    for (auto& b : v) b = static_cast<uint8_t>(128 + rng() % 128);  // never equal to a pattern byte
    std::copy(c.pattern.begin(), c.pattern.end(), v.begin() + P);
    std::copy(c.pattern.begin(), c.pattern.begin() + c.farLen, v.begin() + (P - c.farDist));
    if (c.nearLen > 0) std::copy(c.pattern.begin(), c.pattern.begin() + c.nearLen, v.begin() + (P - c.nearDist));
    if (c.nearLen == 0) std::copy(c.pattern.begin(), c.pattern.begin() + 3, v.begin() + (P - 3));
    ByteStreams s(v);
    LzMatcher m(s.view, 0xFFFFFFFFu);
    // Restore places the matcher at P in segment 0, with chains covering the positions before it.
    m.Restore({P, 0, 1});
    const LzMatch match = m.FindMatch();
    EXPECT_EQ(match.length, c.expectLen);
    // The expected distance is given in bytes and converted here to the value the matcher reports.
    EXPECT_EQ(match.distanceValue, c.expectDist / 3 + 4);
  }
}

// Every search rule against the plain reference, at every level, on byte
// streams with assorted repeats and on lattice streams with neighbour runs.
TEST(LzMatcherTest, ParsesLikeThePlainReference) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    ByteStreams s(StructuredBytes(90000, seed));
    for (uint32_t limit : kLevelLimits) {
      SCOPED_TRACE("bytes seed " + std::to_string(seed) + " limit " + std::to_string(limit));
      ReferenceParser ref(s.view, nullptr, limit);
      // Capacity 5000 also checks that both parsers close blocks at the same entries.
      EXPECT_EQ(AllSymbols(ParseAll(s.view, limit, 5000)), ref.Parse(5000));
    }
  }
  const char* patterns[] = {"flat", "stripes", "gradient", "grey"};
  for (const char* pattern : patterns) {
    BitmapImage image;
    test::MakeImage24(image, 70, 45, pattern);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    for (uint32_t limit : kLevelLimits) {
      SCOPED_TRACE(std::string(pattern) + " limit " + std::to_string(limit));
      ReferenceParser ref(s.view, &s.pixels, limit);
      EXPECT_EQ(AllSymbols(ParseAll(s.view, limit, 777)), ref.Parse(777));
    }
  }
}

// Neighbour runs: only in lattice segments, never past their segment, and
// every byte equal to its neighbour; both kinds of tie get exercised.
TEST(LzMatcherTest, NeighbourRunsStayInTheirLatticeSegment) {
  const char* patterns[] = {"flat", "stripes", "gradient"};
  uint64_t runsByCode[5] = {0, 0, 0, 0, 0};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    BitmapImage image;
    test::MakeImage24(image, 64, 50, pattern);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    uint32_t p = 0;
    for (const auto& block : ParseAll(s.view, 128)) {
      for (size_t i = 0; i < block.symbols.size(); ++i) {
        const uint32_t sym = block.symbols[i];
        if (sym < 256) {
          ++p;
          continue;
        }
        // A match entry is followed by its distance value; p advances by the length for both
        // copies and runs.
        const uint32_t len = sym - 256, dv = block.symbols[++i];
        if (dv <= 4) {
          ++runsByCode[dv];
          const uint32_t segment = s.pixels[p].segment;
          ASSERT_GE(segment, 1u);
          ASSERT_LE(p + len, s.segments.segmentEnds[segment]);
          for (uint32_t k = 0; k < len; ++k)
            ASSERT_EQ(NeighbourByte(image, s.segments, s.pixels[p + k], dv), s.samples[p + k]) << p + k;
        }
        p += len;
      }
    }
    EXPECT_EQ(p, s.view.length);
  }
  EXPECT_GT(runsByCode[1], 0u);
  // Requires both a code-1 run and a run of another code, so both tie rules were reached.
  EXPECT_GT(runsByCode[2] + runsByCode[3] + runsByCode[4], 0u);
}

// Runs are tried only where a copy exists, and then compete with it: code 1
// wins ties, codes 2-4 win ties only against a copy, the lowest code among
// equal runs stays.
TEST(LzMatcherTest, NeighbourRunsAgainstCopies) {
  struct Case {
    const char* name;
    std::vector<uint32_t> codes;  // neighbours the two pixels are made equal to
    uint32_t copyLength;          // 0: no copy
    uint32_t expectLength, expectValue;
  };
  // 300 bytes is 100 whole pixels back, value 104.
  const uint32_t copyDistance = 300, copyValue = copyDistance / 3 + 4;
  const Case cases[] = {
      {"run without copy", {1}, 0, 0, 0},
      {"code 1 ties a copy", {1}, 6, 6, 1},
      {"code 2 ties a copy", {2}, 6, 6, 2},
      {"longer copy stays", {2}, 7, 7, copyValue},
      {"shorter copy loses", {4}, 5, 6, 4},
      {"code 1 and 2 equal", {1, 2}, 6, 6, 1},
      {"code 2 and 3 equal", {2, 3}, 6, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    test::MakeImage24(image, 300, 300, "noise", 5);
    // Column lattice of step 2 (rows 1, 3, ..., columns 0, 2, ...): pixels
    // (2, 101) and (4, 101); their neighbours are set equal where asked.
    const int32_t offsets[5][2] = {{0, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, 0}};
    // Both pixels get the same neighbour values, so each requested code yields a 6-byte run across
    // the pair.
    for (uint32_t x : {2u, 4u}) {
      const uint32_t first = c.codes[0];
      uint8_t* target = image.Row(101) + 3 * x;
      const uint8_t* n0 = image.Row(101 + offsets[first][0]) + 3 * (x + offsets[first][1]);
      for (uint32_t code : c.codes) {
        uint8_t* n = image.Row(101 + offsets[code][0]) + 3 * (x + offsets[code][1]);
        std::copy(n0, n0 + 3, n);
      }
      std::copy(n0, n0 + 3, target);
    }
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    uint32_t P = 0;
    while (!(s.pixels[P].x == 2 && s.pixels[P].y == 101)) ++P;
    ASSERT_EQ(s.segments.segmentKinds[s.pixels[P].segment], kColumnLattice);
    if (c.copyLength > 0) {
      std::copy(s.samples.begin() + P, s.samples.begin() + P + c.copyLength, s.samples.begin() + (P - copyDistance));
      // The byte after the copy is inverted so the copy has exactly copyLength bytes.
      s.samples[P - copyDistance + c.copyLength] = static_cast<uint8_t>(s.samples[P + c.copyLength] ^ 0xFF);
    }
    LzMatcher m(s.view, 0xFFFFFFFFu);
    m.Restore({P, s.pixels[P].segment, 1});
    for (uint32_t code = 1; code <= 4; ++code) {
      const bool made = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
      const uint32_t run = m.NeighbourRunLength(P, offsets[code][0], offsets[code][1]);
      if (made) {
        ASSERT_EQ(run, 6u) << code;
      } else {
        // On a noise image the neighbours that were not set should match fewer than 3 bytes.
        ASSERT_LT(run, 3u) << code;
      }
    }
    const LzMatch match = m.FindMatch();
    EXPECT_EQ(match.length, c.expectLength);
    EXPECT_EQ(match.distanceValue, c.expectValue);
  }
}

// The block ends at capacity - 2 entries (plus matches with the analysis)
// in the middle of a segment, and the next block carries on there.
TEST(LzMatcherTest, CapacityEndsBlocksMidSegment) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool analysis;
    uint32_t capacity;
    std::vector<uint32_t> sizes;  // entries per block
  };
  std::vector<uint8_t> noise(20);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> ones(600, 1);
  // The noise bytes are i * 37 for distinct i below 20, all different because 37 is odd, so only
  // literals appear: blocks of 8, 8 and 4 at capacity 10.
  const Case cases[] = {
      {"literals", noise, false, 10, {8, 8, 4}},
      // 1 1 1 (258, 5) (258, 5) | (81, 5)
      {"matches without analysis", ones, false, 8, {7, 2}},
      // 1 1 1 (258, 5) | (258, 5) (81, 5): each match also counts once
      {"matches with analysis", ones, true, 8, {5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStreams s(c.bytes);
    auto blocks = ParseAll(s.view, 64, c.capacity, c.analysis);
    std::vector<uint32_t> sizes;
    for (const auto& b : blocks) {
      sizes.push_back(static_cast<uint32_t>(b.symbols.size()));
      EXPECT_EQ(b.segment, 0u);
      // Each block counts one end-of-block symbol.
      EXPECT_EQ(b.literalCounts[256], 1u);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  // The analysis tables: where each match's entry is and what it covers.
  ByteStreams s(ones);
  LzMatcher m(s.view, 64);
  LzBlock block;
  // The first block, literals plus one match, is parsed and discarded; the checks below look at
  // the second.
  ParseOne(m, block, true, 8);
  ParseOne(m, block, true, 8);
  ASSERT_EQ(block.matchCount, 2u);
  // Positions are entry indices within the block; each match takes two entries.
  EXPECT_EQ(block.matchAt[0], 0u);
  EXPECT_EQ(block.matchAt[1], 2u);
  // These equal the stream positions where the two matches begin: 3 + 258 = 261, then 261 + 258 =
  // 519.
  EXPECT_EQ(block.matchSource[0], 261u);
  EXPECT_EQ(block.matchSource[2], 519u);
  EXPECT_EQ(block.copyFlag[0], 1u);
  EXPECT_EQ(block.copyFlag[2], 1u);
}

// Symbol counts, segment stepping and the Adler-32 over whole lattice streams.
TEST(LzMatcherTest, BlocksCountTheirSymbolsAndCoverTheStream) {
  BitmapImage image;
  test::MakeImage24(image, 90, 70, "stripes");
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  LzMatcher m(s.view, 128);
  LzBlock block;
  uint32_t previousSegment = 0;
  for (bool done = false; !done;) {
    const uint32_t startSegment = m.Segment();
    EXPECT_GE(startSegment, previousSegment);
    previousSegment = startSegment;
    ACEncoder literal, distance;
    done = m.FillBlock(block, literal, distance, false, 500);
    std::vector<uint32_t> lit(288), dist(30);
    for (uint32_t i = 0; i < block.symbolCount; ++i) {
      const uint32_t sym = block.symbols[i];
      if (sym < 256) {
        ++lit[sym];
      } else {
        // Counts are recomputed from the entries, using the length code for lengths and the
        // distance code for values.
        ++lit[LengthCode(sym - 256)];
        ++dist[DistanceCode(block.symbols[++i])];
      }
    }
    ++lit[256];
    EXPECT_TRUE(std::equal(lit.begin(), lit.end(), literal.Counts()));
    EXPECT_TRUE(std::equal(dist.begin(), dist.end(), distance.Counts()));
    if (!done) {
      // Only the last block finishes a segment with the stream; every other block ends strictly
      // inside its segment.
      EXPECT_LT(m.Position(), s.segments.segmentEnds[m.Segment()]);
    }
  }
  EXPECT_EQ(m.Position(), s.view.length);
  uint32_t adler = 1;
  for (uint32_t i = 0; i < s.view.length; ++i) adler = AdlerUpdate(adler, s.samples[i]);
  // The matcher's running checksum must equal one computed byte by byte from 1.
  EXPECT_EQ(m.Adler(), adler);
}

// Restoring a mark rebuilds the chains: parsing again from it, at positions
// inside and beyond the first window, gives the same blocks.
TEST(LzMatcherTest, RestoreRepeatsTheParseFromAMark) {
  ByteStreams s(StructuredBytes(120000, 11));
  for (uint32_t limit : {1u, 128u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(limit);
    LzMatcher m(s.view, limit);
    LzBlock block;
    std::vector<LzMatcher::Mark> marks;
    std::vector<ParsedBlock> blocks;
    for (bool done = false; !done;) {
      // Each mark is taken before its block, so restoring it must reproduce that block and the
      // ones after it.
      marks.push_back(m.Save());
      blocks.push_back(ParseOne(m, block, true, 4000));
      done = blocks.back().finished;
    }
    ASSERT_GT(blocks.size(), 8u);
    // Restores from the start, from early on, from the middle and near the end, each time
    // reparsing up to three blocks.
    for (size_t i : {size_t{0}, size_t{2}, blocks.size() / 2, blocks.size() - 2}) {
      m.Restore(marks[i]);
      for (size_t j = i; j < std::min(blocks.size(), i + 3); ++j) EXPECT_EQ(ParseOne(m, block, true, 4000), blocks[j]);
    }
    m.Restore(marks[1]);
    EXPECT_EQ(m.Adler(), marks[1].adler);
  }
}

// Lattices beyond 65,535 rows or samples per row: the neighbour is found
// from full-width coordinates.
TEST(LzMatcherTest, NeighbourRunsInVeryLongLattices) {
  struct Case {
    const char* name;
    uint32_t width, height, latticeRow, latticeColumn;
  };
  const Case cases[] = {
      {"tall", 31, 140000, 66000, 0},
      {"wide", 140000, 31, 0, 66000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    test::MakeImage24(image, c.width, c.height, "noise");
    // Segment 1 is the row lattice of step 2: rows 0, 2, ..., columns 1, 3, ...
    const uint32_t latticeWidth = LatticeRowWidth(c.width, 1, 2);
    const uint32_t latticeRows = (c.height + 1) / 2;
    const uint32_t begin = 300;
    // Segment 0 holds 300 filler bytes; segment 1 is the whole row lattice at three bytes per
    // pixel.
    const uint32_t T = begin + latticeRows * latticeWidth * 3;
    std::vector<uint8_t> samples(T + kSampleSlack, 0), residuals(T, 0);
    SegmentTable t;
    t.segmentCount = 2;
    t.segmentEnds = {begin, T, T};
    // The widths table is 16 bits, so the wide case's lattice width does not fit in it.
    t.segmentWidths = {1, static_cast<uint16_t>(latticeWidth)};
    t.segmentSteps = {1, 2};
    t.segmentKinds = {kCentreLattice, kRowLattice};
    const uint32_t P = begin + (c.latticeRow * latticeWidth + c.latticeColumn) * 3;
    // Two pixels equal to their left neighbours, then a byte that differs.
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t y = 2 * c.latticeRow, x = 1 + 2 * (c.latticeColumn + k);
      const uint8_t* left = image.Row(y) + 3 * (x - 1);
      // Stream channel 0 is the image's third byte, as in NeighbourByte's 3 * x + 2 - channel.
      for (uint32_t ch = 0; ch < 3; ++ch) samples[P + 3 * k + ch] = left[2 - ch];
    }
    const uint32_t y = 2 * c.latticeRow, x = 1 + 2 * (c.latticeColumn + 2);
    // The third pixel's first stream byte differs from its left neighbour, so the run stops at
    // exactly 6.
    samples[P + 6] = static_cast<uint8_t>(image.Row(y)[3 * (x - 1) + 2] ^ 0x80);
    SampleStreams view{samples.data(), residuals.data(), T, &t, &image};
    LzMatcher m(view, 1);
    m.Restore({P, 1, 1});
    // Offsets (0, -1) are the left neighbour, code 1.
    EXPECT_EQ(m.NeighbourRunLength(P, 0, -1), 6u);
  }
}

TEST(LzMatcherTest, RejectsSegmentTablesThatDoNotDescribeTheStream) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ends;
    uint16_t count;
  };
  const Case cases[] = {
      {"no segments", {}, 0},
      {"last end short of the stream", {10, 20}, 2},
      {"ends going back", {30, 20, 40}, 3},
      {"fewer ends than segments", {40}, 2},
  };
  BitmapImage image;
  image.SetSize(0, 24, 4, 4);
  std::vector<uint8_t> samples(40 + kSampleSlack), residuals(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t;
    t.segmentCount = c.count;
    t.segmentEnds = c.ends;
    t.segmentWidths.assign(c.count, 1);
    t.segmentSteps.assign(c.count, 2);
    t.segmentKinds.assign(c.count, 1);
    SampleStreams view{samples.data(), residuals.data(), 40, &t, &image};
    try {
      LzMatcher m(view, 1);
      ADD_FAILURE() << "accepted";
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kInvalidSegmentTable);
    }
  }
  // A mark outside the stream or its table is refused as well.
  ByteStreams s(std::vector<uint8_t>(40, 1));
  LzMatcher m(s.view, 1);
  // Position 41 lies past the 40-byte stream; segment 1 lies outside a one-segment table.
  for (const LzMatcher::Mark& mark : {LzMatcher::Mark{41, 0, 1}, LzMatcher::Mark{10, 1, 1}}) {
    try {
      m.Restore(mark);
      ADD_FAILURE() << "accepted";
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kInvalidSegmentTable);
    }
  }
}

}  // namespace
}  // namespace rvk
