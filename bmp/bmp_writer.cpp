#include "bmp/bmp_writer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "bmp/bmp_format.h"
#include "image/checked_size.h"
#include "image/exceptions.h"

namespace rvk {

using namespace bmp;

void BmpEncoder::CallProgressFunction(uint32_t percent) {
  if (ReportProgress(1, 1, percent)) throw EGraphicsAbort(msg::kAbort);
}

void BmpEncoder::WriteImage(std::ostream& output, BitmapImage& image) {
  const uint32_t bitCount = image.BitCount();
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24) {
    throw EBmpNotSupported(msg::kBmpNotSupported);
  }
  const uint32_t width = image.Width();
  const uint32_t height = image.Height();
  const uint32_t colorCount = bitCount == 24 ? 0 : image.ColorCount();
  const uint64_t rowBytes = RowDataBytes(width, bitCount);
  const uint64_t padded = PaddedRowBytes(width, bitCount);
  const uint64_t pixelBytes = padded * height;
  const uint64_t pixelOffset = kFileHeaderSize + kInfoHeaderSize + 4 * uint64_t{colorCount};
  const uint64_t fileSize = pixelOffset + pixelBytes;
  // A width or height above 2^31 - 1 would read back as negative, and a file
  // size beyond 32 bits would wrap: refuse rather than write a wrong file.
  if (width > INT32_MAX || height > INT32_MAX || fileSize > UINT32_MAX) {
    throw EBmpNotSupported(msg::kBmpNotSupported);
  }

  // File header, info header and colour map go out in one write.
  std::vector<uint8_t> head(pixelOffset, 0);
  PutLe16(&head[0], kFileType);
  PutLe32(&head[2], static_cast<uint32_t>(fileSize));
  PutLe32(&head[10], static_cast<uint32_t>(pixelOffset));
  uint8_t* info = &head[kFileHeaderSize];
  PutLe32(info, kInfoHeaderSize);
  PutLe32(info + 4, width);
  PutLe32(info + 8, height);
  PutLe16(info + 12, 1);  // planes
  PutLe16(info + 14, bitCount);
  // Readers take 2^bit count entries unless told otherwise, so a shorter
  // palette is announced in the colours-used field.
  if (colorCount > 0 && colorCount < (uint32_t{1} << bitCount)) PutLe32(info + kColorsUsedOffset, colorCount);
  for (uint32_t i = 0; i < colorCount; ++i) {
    const ColorMapEntry& color = image.ColorMap(i);
    uint8_t* entry = info + kInfoHeaderSize + 4 * size_t{i};
    entry[0] = color.blue;
    entry[1] = color.green;
    entry[2] = color.red;
  }
  output.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));

  CallProgressFunction(0);
  // The image buffer has the file's row order already. Without row padding it
  // is written as it is; otherwise rows are copied so that the file's padding
  // is zero whatever the image's padding bytes hold.
  const uint8_t* source = image.PixelData();
  std::unique_ptr<uint8_t[]> buffer;
  if (padded != rowBytes) buffer = std::make_unique_for_overwrite<uint8_t[]>(pixelBytes);
  // Rows without bytes need no work (an image of width 0 may have billions).
  for (uint32_t k = 0; k < height && rowBytes > 0; ++k) {
    CallProgressFunction(static_cast<uint32_t>(uint64_t{k} * 100 / height));
    if (buffer) {
      uint8_t* dst = buffer.get() + k * padded;
      std::memcpy(dst, image.Row(height - 1 - k), rowBytes);
      std::memset(dst + rowBytes, 0, padded - rowBytes);
    }
  }
  if (buffer) source = buffer.get();
  if (pixelBytes > 0) output.write(reinterpret_cast<const char*>(source), static_cast<std::streamsize>(pixelBytes));
  buffer.reset();
  CallProgressFunction(100);
}

}  // namespace rvk
