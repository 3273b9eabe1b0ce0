// Handlers of the critical chunks "IHDR" and "PLTE".
#include <iostream>

#include "container/byte_order.h"
#include "container/messages.h"
#include "container/chunk_reader.h"
#include "image/checked_size.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

// Name of a header colour type, for the verbose listing only; any code outside 0, 2, 3, 4 and 6
// prints as "invalid", so a bad value can still be listed before validation rejects it.
const char* ColorTypeName(int32_t colorType) {
  switch (colorType) {
    case 0: return "grayscale";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grayscale/alpha";
    case 6: return "RGB/alpha";
    default: return "invalid";
  }
}

// Name of the interlace method for the listing; 0 and 1 are the only methods the header check
// accepts.
const char* InterlaceName(uint32_t method) {
  switch (method) {
    case 0: return "none";
    case 1: return "Adam7";
    default: return "unknown";
  }
}

}  // namespace

// Parses the 13-byte header big-endian, lists it, validates every field, checks the size limits,
// and only then shapes the image. Example: grey at depth 2 without interlace gives 4 colours
// stored at 8 bits per pixel; grey at depth 4 gives 16 colours at 4 bits; grey at depth 16 gives
// 256 colours at 8 bits.
void ChunkReader::ProcessHeaderChunk() {
  // The flag is set before the length test, so any second header is refused as a duplicate,
  // whatever its length.
  if (headerSeen_) throw ERvkError(msg::kDuplicateIhdrBlock);
  headerSeen_ = true;
  if (chunkLength_ != 13) throw ERvkError(msg::kInvalidHeaderLength);

  const uint8_t* data = chunkData_.data();
  width_ = GetBigEndian32(data);
  height_ = GetBigEndian32(data + 4);
  bitDepth_ = data[8];
  // Read as a signed byte, so codes 128 to 255 become negative; they fail the colour-type check
  // below.
  colorType_ = static_cast<int8_t>(data[9]);
  compressionMethod_ = data[10];
  filterMethod_ = data[11];
  interlaceMethod_ = data[12];

  // Listed before validation, so that invalid values show too.
  if (verboseOutput_) {
    *console_ << " Image Dimensions: " << height_ << " x " << width_ << std::endl;
    *console_ << " Bit Depth: " << uint32_t{bitDepth_} << std::endl;
    *console_ << " Color Type: (" << colorType_ << ") " << ColorTypeName(colorType_) << std::endl;
    *console_ << " Compression Method: " << uint32_t{compressionMethod_} << std::endl;
    *console_ << " Filter Method: " << uint32_t{filterMethod_} << std::endl;
    *console_ << " Interlace Method: (" << uint32_t{interlaceMethod_} << ") " << InterlaceName(interlaceMethod_)
              << std::endl;
  }

  if (compressionMethod_ != 0) throw ERvkError(msg::kInvalidCompressionMethod);
  if (filterMethod_ != 0) throw ERvkError(msg::kInvalidFilterMethod);
  if (interlaceMethod_ > 1) throw ERvkError(msg::kInvalidInterlaceMethod);
  switch (bitDepth_) {
    case 1: case 2: case 4: case 8: case 16: break;
    default: throw ERvkError(msg::kInvalidBitDepth);
  }
  // Colour types 4 and 6 count here as well as 2, so grey/alpha also needs depth 8 or 16.
  bool trueColor = colorType_ == 2 || colorType_ == 4 || colorType_ == 6;
  if (trueColor && bitDepth_ != 8 && bitDepth_ != 16) throw ERvkError(msg::kInvalidBitDepthForColorType);
  if (colorType_ == 3 && bitDepth_ == 16) throw ERvkError(msg::kInvalidBitDepthForColorType);
  // A type that is neither true colour nor 0 or 3 is reported here only after the depth checks,
  // because those checks never fire for such a type.
  if (!trueColor && colorType_ != 0 && colorType_ != 3) throw ERvkError(msg::kInvalidColorType);

  uint32_t colorCount, bitsPerPixel;
  if (colorType_ == 2 || colorType_ == 6) {
    colorCount = 0;
    bitsPerPixel = 24;
  } else if (bitDepth_ == 16) {
    colorCount = 256;
    bitsPerPixel = 8;
  } else {
    colorCount = 1u << bitDepth_;
    // Two-bit pixels, and every interlaced grey or palette image, are kept at 8 bits.
    bitsPerPixel = (interlaceMethod_ == 1 || bitDepth_ == 2) ? 8 : bitDepth_;
  }

  // The header alone must not make us allocate beyond the stated limits.
  if (!AllowedImageShape(width_, height_, bitsPerPixel)) throw ERvkError(msg::kImageTooLarge);
  // Width times height is computed in 64 bits, so two large 32-bit dimensions cannot wrap to a
  // small product.
  if (uint64_t{width_} * height_ > pixelLimit_) throw ERvkError(msg::kPixelLimitExceeded);
  // Without an image the header fields and headerSeen_ stay set, but no map or pixel buffer
  // exists.
  if (image_ == nullptr) return;  // reading the header only
  image_->SetSize(colorCount, bitsPerPixel, width_, height_);

  // Grey ramp: at depth 2, top is 3 and the levels are 0, 85, 170, 255. At depth 8 or 16 the map
  // is the identity over 256 entries. Palette images get their map from "PLTE" instead.
  if (colorType_ == 0 || colorType_ == 4) {
    if (bitDepth_ <= 4) {
      uint32_t top = (1u << bitDepth_) - 1;
      for (uint32_t j = 0; j <= top; ++j) {
        uint8_t level = static_cast<uint8_t>(j * 255 / top);
        image_->ColorMap(j) = ColorMapEntry{level, level, level};
      }
    } else {
      for (uint32_t i = 0; i < 256; ++i) {
        uint8_t level = static_cast<uint8_t>(i);
        image_->ColorMap(i) = ColorMapEntry{level, level, level};
      }
    }
  }
}

// Checks the palette against the header and its own length (whole RGB triples, at most 256 of
// them), then copies the entries into the colour map.
void ChunkReader::ProcessPaletteChunk() {
  if (paletteSeen_) throw ERvkError(msg::kDuplicatePlteBlock);
  paletteSeen_ = true;
  // A palette chunk read while colorType_ still holds 0 is refused here.
  if (colorType_ == 0 || colorType_ == 4) throw ERvkError(msg::kGrayscaleWithPlte);
  if (chunkLength_ % 3 != 0) throw ERvkError(msg::kPlteLengthNotDivisible);
  if (chunkLength_ > 768) throw ERvkError(msg::kPlteLengthTooLarge);
  // The count is kept even for true-colour images, where the entries themselves are not stored.
  paletteEntryCount_ = chunkLength_ / 3;
  if (colorType_ == 2 || colorType_ == 6) return;  // a suggestion only; the image keeps no map
  const uint8_t* data = chunkData_.data();
  for (uint32_t i = 0; i < paletteEntryCount_; ++i) {
    ColorMapEntry& entry = image_->ColorMap(i);  // beyond 2^depth entries: ESubscriptOutOfRange
    entry.red = data[3 * i];
    entry.green = data[3 * i + 1];
    entry.blue = data[3 * i + 2];
  }
}

}  // namespace rvk
