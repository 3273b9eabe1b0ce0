#include "model/color_model.h"

#include <algorithm>

#include "image/exceptions.h"
#include "image/parallel.h"
#include "model/messages.h"

namespace rvk {

namespace {

// Refuses what would make the pixel loops read or write outside a pixel.
void CheckTransformable(const BitmapImage& image, const ColorModelParams& p) {
  bool first = p.target1 != p.source1, second = p.target2 != p.source2;
  if (!first && !second) return;
  bool valid = image.BitCount() == 24 && (!first || (p.target1 <= 2 && p.source1 <= 2)) &&
               (!second || (p.target2 <= 2 && p.source2 <= 2));
  if (!valid) throw ERvkError(msg::kInvalidColorModel);
}

// byte[target] = byte[target] +/- byte[source] (mod 256) over every pixel of every row.
template <bool kAdd>
void TransformPair(BitmapImage& image, uint32_t target, uint32_t source) {
  const uint32_t rowBytes = image.Width() * 3;
  for (uint32_t y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t i = 0; i < rowBytes; i += 3) {
      uint8_t* px = row + i;
      px[target] = kAdd ? static_cast<uint8_t>(px[target] + px[source])
                        : static_cast<uint8_t>(px[target] - px[source]);
    }
  }
}

}  // namespace

void ApplyColorModel(BitmapImage& image, const ColorModelParams& params, unsigned threads) {
  CheckTransformable(image, params);
  const bool first = params.target1 != params.source1, second = params.target2 != params.source2;
  if (!first && !second) return;
  // Each pixel changes on its own, so both pairs go in one pass over the rows, the
  // first pair first. An absent pair's fields may name no channel: never touched.
  const uint32_t t1 = first ? params.target1 : params.target2, s1 = first ? params.source1 : params.source2;
  const uint32_t t2 = params.target2, s2 = params.source2;
  const bool both = first && second;
  const uint32_t width = image.Width(), rowsPerItem = 64;
  const size_t items = (size_t{image.Height()} + rowsPerItem - 1) / rowsPerItem;
  ParallelFor(threads, items, [&](size_t item) {
    const uint32_t begin = static_cast<uint32_t>(item * rowsPerItem);
    const uint32_t end = std::min(image.Height(), begin + rowsPerItem);
    for (uint32_t y = begin; y < end; ++y) {
      uint8_t* px = image.Row(y);
      if (both) {
        for (uint32_t x = 0; x < width; ++x, px += 3) {
          px[t1] = static_cast<uint8_t>(px[t1] - px[s1]);
          px[t2] = static_cast<uint8_t>(px[t2] - px[s2]);
        }
      } else {
        for (uint32_t x = 0; x < width; ++x, px += 3) px[t1] = static_cast<uint8_t>(px[t1] - px[s1]);
      }
    }
  });
}

void UndoColorModelPixels(BitmapImage& image, ColorModelParams& params) {
  CheckTransformable(image, params);
  if (params.target2 != params.source2) TransformPair<true>(image, params.target2, params.source2);
  params.target2 = params.source2 = 0;
  if (params.target1 != params.source1) TransformPair<true>(image, params.target1, params.source1);
  params.target1 = params.source1 = 0;
}

}  // namespace rvk
