#pragma once
// The five predictors. Cross lattices pass (left, up, right, down); the centre
// lattice passes (UL, UR, DR, DL, L2, U2). Pair A is (a, c), pair B is (b, d).
// Inline because both the encoder's analysis and the decoder's reconstruction
// call them once per sample.
#include <cstdint>
#include <cstdlib>

namespace rvk {

enum PredictorMode : uint8_t {
  kModeDirectional = 1,
  kModeBracketed = 2,
  kModeRaw = 3,
  kModeMidpoint = 4,
  kModeShiftMatch = 5,
};

// Filter byte of row 0 when the coarse grid is predicted with Paeth.
inline constexpr uint8_t kPaethFilterByte = 4;

namespace predict_detail {
inline int Lo(int x, int y) { return x < y ? x : y; }
inline int Hi(int x, int y) { return x < y ? y : x; }
}  // namespace predict_detail

inline uint8_t PredictDirectional(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  int dA = std::abs(a - c), dB = std::abs(b - d);
  return dA <= dB ? static_cast<uint8_t>((a + c) / 2) : static_cast<uint8_t>((b + d) / 2);
}

// The tighter pair (pair A on a tie) brackets: the other pair's low end if it lies
// inside, else its high end if that does, else the tighter pair's low end.
// Selects rather than branches: the choice follows the image's noise, and row
// loops over these predictors vectorise.
inline uint8_t PredictBracketed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  using namespace predict_detail;
  const int loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  const bool aTighter = hiA - loA <= hiB - loB;
  const int lo = aTighter ? loA : loB, hi = aTighter ? hiA : hiB;
  const int otherLo = aTighter ? loB : loA, otherHi = aTighter ? hiB : hiA;
  const int inner = lo <= otherHi && otherHi <= hi ? otherHi : lo;
  return static_cast<uint8_t>(lo <= otherLo && otherLo <= hi ? otherLo : inner);
}

inline uint8_t PredictMidpoint(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  using namespace predict_detail;
  const int loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  const bool aTighter = hiA - loA <= hiB - loB;
  const int lo = aTighter ? loA : loB, hi = aTighter ? hiA : hiB;
  const int third = aTighter ? loB : loA, fourth = aTighter ? hiB : hiA;
  const int m = lo + hi;
  // Candidates e, f, third, fourth in turn; a later one wins only when strictly
  // closer. The distance is kept in 8 bits.
  int winner = e;
  int best = std::abs(m - 2 * e) & 0xFF;
  const int others[3] = {f, third, fourth};
  for (const int candidate : others) {
    const int dist = std::abs(m - 2 * candidate) & 0xFF;
    const bool closer = dist < best;
    best = closer ? dist : best;
    winner = closer ? candidate : winner;
  }
  return static_cast<uint8_t>(lo < winner && winner <= hi ? winner : lo);
}

inline uint8_t PredictShiftMatch(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  int cand = d;
  int p = std::abs(f - a), s = std::abs(a - d);
  const int trials[3][3] = {
      {std::abs(f - b), std::abs(b - c), c},
      {std::abs(e - a), std::abs(a - b), b},
      {std::abs(e - d), std::abs(d - c), c},
  };
  for (const auto& t : trials) {
    const bool take = t[0] < p || (t[0] == p && t[1] < s);
    p = take ? t[0] : p;
    s = take ? t[1] : s;
    cand = take ? t[2] : cand;
  }
  const int dA = std::abs(a - c), dB = std::abs(b - d);
  const int minD = dA < dB ? dA : dB;
  const uint8_t bracketed = PredictBracketed(a, b, c, d);
  return minD > 2 * p ? static_cast<uint8_t>(cand) : bracketed;
}

inline uint8_t PredictPaeth(uint8_t left, uint8_t up, uint8_t upperLeft) {
  int p = left + up - upperLeft;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upperLeft);
  if (pa <= pb && pa <= pc) return left;
  if (pb <= pc) return up;
  return upperLeft;
}

// Modes 1, 2, 4, 5 go to their predictor; any other mode predicts 0 (raw).
inline uint8_t Predict(uint32_t mode, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  switch (mode) {
    case kModeDirectional: return PredictDirectional(a, b, c, d);
    case kModeBracketed: return PredictBracketed(a, b, c, d);
    case kModeMidpoint: return PredictMidpoint(a, b, c, d, e, f);
    case kModeShiftMatch: return PredictShiftMatch(a, b, c, d, e, f);
    default: return 0;
  }
}

}  // namespace rvk
