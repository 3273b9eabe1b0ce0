#include "model/predictors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace rvk {
namespace {

struct Case4 {
  const char* what;
  uint8_t a, b, c, d;
  uint8_t expected;
};

struct Case6 {
  const char* what;
  uint8_t a, b, c, d, e, f;
  uint8_t expected;
};

TEST(PredictDirectional, Cases) {
  const Case4 cases[] = {
      {"example: pair A tighter", 10, 0, 20, 30, 15},
      {"pair B tighter", 0, 10, 30, 20, 15},
      {"tie takes pair A", 0, 100, 10, 110, 5},
      {"sum taken in full integers", 255, 0, 254, 100, 254},
      {"pair B sum in full integers", 0, 255, 200, 255, 255},
      {"all equal", 9, 9, 9, 9, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(PredictDirectional(c.a, c.b, c.c, c.d), c.expected) << c.what;
}

TEST(PredictBracketed, EveryBranch) {
  const Case4 cases[] = {
      {"example: loB inside pair A", 10, 12, 20, 40, 12},
      {"A tighter (tie), hiB inside", 10, 5, 20, 15, 15},
      {"A tighter, neither inside: loA", 10, 0, 12, 100, 10},
      {"B tighter, loA inside", 50, 40, 200, 60, 50},
      {"B tighter, hiA inside", 0, 40, 55, 60, 55},
      {"B tighter, neither inside: loB", 0, 40, 100, 60, 40},
      {"bounds are inclusive", 10, 20, 20, 90, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(PredictBracketed(c.a, c.b, c.c, c.d), c.expected) << c.what;
}

TEST(PredictMidpoint, EveryBranch) {
  const Case6 cases[] = {
      // m = 410: e = 76 is at 8-bit distance 258 & 255 = 2 and beats f = 201 (8);
      // 76 lies outside (200, 210], so the result is lo.
      {"distance kept in 8 bits", 200, 0, 210, 255, 76, 201, 200},
      {"winner inside the pair", 200, 0, 210, 255, 205, 0, 205},
      {"pair B gives m, f wins", 0, 100, 255, 110, 0, 104, 104},
      {"first of equal distances wins", 0, 100, 255, 110, 103, 107, 103},
      {"upper bound inclusive", 0, 100, 255, 110, 110, 0, 110},
      {"lower bound exclusive", 0, 100, 255, 110, 100, 100, 100},
      // hiA = 255 is at |210 - 510| & 255 = 44, closer than e and f (210 each).
      {"other pair's bound wins but lies outside", 0, 100, 255, 110, 0, 0, 100},
      {"degenerate pair A", 255, 0, 255, 3, 0, 200, 255},
  };
  for (const auto& c : cases) EXPECT_EQ(PredictMidpoint(c.a, c.b, c.c, c.d, c.e, c.f), c.expected) << c.what;
}

TEST(PredictMidpoint, EightBitDistanceOfExample) {
  // loA = hiA = 255, e = 0: |510| & 255 = 254, so f = 1 (|510 - 2| & 255 = 252) beats e,
  // and a candidate at 8-bit distance 253 would not. The pair is degenerate: result lo.
  EXPECT_EQ(PredictMidpoint(255, 0, 255, 0, 0, 1), 255);
}

TEST(PredictShiftMatch, EveryBranch) {
  const Case6 cases[] = {
      {"flat diagonal falls back to bracketed", 7, 7, 7, 7, 0, 100, 7},
      {"U2 matches UL: keep DL", 10, 50, 90, 30, 200, 10, 30},
      {"U2 matches UR: DR", 10, 50, 90, 30, 200, 50, 90},
      {"L2 matches UL: UR", 10, 50, 90, 30, 10, 200, 50},
      {"L2 matches DL: DR", 10, 50, 90, 30, 30, 200, 90},
      {"equal primary, smaller secondary replaces", 10, 50, 60, 100, 200, 30, 60},
      {"min(dA, dB) = 2p: bracketed", 10, 30, 90, 50, 200, 0, 30},
      {"min(dA, dB) > 2p: candidate", 10, 30, 90, 50, 200, 5, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(PredictShiftMatch(c.a, c.b, c.c, c.d, c.e, c.f), c.expected) << c.what;
}

TEST(PredictPaeth, Cases) {
  struct Case {
    uint8_t left, up, upperLeft, expected;
  };
  const Case cases[] = {
      {10, 20, 10, 20},  // pb = 0
      {20, 10, 10, 20},  // pa = 0
      {10, 20, 30, 10},  // p = 0: left closest
      {50, 60, 0, 60},   // p = 110: up closer than left
      {10, 20, 15, 15},  // upper-left exact
      {0, 0, 0, 0},      // all tie: left
      {255, 255, 0, 255},
      {0, 255, 255, 0},  // p = 0, pa = 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(PredictPaeth(c.left, c.up, c.upperLeft), c.expected)
        << int(c.left) << "," << int(c.up) << "," << int(c.upperLeft);
}

TEST(Predict, DispatchesModesAndRawPredictsZero) {
  const uint8_t a = 10, b = 50, c = 90, d = 30, e = 30, f = 200;
  EXPECT_EQ(Predict(kModeDirectional, a, b, c, d, e, f), PredictDirectional(a, b, c, d));
  EXPECT_EQ(Predict(kModeBracketed, a, b, c, d, e, f), PredictBracketed(a, b, c, d));
  EXPECT_EQ(Predict(kModeMidpoint, a, b, c, d, e, f), PredictMidpoint(a, b, c, d, e, f));
  EXPECT_EQ(Predict(kModeShiftMatch, a, b, c, d, e, f), PredictShiftMatch(a, b, c, d, e, f));
  for (uint32_t mode : {0u, 3u, 6u, 7u, 255u}) EXPECT_EQ(Predict(mode, a, b, c, d, e, f), 0) << mode;
}

// Exhaustive properties over a coarse grid of byte values: every predictor's
// result lies within the range its branch promises.
TEST(Predictors, ResultsStayWithinTheirNeighbours) {
  for (int a = 0; a < 256; a += 37)
    for (int b = 0; b < 256; b += 41)
      for (int c = 0; c < 256; c += 43)
        for (int d = 0; d < 256; d += 47) {
          int lo = std::min({a, b, c, d}), hi = std::max({a, b, c, d});
          uint8_t p1 = PredictDirectional(a, b, c, d), p2 = PredictBracketed(a, b, c, d);
          EXPECT_TRUE(p1 >= lo && p1 <= hi);
          EXPECT_TRUE(p2 == a || p2 == b || p2 == c || p2 == d);
          uint8_t p4 = PredictMidpoint(a, b, c, d, 128, 3);
          EXPECT_TRUE(p4 >= lo && p4 <= hi);
        }
}

// The lane forms against the predictors above: every six-tuple over byte values on
// the edges of the comparisons (ties, neighbours of ties, the 8-bit wrap of the
// midpoint distance), every tuple of six small values, then random tuples.
TEST(Predictors, LaneFormsEqualThePredictors) {
  const std::vector<uint8_t> edges = {0, 1, 2, 3, 63, 64, 65, 127, 128, 129, 191, 192, 253, 254, 255};
  size_t checked = 0;
  auto check = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    ++checked;
    const uint8_t want[4] = {PredictDirectional(a, b, c, d), PredictBracketed(a, b, c, d),
                             PredictMidpoint(a, b, c, d, e, f), PredictShiftMatch(a, b, c, d, e, f)};
    const uint8_t got[4] = {lanes::Directional(a, b, c, d), lanes::Bracketed(a, b, c, d),
                            lanes::Midpoint(a, b, c, d, e, f), lanes::ShiftMatch(a, b, c, d, e, f)};
    if (std::equal(want, want + 4, got)) return true;
    ADD_FAILURE() << "inputs " << int(a) << ' ' << int(b) << ' ' << int(c) << ' ' << int(d) << ' ' << int(e) << ' '
                  << int(f) << ": directional, bracketed, midpoint, shift match give " << int(got[0]) << ' '
                  << int(got[1]) << ' ' << int(got[2]) << ' ' << int(got[3]) << ", want " << int(want[0]) << ' '
                  << int(want[1]) << ' ' << int(want[2]) << ' ' << int(want[3]);
    return false;
  };
  for (uint8_t a : edges)
    for (uint8_t b : edges)
      for (uint8_t c : edges)
        for (uint8_t d : edges)
          for (uint8_t e : edges)
            for (uint8_t f : edges)
              if (!check(a, b, c, d, e, f)) return;
  // Small values only: every tie and near-tie among the six is reached.
  for (int v = 0; v < 6 * 6 * 6 * 6 * 6 * 6; ++v) {
    int x = v;
    uint8_t in[6];
    for (uint8_t& i : in) { i = uint8_t(100 + x % 6); x /= 6; }
    if (!check(in[0], in[1], in[2], in[3], in[4], in[5])) return;
  }
  std::mt19937 rng(29);
  for (int i = 0; i < 4000000; ++i) {
    const uint32_t r = rng(), q = rng();
    if (!check(uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24), uint8_t(q), uint8_t(q >> 8))) return;
  }
  EXPECT_GT(checked, size_t{15} * 15 * 15 * 15 * 15 * 15);
}

}  // namespace
}  // namespace rvk
