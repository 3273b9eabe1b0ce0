#pragma once
// Reads a Windows bitmap from a binary stream into a BitmapImage: 1-, 4-, 8-
// and 24-bit, uncompressed or run-length 4-/8-bit, keep their bit count (a
// palette always has 2^bit count entries, those the file omits black); 16- and
// 32-bit ones, plain or with colour masks, become 24-bit images.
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
  // pixels it had reached. Pixels that 24 bits cannot hold (colour fields
  // wider than 8 bits, alpha that is not opaque) are refused as
  // EBmpNotSupported with the messages of bmp/messages.h.
  void ReadImage(std::istream& input, BitmapImage& image) override;

  // Pass 1 of 1; throws EGraphicsAbort when the callback asks to cancel.
  void CallProgressFunction(uint32_t percent);
};

}  // namespace rvk
