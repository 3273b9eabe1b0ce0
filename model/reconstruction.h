#pragma once
// The decoder's inverse of the model selection: pulls the stream bytes in
// lattice order and writes the final samples straight into the image rows.
// A template over the byte source, so that the model needs no entropy code
// and the per-byte calls inline.
#include <cstdint>
#include <functional>
#include <type_traits>
#include <iostream>
#include <vector>
#include <ostream>

#include "image/bitmap_image.h"
#include "image/clock.h"
#include "model/lattice.h"
#include "model/predictors.h"
#include "model/token_batch.h"

namespace rvk {

namespace reconstruction_detail {

// What one lattice row needs; the mode is chosen once per row by template.
template <class Stream>
struct RowContext {
  BitmapImage& image;
  Stream& stream;
  uint32_t width;
  uint32_t height;
  uint32_t step;  // B
  uint32_t half;  // h = B / 2
};

struct NoCursor {};
template <class Stream>
struct CursorOf {
  using type = NoCursor;
};
template <class Stream>
  requires requires { typename Stream::Cursor; }
struct CursorOf<Stream> {
  using type = typename Stream::Cursor;
};

// Pulls a row's bytes. A stream that offers a cursor keeps its literal
// coder's state in it, a local of the row loop, so that the coder's chain of
// dependent operations never waits on memory; any other byte source (a test's)
// answers NextByte, ResidualFlag and NeighbourMode.
template <class Stream>
class RowPuller {
 public:
  static constexpr bool kHasCursor = !std::is_same_v<typename CursorOf<Stream>::type, NoCursor>;

  explicit RowPuller(Stream& stream) : stream_(stream) {
    if constexpr (kHasCursor) cursor_ = stream.OpenCursor();
  }
  ~RowPuller() {
    if constexpr (kHasCursor) stream_.CloseCursor(cursor_);
  }
  RowPuller(const RowPuller&) = delete;
  RowPuller& operator=(const RowPuller&) = delete;

  PulledByte Next() {
    if constexpr (kHasCursor) {
      return stream_.Pull(cursor_);
    } else {
      const uint8_t value = stream_.NextByte();
      return {value, stream_.ResidualFlag(), static_cast<uint8_t>(stream_.NeighbourMode())};
    }
  }

 private:
  Stream& stream_;
  typename CursorOf<Stream>::type cursor_{};
};

// Takes the delivered byte to its final value. A literal is a residual (a raw
// sample when `predicted` is false), a copied byte is final, and a neighbour
// run takes the neighbour `mode` (1..4) of the four given.
template <bool kPredicted, typename Neighbours, typename Prediction>
inline uint8_t FinalValue(const PulledByte& byte, const Neighbours& neighbours, const Prediction& prediction) {
  if (!byte.residual) return byte.value;
  if (byte.neighbourMode == 0) {
    if constexpr (kPredicted) return static_cast<uint8_t>(byte.value + prediction());
    return byte.value;
  }
  return neighbours(byte.neighbourMode);
}

// Centre lattice: diagonal neighbours UL, UR, DR, DL, plus L2 and U2 for modes 4 and 5.
template <uint32_t kMode, class Stream>
void CentreRow(RowContext<Stream>& ctx, uint32_t y) {
  constexpr bool kPredicted = kMode == 1 || kMode == 2 || kMode == 4 || kMode == 5;
  const uint32_t width = ctx.width, step = ctx.step, h = ctx.half;
  uint8_t* current = ctx.image.Row(y);
  const uint8_t* up = ctx.image.Row(y - h);  // y >= h on this lattice
  const uint8_t* down = y + h < ctx.height ? ctx.image.Row(y + h) : nullptr;
  const uint8_t* up2 = y >= step ? ctx.image.Row(y - step) : nullptr;
  Stream& stream = ctx.stream;
  RowPuller<Stream> puller(stream);
  for (uint32_t x = h; x < width; x += step) {
    const bool hasRight = x + h < width;
    const bool hasLeft2 = x >= step;
    const uint32_t left = 3 * (x - h), centre = 3 * x, right = 3 * (x + h);
    for (int c = 2; c >= 0; --c) {
      auto ul = [&] { return up[left + c]; };
      auto ur = [&] { return hasRight ? up[right + c] : uint8_t{0}; };
      auto dr = [&] { return hasRight && down ? down[right + c] : uint8_t{0}; };
      auto dl = [&] { return down ? down[left + c] : uint8_t{0}; };
      auto neighbours = [&](uint32_t n) -> uint8_t {
        switch (n) {
          case 1: return ul();
          case 2: return ur();
          case 3: return dr();
          default: return dl();
        }
      };
      auto prediction = [&]() -> uint8_t {
        if constexpr (kMode == 1) return PredictDirectional(ul(), ur(), dr(), dl());
        if constexpr (kMode == 2) return PredictBracketed(ul(), ur(), dr(), dl());
        uint8_t l2 = hasLeft2 ? current[centre - 3 * step + c] : uint8_t{0};
        uint8_t u2 = up2 ? up2[centre + c] : uint8_t{0};
        if constexpr (kMode == 4) return PredictMidpoint(ul(), ur(), dr(), dl(), l2, u2);
        return PredictShiftMatch(ul(), ur(), dr(), dl(), l2, u2);
      };
      uint8_t value = FinalValue<kPredicted>(puller.Next(), neighbours, prediction);
      current[centre + c] = value;
      stream.StoreOutput(value);
    }
  }
}

// Column and row lattices: cross neighbours left, up, right, down.
template <uint32_t kMode, class Stream>
void CrossRow(RowContext<Stream>& ctx, uint32_t y, uint32_t firstColumn) {
  constexpr bool kPredicted = kMode == 1 || kMode == 2;
  const uint32_t width = ctx.width, step = ctx.step, h = ctx.half;
  uint8_t* current = ctx.image.Row(y);
  const uint8_t* up = y >= h ? ctx.image.Row(y - h) : nullptr;
  const uint8_t* down = y + h < ctx.height ? ctx.image.Row(y + h) : nullptr;
  Stream& stream = ctx.stream;
  RowPuller<Stream> puller(stream);
  for (uint32_t x = firstColumn; x < width; x += step) {
    const bool hasLeft = x >= h;
    const bool hasRight = x + h < width;
    const uint32_t centre = 3 * x;
    for (int c = 2; c >= 0; --c) {
      auto l = [&] { return hasLeft ? current[centre - 3 * h + c] : uint8_t{0}; };
      auto u = [&] { return up ? up[centre + c] : uint8_t{0}; };
      auto r = [&] { return hasRight ? current[centre + 3 * h + c] : uint8_t{0}; };
      auto d = [&] { return down ? down[centre + c] : uint8_t{0}; };
      auto neighbours = [&](uint32_t n) -> uint8_t {
        switch (n) {
          case 1: return l();
          case 2: return u();
          case 3: return r();
          default: return d();
        }
      };
      auto prediction = [&]() -> uint8_t {
        if constexpr (kMode == 1) return PredictDirectional(l(), u(), r(), d());
        return PredictBracketed(l(), u(), r(), d());
      };
      uint8_t value = FinalValue<kPredicted>(puller.Next(), neighbours, prediction);
      current[centre + c] = value;
      stream.StoreOutput(value);
    }
  }
}

template <class Stream>
void DecodeCentreRow(RowContext<Stream>& ctx, uint32_t y, uint32_t mode) {
  switch (mode) {
    case 1: CentreRow<1, Stream>(ctx, y); break;
    case 2: CentreRow<2, Stream>(ctx, y); break;
    case 4: CentreRow<4, Stream>(ctx, y); break;
    case 5: CentreRow<5, Stream>(ctx, y); break;
    default: CentreRow<3, Stream>(ctx, y); break;  // any other mode predicts 0: raw samples
  }
}

template <class Stream>
void DecodeCrossRow(RowContext<Stream>& ctx, uint32_t y, uint32_t firstColumn, uint32_t mode) {
  switch (mode) {
    case 1: CrossRow<1, Stream>(ctx, y, firstColumn); break;
    case 2: CrossRow<2, Stream>(ctx, y, firstColumn); break;
    default: CrossRow<3, Stream>(ctx, y, firstColumn); break;
  }
}

// Coarse grid of step S, predicted with Paeth when row 0's filter byte says so.
// Neighbour modes are not consulted here: a run's placeholder is a residual like any literal.
template <class Stream>
void DecodeCoarseGrid(BitmapImage& image, Stream& stream, uint32_t width, uint32_t height, uint32_t step,
                      bool paeth) {
  for (uint32_t y = 0; y < height; y += step) {
    uint8_t* current = image.Row(y);
    const uint8_t* up = y >= step ? image.Row(y - step) : nullptr;
    for (uint32_t x = 0; x < width; x += step) {
      const uint32_t centre = 3 * x;
      const bool hasLeft = x >= step;
      for (int c = 2; c >= 0; --c) {
        uint8_t value = stream.NextByte();
        if (paeth && stream.ResidualFlag()) {
          uint8_t left = hasLeft ? current[centre - 3 * step + c] : uint8_t{0};
          uint8_t above = up ? up[centre + c] : uint8_t{0};
          uint8_t upperLeft = hasLeft && up ? up[centre - 3 * step + c] : uint8_t{0};
          value = static_cast<uint8_t>(value + PredictPaeth(left, above, upperLeft));
        }
        current[centre + c] = value;
        stream.StoreOutput(value);
      }
    }
  }
}

// The lattices' rows in stream order after the coarse grid, level by level from
// the coarse step down to 2, each with the mode its filter field gives (a field
// of 0 keeps the mode of the row before), and the timing line once the first
// four layers are complete: the walk both decoding passes share.
template <class CentreRowFn, class CrossRowFn>
void WalkLattices(uint32_t height, uint32_t coarseStep, const std::vector<uint8_t>& filters, const ClockTime& start,
                  std::ostream& console, CentreRowFn&& centreRow, CrossRowFn&& crossRow) {
  uint32_t levelIndex = 0;
  for (uint32_t step = coarseStep; step >= 2; step /= 2, ++levelIndex) {
    const uint32_t h = step / 2;
    uint32_t mode = kModeRaw;
    for (uint32_t y = h; y < height; y += step) {
      const uint32_t field = filters[y] & 0x0F;
      if (field != 0) mode = field;
      centreRow(y, step, mode);
    }
    mode = kModeRaw;
    for (uint32_t y = h; y < height; y += step) {
      const uint32_t field = (filters[y] >> 4) & 3;
      if (field != 0) mode = field;
      crossRow(y, 0, step, mode);
    }
    // The row lattice's field lives in the filter byte of the row below it;
    // the last row, whose carrier lies beyond the image, keeps the mode.
    mode = kModeRaw;
    for (uint32_t y = 0; y < height; y += step) {
      if (y + h < height) {
        const uint32_t field = filters[y + h] >> 6;
        if (field != 0) mode = field;
      }
      crossRow(y, h, step, mode);
    }
    if (levelIndex == 2) {
      // Coarse grid and three levels: the first four layers are complete.
      console << '\n' << "decode predict 4 shar " << ElapsedMilliseconds(start, ClockNow()) << " milliseconds "
              << std::flush;
    }
  }
}

}  // namespace reconstruction_detail

// Rebuilds the whole image (24 bits per pixel, already sized) from the stream's
// tokens, batch by batch in lattice order; each batch's final sample values go
// back through BatchDone. `progress` receives 0 at the start; the timing lines
// and the batches' notes go to `console`. A batch that carries an error is
// reconstructed as far as it was decoded, then its error is rethrown.
void ReconstructFromTokens(BitmapImage& image, TokenSource& tokens, const std::function<void(uint32_t)>& progress,
                           std::ostream& console);

// Decodes the whole image (24 bits per pixel, already sized) from `stream` (the
// data-stream decoder: NextByte, ResidualFlag, NeighbourMode, StoreOutput),
// which stands right after the first block header. Each final sample goes back
// through StoreOutput. `progress` receives 0 at the start; the timing lines go
// to `console`. Failures are the
// stream decoder's exceptions; the samples decoded so far stay in the image.
template <class Stream>
void ReconstructImage(BitmapImage& image, Stream& stream, const std::function<void(uint32_t)>& progress,
                      std::ostream& console) {
  using namespace reconstruction_detail;
  progress(0);
  const uint32_t width = image.Width(), height = image.Height();

  // One filter byte per row. Grown as bytes arrive rather than sized from the
  // header, since a very tall empty image costs nothing until its stream does.
  std::vector<uint8_t> filters;
  filters.reserve(height < (1u << 20) ? height : (1u << 20));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t value = stream.NextByte();
    filters.push_back(value);
    stream.StoreOutput(value);
  }

  const ClockTime start = ClockNow();
  const uint32_t levels = LevelCount(width, height);
  const uint32_t coarseStep = 1u << levels;

  DecodeCoarseGrid(image, stream, width, height, coarseStep, height > 0 && filters[0] == kPaethFilterByte);

  WalkLattices(height, coarseStep, filters, start, console,
               [&](uint32_t y, uint32_t step, uint32_t mode) {
                 RowContext<Stream> ctx{image, stream, width, height, step, step / 2};
                 DecodeCentreRow(ctx, y, mode);
               },
               [&](uint32_t y, uint32_t firstColumn, uint32_t step, uint32_t mode) {
                 RowContext<Stream> ctx{image, stream, width, height, step, step / 2};
                 DecodeCrossRow(ctx, y, firstColumn, mode);
               });

  console << '\n' << "decode predict " << ElapsedMilliseconds(start, ClockNow()) << " milliseconds "
            << std::flush;
}

}  // namespace rvk
