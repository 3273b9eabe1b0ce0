#include "entropy/lz_matcher.h"

#include <algorithm>
#include <bit>
#include <cassert>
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

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

StreamWindow WholeWindow(const SampleStreams& streams) {
  StreamWindow w;
  w.whole = true;
  w.end = streams.length;
  auto samples = std::make_shared<StreamBytes>();
  samples->at = streams.samples;
  auto residuals = std::make_shared<StreamBytes>();
  residuals->at = streams.residuals;
  w.samples = std::move(samples);
  w.residuals = std::move(residuals);
  return w;
}

StreamWindow SegmentWindow(const SampleStreams& streams, uint32_t segment) {
  const SegmentTable& t = *streams.segments;
  const uint32_t start = segment == 0 ? 0 : t.segmentEnds[segment - 1];
  StreamWindow w;
  w.segment = segment;
  w.begin = start > kWindowHistory ? start - kWindowHistory : 0;
  w.end = static_cast<uint32_t>(std::min<uint64_t>(streams.length, uint64_t{t.segmentEnds[segment]} + kSampleSlack));
  const size_t n = w.end - w.begin;
  auto samples = std::make_shared<StreamBytes>();
  auto residuals = std::make_shared<StreamBytes>();
  samples->storage = std::make_unique_for_overwrite<uint8_t[]>(n + kSampleSlack);
  residuals->storage = std::make_unique_for_overwrite<uint8_t[]>(n);
  streams.source->Fill(w.begin, w.end, samples->storage.get(), residuals->storage.get());
  std::memset(samples->storage.get() + n, 0, kSampleSlack);  // as past T in the whole stream
  // Offset so that at[p] is stream byte p (see StreamBytes::at).
  samples->at = samples->storage.get() - w.begin;
  residuals->at = residuals->storage.get() - w.begin;
  w.samples = std::move(samples);
  w.residuals = std::move(residuals);
  return w;
}

LzMatcher::LzMatcher(const SampleStreams& streams, uint32_t searchLimit)
    : streams_(streams),
      length_(streams.length),
      segments_(CheckStreams(streams)),
      image_(*streams.image),
      searchLimit_(searchLimit),
      next_(kMatchWindow, 0),
      chains_(kHashSize, Chain{0, 0}) {
  if (streams.samples != nullptr) {
    window_ = WholeWindow(streams);
    samples_ = window_.samples->at;
    residuals_ = window_.residuals->at;
  }
  SetSegment(0);
  EnsureWindow();
}

void LzMatcher::DropWindow() {
  if (window_.whole) return;
  window_ = StreamWindow{};
  samples_ = residuals_ = nullptr;
}

void LzMatcher::EnsureWindow() {
  if (window_.Serves(segment_)) return;
  DropWindow();  // before the next is produced: one window at a time
  window_ = SegmentWindow(streams_, segment_);
  samples_ = window_.samples->at;
  residuals_ = window_.residuals->at;
}

const SegmentTable& LzMatcher::CheckStreams(const SampleStreams& streams) {
  // The parse walks the table by stream offset and neighbour runs read image
  // rows by lattice position; an inconsistent table would lead both astray.
  const SegmentTable* t = streams.segments;
  const bool whole = streams.samples != nullptr && streams.residuals != nullptr;
  const bool produced = streams.samples == nullptr && streams.residuals == nullptr && streams.source != nullptr;
  bool ok = (whole || produced) && t != nullptr &&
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
  SetSegment(mark.segment);
  EnsureWindow();
  std::fill(chains_.begin(), chains_.end(), Chain{0, 0});
  // Live chain nodes are exactly the positions of the window before P, newest
  // first; nodes outside the counts are never visited, so this is the same state.
  uint32_t from = mark.position > kMatchWindow ? mark.position - kMatchWindow : 0;
  for (uint32_t p = from; p < mark.position; ++p) InsertPosition(p, HashTriple(p));
  position_ = mark.position;
  adler_ = mark.adler;
}

uint32_t LzMatcher::MatchLength(int64_t p, int64_t q) const {
  if (p <= 0 || q < 0) return 0;
  // Reads stay within 264 bytes from either position (the window's checks, in debug builds).
  assert(window_.HoldsSamples(q, 1) && window_.HoldsSamples(p, kMaxMatchLength + 6));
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
  const uint32_t sample = offset / 3;  // 32-bit division: the stream offset fits
  // Full-width lattice coordinates: a 16-bit row or column would compare
  // against the wrong pixel in lattices beyond 65,535 rows or samples.
  PixelPosition at;
  at.column = sample % g.width;
  at.y = int64_t{g.firstRow} + static_cast<int64_t>(sample / g.width) * g.step;
  at.x = int64_t{g.firstColumn} + static_cast<int64_t>(at.column) * g.step;
  at.channel = offset % 3;
  return at;
}

uint32_t LzMatcher::RunFrom(uint32_t p, const PixelPosition& at, int32_t dRow, int32_t dCol, uint32_t limit) const {
  const Geometry& g = geometry_;
  const int64_t height = image_.Height(), width = image_.Width();
  const uint8_t* v = samples_ + p;
  int64_t ny = at.y + dRow, nx = at.x + dCol;
  uint64_t column = at.column;
  uint32_t channel = at.channel;
  uint32_t e = 0;
  // A pixel at a time: the stream holds its channels in reverse byte order, so
  // the reversed pixel is compared with up to four stream bytes at once (the
  // stream has spare bytes past its end; the image is read byte by byte).
  while (e < limit) {
    if (ny < 0 || ny >= height) break;
    const uint8_t* row = image_.Row(static_cast<uint32_t>(ny));
    for (; column < g.width; ++column, nx += g.step) {
      if (nx < 0 || nx >= width) return e;
      const uint8_t* pixel = row + 3 * nx;
      const uint32_t reversed = (uint32_t{pixel[2]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[0]} << 16) >> (8 * channel);
      const uint32_t bytes = 3 - channel;
      assert(window_.HoldsSamples(int64_t{p} + e, 4));
      const uint32_t differ = (Load32(v + e) ^ reversed) & ((1u << (8 * bytes)) - 1u);
      if (differ != 0) return std::min(e + static_cast<uint32_t>(std::countr_zero(differ)) / 8, limit);
      e += bytes;
      channel = 0;
      if (e >= limit) return limit;
    }
    column = 0;
    nx = int64_t{g.firstColumn} + dCol;
    ny += g.step;
  }
  return std::min(e, limit);
}

uint32_t LzMatcher::NeighbourRunLength(uint32_t p, int32_t dRow, int32_t dCol) const {
  const Geometry& g = geometry_;
  if (p < 1 || g.width == 0 || p < g.begin || p >= g.end) return 0;
  return RunFrom(p, Locate(p), dRow, dCol, std::min(kMaxMatchLength, g.end - p));
}

LzMatch LzMatcher::SearchChains(uint32_t h) const {
  const uint8_t* v = samples_;
  const int64_t P = position_;
  const Chain* chains = chains_.data();
  const uint16_t* next = next_.data();

  // The position behind a live slot is P - d with d in 1..W.
  const int32_t pSlot = static_cast<int32_t>(position_ % kMatchWindow);
  uint32_t len = 0;
  int64_t best = 0;
  uint32_t k = 3;
  uint32_t shift = 0;
  uint32_t remaining = chains[h].count;
  uint32_t steps = 0;
  uint32_t node = chains[h].head;
  // The least length a candidate must reach to be accepted: one more than len,
  // plus one for each step of the farther-match rejection that applies to its
  // distance (beyond farther1, beyond farther2). A candidate reaching it is
  // accepted; one falling short would be shorter or rejected, so a cheap test
  // of the bytes just before it skips most candidates.
  uint32_t need0 = 1;
  uint32_t farther1 = UINT32_MAX, farther2 = UINT32_MAX;
  while (remaining > 0 && steps < searchLimit_) {
    ++steps;
    int32_t d = pSlot - static_cast<int32_t>(node);
    if (d <= 0) d += static_cast<int32_t>(kMatchWindow);
    const uint32_t dist = static_cast<uint32_t>(d) + shift;
    if (dist > kMatchWindow) break;
    --remaining;

    bool accepted = false;
    if (dist % 3 == 0 && dist <= P) {
      const int64_t cand = P - dist;
      const uint32_t need = need0 + (dist > farther1) + (dist > farther2);
      if (need <= kMaxMatchLength) {
        assert(window_.HoldsSamples(cand, std::max<uint32_t>(need, 4)));
        const uint8_t* a = v + P;
        const uint8_t* b = v + cand;
        uint32_t differ;
        if (need >= 4) {
          differ = Load32(a + need - 4) ^ Load32(b + need - 4);
        } else {
          differ = (Load32(a) ^ Load32(b)) & ((1u << (8 * need)) - 1u);
        }
        if (differ == 0) {
          const uint32_t l = MatchLength(P, cand);
          if (l >= need) {
            len = l;
            best = cand;
            accepted = true;
            need0 = len + 1;
            if (len >= 3) {
              const uint32_t bestDist = dist;
              const uint32_t m = std::max<uint32_t>(bestDist, 4);
              farther1 = bestDist <= 256 ? std::max<uint32_t>(256, m * 64) : UINT32_MAX;
              farther2 = bestDist <= 4 ? std::max<uint32_t>(256, m * 4096) : UINT32_MAX;
            }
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
          if (chains[h2].count < remaining) {
            remaining = chains[h2].count;
            node = chains[h2].head;
            shift = k - 3;
            switched = true;
            break;
          }
        }
        if (switched) continue;
      }
    }
    node = next[node];
  }

  if (P + len > length_) len = length_ - position_;
  if (len < kMinMatchLength) return {};
  const LzMatch match{len, static_cast<uint32_t>((P - best) / 3 + 4)};
  return segment_ >= 1 ? NeighbourRuns(match) : match;
}

// Kept out of the chain search, which it would crowd out of registers.
__attribute__((noinline)) LzMatch LzMatcher::NeighbourRuns(LzMatch match) const {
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
  // A run that can be taken reaches the copy's length, at least 3 bytes, so
  // it covers the rest of its first pixel: the four neighbours are screened on
  // that pixel first, without a branch per comparison.
  const int64_t height = image_.Height(), width = image_.Width();
  const uint32_t firstMask = (1u << (8 * (3 - at.channel))) - 1u;
  assert(window_.HoldsSamples(position_, 4));
  const uint32_t first = Load32(samples_ + position_) & firstMask;
  uint32_t screened = 0;
  for (uint32_t code = 1; code <= 4; ++code) {
    const Offset& o = offsets[code - 1];
    const int64_t ny = at.y + o.row * hh, nx = at.x + o.column * hh;
    if (ny < 0 || ny >= height || nx < 0 || nx >= width) continue;
    const uint8_t* pixel = image_.Row(static_cast<uint32_t>(ny)) + 3 * nx;
    const uint32_t reversed = (uint32_t{pixel[2]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[0]} << 16) >> (8 * at.channel);
    screened |= static_cast<uint32_t>((reversed & firstMask) == first) << code;
  }
  if (screened == 0) return match;
  for (uint32_t code = 1; code <= 4; ++code) {
    if ((screened >> code & 1u) == 0) continue;  // its run is shorter than 3 bytes
    const Offset& o = offsets[code - 1];
    const uint32_t run = RunFrom(position_, at, o.row * hh, o.column * hh, limit);
    // Code 1 wins ties against a copy; the others only against a copy, so
    // among equal runs the lowest code stays.
    const bool take = code == 1 ? run >= match.length
                                : run > match.length || (run == match.length && match.distanceValue > 4);
    if (take) match = {run, code};
  }
  return match;
}

void LzMatcher::Advance(uint32_t count) {
  const uint32_t end = position_ + count;
  uint32_t slot = position_ % kMatchWindow;
  Chain* chains = chains_.data();
  uint16_t* next = next_.data();
  for (uint32_t p = position_; p < end; ++p) {
    if (p >= kMatchWindow) --chains[HashTriple(p - kMatchWindow)].count;
    Chain& chain = chains[HashTriple(p)];
    next[slot] = chain.head;
    chain.head = static_cast<uint16_t>(slot);
    ++chain.count;
    if (++slot == kMatchWindow) slot = 0;
  }
  position_ = end;
}

bool LzMatcher::FillBlock(LzBlock& block, ACEncoder& literal, ACEncoder& distance, bool replacementAnalysis,
                          uint32_t capacity) {
  return FillBlock(block, literal.Counts(), distance.Counts(), replacementAnalysis, capacity);
}

bool LzMatcher::FillBlock(LzBlock& block, uint32_t* literalCounts, uint32_t* distanceCounts,
                          bool replacementAnalysis, uint32_t capacity) {
  // Every symbol counted here is below 288: residual bytes, the end symbol,
  // length codes 257..285 and distance codes 0..29.
  EnsureWindow();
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
      // The analyses and the coding read the residuals a match covers.
      assert(window_.HoldsResiduals(position_, match.length) && window_.HoldsSamples(position_, match.length + 3));
      ++literalCounts[LengthCode(match.length)];
      ++distanceCounts[DistanceCode(match.distanceValue)];
      block.copyFlag[n] = 1;
      if (replacementAnalysis) {
        block.matchSource[n] = position_;
        block.matchAt[m] = n;
        ++m;
      }
      block.symbols[n] = static_cast<uint16_t>(match.length + 256);
      block.symbols[n + 1] = static_cast<uint16_t>(match.distanceValue);
      n += 2;
      // The next search starts with this chain entry; fetch it while inserting.
      __builtin_prefetch(&chains_[HashTriple(position_ + match.length)]);
      Advance(match.length);
    } else {
      assert(window_.HoldsResiduals(position_, 1));
      const uint8_t z = residuals_[position_];
      Advance(1);
      block.symbols[n] = z;
      ++literalCounts[z];
      ++n;
    }
  }
  ++literalCounts[kEndOfBlock];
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
