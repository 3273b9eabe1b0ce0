#include "entropy/lz_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "entropy/adler32.h"
#include "entropy/messages.h"
#include "entropy/deflate_tables.h"
#include "entropy/range_encoder.h"
#include "image/bitmap_image.h"
#include "image/exceptions.h"
#include "model/lattice.h"

namespace rvk {

namespace {

constexpr uint32_t kEndOfBlock = 256;

// Neighbour offsets (row, column) in units of the half step, by neighbour code 1..4.
struct Offset {
  int32_t row, column;
};
constexpr Offset kDiagonalOffsets[4] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
constexpr Offset kCrossOffsets[4] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};

// MatchLength finds the first differing byte from the low end of a word.
static_assert(std::endian::native == std::endian::little);

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

LzMatcher::LzMatcher(const SampleStreams& streams, uint32_t searchLimit)
    : samples_(streams.samples),
      residuals_(streams.residuals),
      length_(streams.length),
      segments_(CheckStreams(streams)),
      image_(*streams.image),
      searchLimit_(searchLimit),
      ring_(kMatchWindow, Node{0, 0, 0}),
      head_(kHashSize, 0),
      chainCount_(kHashSize, 0) {
  SetSegment(0);
}

const SegmentTable& LzMatcher::CheckStreams(const SampleStreams& streams) {
  // The parse walks the table by stream offset and neighbour runs read image
  // rows by lattice position; an inconsistent table would lead both astray.
  const SegmentTable* t = streams.segments;
  bool ok = streams.samples != nullptr && streams.residuals != nullptr && t != nullptr &&
            streams.image != nullptr && t->segmentCount >= 1 && t->segmentEnds.size() >= t->segmentCount &&
            t->segmentWidths.size() >= t->segmentCount && t->segmentSteps.size() >= t->segmentCount &&
            t->segmentKinds.size() >= t->segmentCount;
  if (ok) {
    uint32_t previous = 0;
    for (uint32_t s = 0; s < t->segmentCount; ++s) {
      ok = ok && t->segmentEnds[s] >= previous;
      previous = t->segmentEnds[s];
    }
    ok = ok && previous == streams.length;
    if (t->segmentCount > 1) ok = ok && streams.image->BitCount() == 24;
  }
  if (!ok) throw ERvkError(msg::kInvalidSegmentTable);
  return *t;
}

void LzMatcher::SetSegment(uint32_t s) {
  segment_ = s;
  Geometry g;
  g.begin = s == 0 ? 0 : segments_.segmentEnds[s - 1];
  g.end = segments_.segmentEnds[s];
  g.kind = segments_.segmentKinds[s];
  if (s >= 1 && g.kind >= kCentreLattice && g.kind <= kRowLattice && segments_.segmentSteps[s] > 0) {
    // Width from the image rather than the 16-bit table entry, so that lattices
    // wider than 65,535 samples still map to the right pixels.
    g.step = segments_.segmentSteps[s];
    LatticeWalk walk = WalkOf(static_cast<LatticeKind>(g.kind), g.step);
    g.firstRow = walk.firstRow;
    g.firstColumn = walk.firstColumn;
    g.width = LatticeRowWidth(image_.Width(), walk.firstColumn, g.step);
  }
  geometry_ = g;
}

void LzMatcher::Restore(const Mark& mark) {
  if (mark.segment >= segments_.segmentCount || mark.position > length_) throw ERvkError(msg::kInvalidSegmentTable);
  std::fill(head_.begin(), head_.end(), 0);
  std::fill(chainCount_.begin(), chainCount_.end(), 0);
  // Live chain nodes are exactly the positions of the window before P, newest
  // first; nodes outside the counts are never visited, so this is the same state.
  uint32_t from = mark.position > kMatchWindow ? mark.position - kMatchWindow : 0;
  for (uint32_t p = from; p < mark.position; ++p) InsertPosition(p, HashTriple(p));
  position_ = mark.position;
  adler_ = mark.adler;
  SetSegment(mark.segment);
}

uint32_t LzMatcher::MatchLength(int64_t p, int64_t q) const {
  if (p <= 0 || q < 0) return 0;
  const uint8_t* a = samples_ + p;
  const uint8_t* b = samples_ + q;
  if (a[0] != b[0]) return 0;
  // Eight bytes at a time: p + 258 + 8 stays inside the 500 spare bytes.
  uint32_t n = 0;
  while (n < kMaxMatchLength) {
    uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) {
      n += static_cast<uint32_t>(__builtin_ctzll(diff)) / 8;  // little-endian byte order
      break;
    }
    n += 8;
  }
  return std::min(n, kMaxMatchLength);
}

LzMatcher::PixelPosition LzMatcher::Locate(uint32_t p) const {
  const Geometry& g = geometry_;
  const uint32_t offset = p - g.begin;
  const uint64_t sample = offset / 3;
  // Full-width lattice coordinates: a 16-bit row or column would compare
  // against the wrong pixel in lattices beyond 65,535 rows or samples.
  PixelPosition at;
  at.column = sample % g.width;
  at.y = int64_t{g.firstRow} + static_cast<int64_t>(sample / g.width) * g.step;
  at.x = int64_t{g.firstColumn} + static_cast<int64_t>(at.column) * g.step;
  at.channel = offset % 3;
  return at;
}

uint32_t LzMatcher::RunFrom(uint32_t p, PixelPosition at, int32_t dRow, int32_t dCol, uint32_t limit) const {
  const Geometry& g = geometry_;
  const int64_t height = image_.Height(), width = image_.Width();
  const uint8_t* v = samples_ + p;
  uint32_t e = 0;
  while (e < limit) {
    const int64_t ny = at.y + dRow, nx = at.x + dCol;
    if (ny < 0 || ny >= height || nx < 0 || nx >= width) break;
    const uint8_t* pixel = image_.Row(static_cast<uint32_t>(ny)) + 3 * nx;
    for (; at.channel < 3 && e < limit; ++at.channel, ++e)
      if (v[e] != pixel[2 - at.channel]) return e;
    at.channel = 0;
    if (++at.column == g.width) {
      at.column = 0;
      at.x = g.firstColumn;
      at.y += g.step;
    } else {
      at.x += g.step;
    }
  }
  return e;
}

uint32_t LzMatcher::NeighbourRunLength(uint32_t p, int32_t dRow, int32_t dCol) const {
  const Geometry& g = geometry_;
  if (p < 1 || g.width == 0 || p < g.begin || p >= g.end) return 0;
  return RunFrom(p, Locate(p), dRow, dCol, std::min(kMaxMatchLength, g.end - p));
}

LzMatch LzMatcher::FindMatch() const {
  const uint8_t* v = samples_;
  const int64_t P = position_;
  uint32_t h = HashTriple(position_);
  if (chainCount_[h] == 0) return {};

  uint32_t len = 0;
  int64_t best = 0;
  uint32_t k = 3;
  int64_t shift = 0;
  uint32_t remaining = chainCount_[h];
  uint32_t steps = 0;
  uint32_t node = head_[h];
  while (remaining > 0 && steps < searchLimit_) {
    ++steps;
    const int64_t cand = int64_t{ring_[node].position} - shift;
    const int64_t dist = P - cand;
    if (dist > kMatchWindow) break;
    --remaining;

    bool accepted = false;
    if (dist % 3 == 0 && cand >= 0) {
      // The least length this candidate must reach to be accepted: one more
      // than len, plus one for each step of the farther-match rejection that
      // applies. Its last byte is tested before measuring the whole match.
      uint32_t need = len + 1;
      const int64_t bestDist = P - best;
      if (len >= 3 && dist > 256) {
        const int64_t m = std::max<int64_t>(bestDist, 4);
        if (bestDist <= 256 && m * 64 < dist) ++need;
        if (bestDist <= 4 && m * 4096 < dist) ++need;
      }
      if (need <= kMaxMatchLength && v[cand + need - 1] == v[P + need - 1]) {
        const uint32_t l = MatchLength(P, cand);
        if (l > len) {
          const uint32_t gain = l - len;
          const bool rejected = len >= 3 && gain <= 2 && dist > 256 &&
                                ((gain == 1 && bestDist <= 256) || (gain == 2 && bestDist <= 4)) &&
                                std::max<int64_t>(bestDist, 4) * (int64_t{1} << (6 * gain)) < dist;
          if (!rejected) {
            len = l;
            best = cand;
            accepted = true;
          }
        }
      }
    }
    if (accepted) {
      if (len == kMaxMatchLength) break;
      if (remaining > 0) {
        // A longer match must also agree at offset k - 3: follow the rarest
        // chain of such triples instead.
        bool switched = false;
        while (k <= len) {
          ++k;
          const uint32_t h2 = HashTriple(position_ + k - 3);
          if (chainCount_[h2] < remaining) {
            remaining = chainCount_[h2];
            node = head_[h2];
            shift = k - 3;
            switched = true;
            break;
          }
        }
        if (switched) continue;
      }
    }
    node = ring_[node].next;
  }

  if (P + len > length_) len = length_ - position_;
  if (len < kMinMatchLength) return {};
  LzMatch match{len, static_cast<uint32_t>((P - best) / 3 + 4)};

  if (segment_ >= 1) {
    const Geometry& g = geometry_;
    const Offset* offsets = nullptr;
    if (g.kind == kCentreLattice) offsets = kDiagonalOffsets;
    else if (g.kind == kColumnLattice || g.kind == kRowLattice) offsets = kCrossOffsets;
    if (offsets == nullptr) return match;
    if (g.width == 0 || position_ < 1) return match;
    const int32_t hh = static_cast<int32_t>(g.step / 2);
    const uint32_t limit = std::min(kMaxMatchLength, g.end - position_);
    // A run shorter than the match found can never be taken.
    if (limit < match.length) return match;
    const PixelPosition at = Locate(position_);
    for (uint32_t code = 1; code <= 4; ++code) {
      const Offset& o = offsets[code - 1];
      const uint32_t run = RunFrom(position_, at, o.row * hh, o.column * hh, limit);
      // Code 1 wins ties against a copy; the others only against a copy, so
      // among equal runs the lowest code stays.
      const bool take = code == 1 ? run >= match.length
                                  : run > match.length || (run == match.length && match.distanceValue > 4);
      if (take) match = {run, code};
    }
  }
  return match;
}

void LzMatcher::Advance(uint32_t count) {
  for (uint32_t end = position_ + count; position_ < end; ++position_) {
    RemovePosition(position_);
    InsertPosition(position_, HashTriple(position_));
  }
}

bool LzMatcher::FillBlock(LzBlock& block, ACEncoder& literal, ACEncoder& distance, bool replacementAnalysis,
                          uint32_t capacity) {
  const uint32_t limit = capacity;
  if (block.symbols.size() < limit) block.symbols.resize(limit);
  if (block.copyFlag.size() < limit) block.copyFlag.resize(limit, 1);
  if (replacementAnalysis) {
    if (block.matchAt.size() < limit) block.matchAt.resize(limit);
    if (block.matchSource.size() < limit) block.matchSource.resize(limit);
  }
  const uint32_t start = position_;
  const uint32_t segmentEnd = geometry_.end;
  uint32_t n = 0, m = 0;
  while (n + m + 2 < limit && position_ < segmentEnd) {
    const LzMatch match = FindMatch();
    if (match.length > 0) {
      literal.CountSymbol(LengthCode(match.length));
      distance.CountSymbol(DistanceCode(match.distanceValue));
      block.copyFlag[n] = 1;
      if (replacementAnalysis) {
        block.matchSource[n] = position_;
        block.matchAt[m] = n;
        ++m;
      }
      block.symbols[n] = static_cast<uint16_t>(match.length + 256);
      block.symbols[n + 1] = static_cast<uint16_t>(match.distanceValue);
      n += 2;
      Advance(match.length);
    } else {
      const uint8_t z = residuals_[position_];
      Advance(1);
      block.symbols[n] = z;
      literal.CountSymbol(z);
      ++n;
    }
  }
  literal.CountSymbol(kEndOfBlock);
  block.symbolCount = n;
  block.matchCount = m;
  adler_ = AdlerUpdate(adler_, samples_ + start, position_ - start);

  if (position_ == length_) return true;
  uint32_t s = segment_;
  while (segments_.segmentEnds[s] <= position_) ++s;
  if (s != segment_) SetSegment(s);
  return false;
}

}  // namespace rvk
