#pragma once
// Writes a BitmapImage as an uncompressed Windows bitmap: 40-byte info header,
// bottom-up rows, 4-byte colour-map entries (a palette shorter than 2^bit count
// is written as it is, with its length in the colours-used field).
#include <cstdint>
#include <ostream>

#include "image/bitmap_image.h"
#include "image/coder.h"

namespace rvk {

class BmpEncoder : public BitmapImageEncoder {
 public:
  // Writes the whole file at the stream's current position. Images it cannot
  // store (bit count other than 1, 4, 8, 24) are refused before any byte is
  // written. Output errors are not checked.
  void WriteImage(std::ostream& output, BitmapImage& image) override;

  // Pass 1 of 1; throws EGraphicsAbort when the callback asks to cancel.
  void CallProgressFunction(uint32_t percent);
};

}  // namespace rvk
