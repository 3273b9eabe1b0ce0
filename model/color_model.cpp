#include "model/color_model.h"

#include "image/exceptions.h"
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

void ApplyColorModel(BitmapImage& image, const ColorModelParams& params) {
  CheckTransformable(image, params);
  if (params.target1 != params.source1) TransformPair<false>(image, params.target1, params.source1);
  if (params.target2 != params.source2) TransformPair<false>(image, params.target2, params.source2);
}

void UndoColorModelPixels(BitmapImage& image, ColorModelParams& params) {
  CheckTransformable(image, params);
  if (params.target2 != params.source2) TransformPair<true>(image, params.target2, params.source2);
  params.target2 = params.source2 = 0;
  if (params.target1 != params.source1) TransformPair<true>(image, params.target1, params.source1);
  params.target1 = params.source1 = 0;
}

}  // namespace rvk
