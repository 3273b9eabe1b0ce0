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

inline uint8_t PredictBracketed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  using namespace predict_detail;
  int loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  if (hiA - loA <= hiB - loB) {
    if (loA <= loB && loB <= hiA) return static_cast<uint8_t>(loB);
    if (loA <= hiB && hiB <= hiA) return static_cast<uint8_t>(hiB);
    return static_cast<uint8_t>(loA);
  }
  if (loB <= loA && loA <= hiB) return static_cast<uint8_t>(loA);
  if (loB <= hiA && hiA <= hiB) return static_cast<uint8_t>(hiA);
  return static_cast<uint8_t>(loB);
}

inline uint8_t PredictMidpoint(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  using namespace predict_detail;
  int loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  int m, lo, hi, third, fourth;
  if (hiA - loA <= hiB - loB) {
    m = loA + hiA; lo = loA; hi = hiA; third = loB; fourth = hiB;
  } else {
    m = loB + hiB; lo = loB; hi = hiB; third = loA; fourth = hiA;
  }
  const int candidates[4] = {e, f, third, fourth};
  int winner = candidates[0];
  int best = std::abs(m - 2 * winner) & 0xFF;  // the distance is kept in 8 bits
  for (int i = 1; i < 4; ++i) {
    int dist = std::abs(m - 2 * candidates[i]) & 0xFF;
    if (dist < best) { best = dist; winner = candidates[i]; }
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
    if (t[0] <= p && (t[0] < p || t[1] < s)) { p = t[0]; s = t[1]; cand = t[2]; }
  }
  int dA = std::abs(a - c), dB = std::abs(b - d);
  int minD = dA < dB ? dA : dB;
  if (minD > 2 * p) return static_cast<uint8_t>(cand);
  return PredictBracketed(a, b, c, d);
}

inline uint8_t PredictPaeth(uint8_t left, uint8_t up, uint8_t upperLeft) {
  int p = left + up - upperLeft;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upperLeft);
  if (pa <= pb && pa <= pc) return left;
  if (pb <= pc) return up;
  return upperLeft;
}

// The same four predictors for whole-row loops: 8-bit quantities only and selects
// instead of branches, so a loop over a row vectorises with 16 samples per 128-bit
// register (one sample at a time the branching forms above are faster). Equal to
// them for every input; each step notes the integer expression it stands for.
namespace lanes {
namespace detail {
inline uint8_t Lo(uint8_t x, uint8_t y) { return x < y ? x : y; }
inline uint8_t Hi(uint8_t x, uint8_t y) { return x < y ? y : x; }
inline uint8_t AbsDiff(uint8_t x, uint8_t y) { return static_cast<uint8_t>(Hi(x, y) - Lo(x, y)); }
// (x + y) / 2 without leaving 8 bits.
inline uint8_t HalfSum(uint8_t x, uint8_t y) { return static_cast<uint8_t>((x & y) + ((x ^ y) >> 1)); }

// |lo + hi - 2 cand| & 0xFF: the low byte of lo + hi - 2 cand, negated when that
// difference is negative, which it is exactly when (lo + hi) / 2 < cand.
inline uint8_t MidpointDistance(uint8_t lo, uint8_t hi, uint8_t half, uint8_t cand) {
  const uint8_t low = static_cast<uint8_t>(lo + hi - cand - cand);
  return half >= cand ? low : static_cast<uint8_t>(-low);
}
}  // namespace detail

inline uint8_t Directional(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  using namespace detail;
  return AbsDiff(a, c) <= AbsDiff(b, d) ? HalfSum(a, c) : HalfSum(b, d);
}

// The tighter pair (pair A on a tie) brackets: the other pair's low end if it lies
// inside, else its high end if that does, else the tighter pair's low end.
inline uint8_t Bracketed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  using namespace detail;
  const uint8_t loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  const bool aTighter = static_cast<uint8_t>(hiA - loA) <= static_cast<uint8_t>(hiB - loB);
  const uint8_t lo = aTighter ? loA : loB, hi = aTighter ? hiA : hiB;
  const uint8_t otherLo = aTighter ? loB : loA, otherHi = aTighter ? hiB : hiA;
  const uint8_t inner = lo <= otherHi && otherHi <= hi ? otherHi : lo;
  return lo <= otherLo && otherLo <= hi ? otherLo : inner;
}

inline uint8_t Midpoint(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  using namespace detail;
  const uint8_t loA = Lo(a, c), hiA = Hi(a, c), loB = Lo(b, d), hiB = Hi(b, d);
  const bool aTighter = static_cast<uint8_t>(hiA - loA) <= static_cast<uint8_t>(hiB - loB);
  const uint8_t lo = aTighter ? loA : loB, hi = aTighter ? hiA : hiB;
  const uint8_t third = aTighter ? loB : loA, fourth = aTighter ? hiB : hiA;
  const uint8_t half = HalfSum(lo, hi);
  // Candidates e, f, third, fourth in turn; a later one wins only when strictly
  // closer to the pair's midpoint (distance kept in 8 bits).
  uint8_t winner = e;
  uint8_t best = MidpointDistance(lo, hi, half, e);
  const uint8_t others[3] = {f, third, fourth};
  for (const uint8_t candidate : others) {
    const uint8_t dist = MidpointDistance(lo, hi, half, candidate);
    const bool closer = dist < best;
    best = closer ? dist : best;
    winner = closer ? candidate : winner;
  }
  return lo < winner && winner <= hi ? winner : lo;
}

inline uint8_t ShiftMatch(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  using namespace detail;
  uint8_t cand = d;
  uint8_t p = AbsDiff(f, a), s = AbsDiff(a, d);
  const uint8_t trials[3][3] = {
      {AbsDiff(f, b), AbsDiff(b, c), c},
      {AbsDiff(e, a), AbsDiff(a, b), b},
      {AbsDiff(e, d), AbsDiff(d, c), c},
  };
  for (const auto& t : trials) {
    const bool take = t[0] < p || (t[0] == p && t[1] < s);
    p = take ? t[0] : p;
    s = take ? t[1] : s;
    cand = take ? t[2] : cand;
  }
  // min(|a - c|, |b - d|) > 2p, as p < ceil(min / 2).
  const uint8_t minD = Lo(AbsDiff(a, c), AbsDiff(b, d));
  const uint8_t halfUp = static_cast<uint8_t>((minD >> 1) + (minD & 1));
  const uint8_t bracketed = Bracketed(a, b, c, d);
  return p < halfUp ? cand : bracketed;
}

}  // namespace lanes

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
