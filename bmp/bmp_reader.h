#pragma once
// Reads a Windows bitmap (1-, 4-, 8- or 24-bit, uncompressed or run-length
// 4-/8-bit) from a binary stream into a BitmapImage.
#include <cstdint>
#include <istream>

#include "image/bitmap_image.h"
#include "image/coder.h"

namespace rvk {

class BmpDecoder : public BitmapImageDecoder {
 public:
  // Reads one bitmap from the current position, sequentially. Where the stream
  // can tell its size, an uncompressed bitmap it cannot hold is refused before
  // the image is shaped (the position is restored after asking). Failures throw
  // the EGraphicsException family; the image then keeps whatever shape and
  // pixels it had reached.
  void ReadImage(std::istream& input, BitmapImage& image) override;

  // Pass 1 of 1; throws EGraphicsAbort when the callback asks to cancel.
  void CallProgressFunction(uint32_t percent);
};

}  // namespace rvk
