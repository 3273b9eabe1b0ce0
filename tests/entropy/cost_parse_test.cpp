// The extra-effort parse: neighbour runs measured at every position, every
// match it takes valid for the decoder, prices as the range coder quantises,
// and the same parse from the kept candidates as from a fresh search.
#include "entropy/cost_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "entropy/deflate_tables.h"
#include "entropy/lz_matcher.h"
#include "entropy/lz_stream_test_support.h"
#include "entropy/range_encoder.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::BuildLatticeStreams;
using test::LatticeStreams;

struct ImageCase {
  const char* pattern;
  uint32_t width, height;
};

// Lattice depths 0 to 3, flat areas (runs everywhere), stripes (copies), noise (neither).
constexpr ImageCase kImages[] = {
    {"flat", 40, 33}, {"stripes", 130, 90}, {"gradient", 97, 61}, {"noise", 50, 40},
    {"grey", 64, 64}, {"stripes", 1, 90},   {"flat", 90, 1},      {"gradient", 31, 31},
};

std::string Name(const ImageCase& c) {
  return std::string(c.pattern) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Every symbol equally likely: a literal and a match symbol cost alike.
PriceMap FlatPrices() {
  uint32_t literalCounts[288], distanceCounts[30];
  for (uint32_t& c : literalCounts) c = 1;
  for (uint32_t& c : distanceCounts) c = 1;
  PriceMap map;
  map.begin = {0};
  map.prices = {SymbolPrices::FromCounts(literalCounts, distanceCounts)};
  return map;
}

// Prices from counts that make literals dear (few of them) and matches cheap.
PriceMap MatchFriendlyPrices() {
  uint32_t literalCounts[288] = {}, distanceCounts[30] = {};
  for (uint32_t s = 0; s < 256; ++s) literalCounts[s] = 1;
  for (uint32_t s = 257; s < 286; ++s) literalCounts[s] = 4000;
  for (uint32_t s = 0; s < 30; ++s) distanceCounts[s] = 1000;
  PriceMap map;
  map.begin = {0};
  map.prices = {SymbolPrices::FromCounts(literalCounts, distanceCounts)};
  return map;
}

// Checks a parse against the streams: in order, inside the stream, copies
// repeat earlier samples whole pixels back within the window, runs repeat
// their neighbour inside one lattice segment.
void ExpectValidParse(const std::vector<ParsedMatch>& matches, const LatticeStreams& s, const BitmapImage& image) {
  uint32_t end = 0;
  for (const ParsedMatch& m : matches) {
    ASSERT_GE(m.position, end);
    ASSERT_GE(m.length, kMinMatchLength);
    ASSERT_LE(m.length, kMaxMatchLength);
    ASSERT_LE(m.position + m.length, s.view.length);
    end = m.position + m.length;
    if (m.distanceValue >= 5) {
      const uint32_t distance = 3 * (m.distanceValue - 4u);
      ASSERT_LE(distance, kMatchWindow);
      ASSERT_LE(distance, m.position);
      for (uint32_t i = 0; i < m.length; ++i)
        ASSERT_EQ(s.samples[m.position + i], s.samples[m.position - distance + i]) << "copy at " << m.position;
    } else {
      const uint32_t segment = s.pixels[m.position].segment;
      ASSERT_GE(segment, 1u) << "run in the coarse grid at " << m.position;
      for (uint32_t i = 0; i < m.length; ++i) {
        const test::StreamPixel& px = s.pixels[m.position + i];
        ASSERT_EQ(px.segment, segment) << "run leaves its segment at " << m.position;
        ASSERT_EQ(test::NeighbourByte(image, s.segments, px, m.distanceValue), s.samples[m.position + i])
            << "run at " << m.position << " code " << m.distanceValue;
      }
    }
  }
}

TEST(CostParse, NeighbourRunLengthsAreTheRunsFromEveryPosition) {
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(Name(c));
    BitmapImage image;
    test::MakeImage24(image, c.width, c.height, c.pattern, 5);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    s.Bind(&image);
    const uint32_t n = s.view.length;
    for (uint32_t code = 1; code <= 4; ++code) {
      const std::vector<uint16_t> runs = NeighbourRunLengths(s.view, code, 0, n);
      ASSERT_EQ(runs.size(), n);
      for (uint32_t p = 0; p < n; ++p) {
        // Brute force: equal bytes from p, inside p's segment, at most 258.
        uint32_t want = 0;
        const uint32_t segment = s.pixels[p].segment;
        if (p >= image.Height() && segment >= 1) {
          while (want < kMaxMatchLength && p + want < n && s.pixels[p + want].segment == segment &&
                 test::NeighbourByte(image, s.segments, s.pixels[p + want], code) == s.samples[p + want])
            ++want;
        }
        ASSERT_EQ(runs[p], want) << "position " << p << " code " << code;
      }
    }
    // A stretch ends the runs at its end.
    const std::vector<uint16_t> part = NeighbourRunLengths(s.view, 1, n / 3, n / 2);
    for (uint32_t p = n / 3; p < n / 2; ++p) EXPECT_LE(p + part[p - n / 3], n / 2);
  }
}

TEST(CostParse, EveryMatchIsValidUnderAnyPrices) {
  for (const ImageCase& c : kImages) {
    for (const PriceMap& prices : {FlatPrices(), MatchFriendlyPrices()}) {
      SCOPED_TRACE(Name(c));
      BitmapImage image;
      test::MakeImage24(image, c.width, c.height, c.pattern, 5);
      LatticeStreams s;
      BuildLatticeStreams(image, s);
      s.Bind(&image);
      ExpectValidParse(CostParse(s.view, prices, CostParseSettings{}), s, image);
    }
  }
}

// Runs are tried wherever one starts, not only where a copy exists: in an
// image of random 2x2 blocks each finer sample repeats a neighbour, while the
// same colour was last seen far beyond the copy window, so the default matcher
// (which looks for runs only where a copy exists) misses most of them.
TEST(CostParse, RunsAreTriedAtEveryPosition) {
  BitmapImage image;
  image.SetSize(0, 24, 400, 300);
  std::mt19937 rng(4);
  std::vector<uint32_t> colours(200 * 150);
  for (uint32_t& c : colours) c = rng();
  for (uint32_t y = 0; y < image.Height(); ++y)
    for (uint32_t x = 0; x < image.Width(); ++x) {
      const uint32_t c = colours[(y / 2) * 200 + x / 2];
      uint8_t* px = image.Row(y) + 3 * x;
      px[0] = static_cast<uint8_t>(c);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c >> 16);
    }
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  const std::vector<ParsedMatch> matches = CostParse(s.view, MatchFriendlyPrices(), CostParseSettings{});
  ExpectValidParse(matches, s, image);
  uint64_t costRun = 0;
  for (const ParsedMatch& m : matches)
    if (m.distanceValue <= 4) costRun += m.length;

  LzMatcher matcher(s.view, 128);
  LzBlock block;
  uint32_t literal[288] = {}, distance[288] = {};
  uint64_t greedyRun = 0;
  for (bool finished = false; !finished;) {
    finished = matcher.FillBlock(block, literal, distance, false);
    for (uint32_t i = 0; i < block.symbolCount; ++i) {
      if (block.symbols[i] < 256) continue;
      if (block.symbols[i + 1] <= 4) greedyRun += block.symbols[i] - 256u;
      ++i;
    }
  }
  EXPECT_GT(costRun, 2 * greedyRun);
}

// Each present symbol costs log2(32768 / f) with f the frequency the range
// coder gives it; lengths and distances add their extra bits.
TEST(CostParse, PricesFollowTheCodersQuantisation) {
  std::mt19937 rng(11);
  uint32_t literalCounts[288] = {}, distanceCounts[30] = {};
  for (uint32_t s = 0; s < 286; ++s) literalCounts[s] = s % 7 == 0 ? 0 : rng() % 5000;
  literalCounts[256] = 1;
  for (uint32_t s = 0; s < 30; ++s) distanceCounts[s] = s % 5 == 0 ? 0 : 1 + rng() % 300;
  const SymbolPrices prices = SymbolPrices::FromCounts(literalCounts, distanceCounts);

  ACEncoder literal, distance;
  std::copy(literalCounts, literalCounts + 288, literal.Counts());
  std::copy(distanceCounts, distanceCounts + 30, distance.Counts());
  literal.BuildModel();
  distance.BuildModel();
  auto bits = [](ACEncoder& coder, uint32_t s) { return std::log2(32768.0 / coder.Counts()[s]); };
  // The symbol that took the rounding remainder is priced by its plain share.
  auto remainderTaker = [](const uint32_t* counts, size_t n, ACEncoder& coder) {
    uint64_t total = 0;
    for (size_t s = 0; s < n; ++s) total += counts[s];
    for (size_t s = 0; s < n; ++s)
      if (counts[s] > 0 && coder.Counts()[s] != std::max<uint32_t>(1, counts[s] * 32768.0 / total)) return s;
    return n;
  };
  const size_t literalRemainder = remainderTaker(literalCounts, 288, literal);
  const size_t distanceRemainder = remainderTaker(distanceCounts, 30, distance);
  for (uint32_t v = 0; v < 256; ++v) {
    if (literalCounts[v] == 0 || v == literalRemainder) continue;
    EXPECT_NEAR(prices.Literal(static_cast<uint8_t>(v)), bits(literal, v), 1e-4) << v;
  }
  for (uint32_t length : {3u, 10u, 11u, 12u, 100u, 257u, 258u}) {
    const uint32_t code = LengthCode(length);
    if (literalCounts[code] == 0 || code == literalRemainder) continue;
    EXPECT_NEAR(prices.Length(length), bits(literal, code) + kLengthExtra[code - kFirstLengthSymbol], 1e-4)
        << length;
  }
  for (uint32_t code = 0; code < 30; ++code) {
    if (distanceCounts[code] == 0) {
      // Absent symbols are dearer than any present one of a model this size.
      EXPECT_GT(prices.DistanceCode(code), 8.0f);
      continue;
    }
    if (code == distanceRemainder) continue;
    EXPECT_NEAR(prices.DistanceCode(code), bits(distance, code) + kDistanceExtra[code], 1e-4) << code;
  }
}

// The candidates kept from the first parse give every later parse what a
// fresh search would; a different price map gives a different, equally valid parse.
TEST(CostParse, KeptCandidatesGiveTheSameParseAsAFreshSearch) {
  for (const ImageCase& c : {kImages[1], kImages[2], kImages[4]}) {
    SCOPED_TRACE(Name(c));
    BitmapImage image;
    test::MakeImage24(image, c.width, c.height, c.pattern, 9);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    s.Bind(&image);
    CostParser parser(s.view, CostParseSettings{});
    const std::vector<ParsedMatch> first = parser.Parse(FlatPrices());
    const std::vector<ParsedMatch> second = parser.Parse(MatchFriendlyPrices());
    EXPECT_EQ(first, CostParse(s.view, FlatPrices(), CostParseSettings{}));
    EXPECT_EQ(second, CostParse(s.view, MatchFriendlyPrices(), CostParseSettings{}));
    EXPECT_EQ(parser.Parse(FlatPrices()), first);
    ExpectValidParse(second, s, image);
  }
}

// Prices by stretch: a stretch whose model lacks matches gets fewer of them,
// and the stretch before it is parsed as it would be alone.
TEST(CostParse, EachStretchUsesItsOwnPrices) {
  // Pixels drawn from four colours: short copies and runs everywhere, no long ones.
  BitmapImage image;
  image.SetSize(0, 24, 100, 80);
  std::mt19937 rng(6);
  const uint8_t palette[4][3] = {{10, 200, 30}, {90, 90, 90}, {255, 0, 128}, {7, 7, 250}};
  for (uint32_t y = 0; y < image.Height(); ++y)
    for (uint32_t x = 0; x < image.Width(); ++x) {
      const uint8_t* colour = palette[rng() % 4];
      std::copy(colour, colour + 3, image.Row(y) + 3 * x);
    }
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  uint32_t literalsOnly[288] = {}, noMatches[30] = {};
  for (const auto& colour : palette)
    for (uint8_t v : colour) literalsOnly[v] = 100000;  // the raw samples: about 3.6 bits each
  literalsOnly[256] = 1;
  PriceMap map = MatchFriendlyPrices();
  const uint32_t half = s.view.length / 2;
  map.begin.push_back(half);
  map.prices.push_back(SymbolPrices::FromCounts(literalsOnly, noMatches));
  const std::vector<ParsedMatch> matches = CostParse(s.view, map, CostParseSettings{});
  ExpectValidParse(matches, s, image);
  const std::vector<ParsedMatch> cheap = CostParse(s.view, MatchFriendlyPrices(), CostParseSettings{});
  // Away from the border the first half is parsed alike, the second half not.
  auto part = [&](const std::vector<ParsedMatch>& all, uint32_t from, uint32_t to) {
    std::vector<ParsedMatch> out;
    for (const ParsedMatch& m : all)
      if (m.position >= from && m.position < to) out.push_back(m);
    return out;
  };
  EXPECT_EQ(part(matches, 0, half - 1000), part(cheap, 0, half - 1000));
  const std::vector<ParsedMatch> second = part(matches, half, s.view.length);
  const std::vector<ParsedMatch> secondCheap = part(cheap, half, s.view.length);
  EXPECT_LT(second.size(), secondCheap.size() * 9 / 10);
}

// Samples rewritten after the search (the filter bytes): copies that read them
// are measured again, so no parse uses a copy the new samples do not allow.
TEST(CostParse, CopiesOfRewrittenSamplesAreMeasuredAgain) {
  BitmapImage image;
  test::MakeImage24(image, 200, 200, "flat", 1);  // all zero, like the filter bytes
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  CostParser parser(s.view, CostParseSettings{});
  const std::vector<ParsedMatch> before = parser.Parse(MatchFriendlyPrices());
  bool readsFilterBytes = false;
  for (const ParsedMatch& m : before)
    readsFilterBytes = readsFilterBytes || (m.distanceValue >= 5 && m.position - 3 * (m.distanceValue - 4u) < 200);
  ASSERT_TRUE(readsFilterBytes);
  for (uint32_t y = 0; y < 200; y += 3) s.samples[y] = static_cast<uint8_t>(1 + y % 7);
  parser.SamplesChanged(200);
  ExpectValidParse(parser.Parse(MatchFriendlyPrices()), s, image);
}

}  // namespace
}  // namespace rvk
