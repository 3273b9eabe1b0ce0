#include "bmp/bmp_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <streambuf>
#include <string>

#include "bmp/bmp_format.h"
#include "image/checked_size.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

using namespace bmp;
using Traits = std::char_traits<char>;

[[noreturn]] void ThrowReadError() { throw EBmpFileReadError(msg::kBmpFileReadError); }
[[noreturn]] void ThrowCorrupt() { throw EBmpCorruptFile(msg::kBmpCorruptFile); }

// A short read anywhere before the run-length data means the file ended early.
void ReadExact(std::istream& input, void* dst, uint64_t n) {
  if (n == 0) return;
  input.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (static_cast<uint64_t>(input.gcount()) != n) ThrowReadError();
}

// Stops at end of file, so a huge header size or pixel-data offset in a small
// file fails at once instead of counting through bytes that are not there.
void Skip(std::istream& input, uint64_t n) {
  if (n == 0) return;
  input.ignore(static_cast<std::streamsize>(n));
  if (static_cast<uint64_t>(input.gcount()) != n) ThrowReadError();
}

// Refuses, before anything is allocated, shapes beyond kMaxImagePixels or whose
// padded pixel array does not fit in 32 bits. Each dimension is capped on its
// own as well, so an image of width 0 cannot make us walk billions of rows.
void CheckImageShape(uint64_t width, uint64_t height, uint32_t bitCount) {
  if (width > kMaxImagePixels || height > kMaxImagePixels || !CheckedMul(width, height, kMaxImagePixels) ||
      !PixelArrayBytes(width, height, bitCount)) {
    ThrowCorrupt();
  }
}

// Bytes left in the stream from the current position, when it can tell (a file
// can, a pipe cannot). The position is restored; no data is consumed.
std::optional<uint64_t> RemainingBytes(std::istream& input) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) return std::nullopt;
  const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return std::nullopt;
  const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  buffer->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return std::nullopt;
  return static_cast<uint64_t>(end - here);
}

// The stored pixel array already has the image's layout (padded rows, bottom
// row first), so it is read straight into the image with one read; only
// top-down files need their rows reversed in place.
void ReadUncompressed(BmpDecoder& decoder, std::istream& input, BitmapImage& image, bool topDown) {
  const uint32_t height = image.Height();
  const uint64_t rowBytes = RowDataBytes(image.Width(), image.BitCount());
  const uint64_t padded = image.RowWidth();
  uint8_t* pixels = image.PixelData();
  // In pieces: where the stream's size was unknown, a short file then stops
  // after the pages it filled, since the image's untouched pages cost nothing.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  for (uint64_t done = 0, total = padded * height; done < total;) {
    const uint64_t n = total - done < kPiece ? total - done : kPiece;
    ReadExact(input, pixels + done, n);
    done += n;
  }

  // Rows without bytes need no work; skipping them keeps an image of width 0
  // and 2^28 rows from costing seconds of empty reports.
  const bool reportRows = (topDown || image.BitCount() != 24) && rowBytes > 0;
  if (!reportRows && padded == rowBytes) return;
  for (uint32_t k = 0; k < height; ++k) {
    if (reportRows) decoder.CallProgressFunction(static_cast<uint32_t>(uint64_t{k} * 100 / height));
    uint8_t* fileRow = pixels + k * padded;
    if (topDown) {
      const uint32_t mirror = height - 1 - k;
      if (k < mirror) std::swap_ranges(fileRow, fileRow + rowBytes, pixels + mirror * padded);
    }
    // Image padding stays zero: the file's padding bytes are not pixels.
    if (padded > rowBytes) std::memset(fileRow + rowBytes, 0, padded - rowBytes);
  }
}

// Even columns take the high nibble and clear the low one; odd columns OR in.
inline void StoreNibble(uint8_t* row, int64_t column, uint8_t pixel) {
  if (column & 1) {
    row[column >> 1] |= pixel;
  } else {
    row[column >> 1] = static_cast<uint8_t>(pixel << 4);
  }
}

// Run-length data, read pair by pair from the stream buffer. The cursor is
// kept in 64 bits and checked only where pixels are written, so deltas and
// line ends may move it anywhere (a valid file may end with the cursor past
// the last row) but no write can leave the image.
template <uint32_t kBits>
void DecodeRunLength(BmpDecoder& decoder, std::istream& input, BitmapImage& image) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) ThrowReadError();
  const uint32_t height = image.Height();
  const int64_t width = image.Width();
  int64_t row = int64_t{height} - 1;
  int64_t column = 0;
  bool ended = false;

  // Returns the row to write `count` pixels into at the cursor.
  auto target = [&](int64_t count) -> uint8_t* {
    if (row < 0 || row >= int64_t{height} || column + count > width) ThrowCorrupt();
    return image.Row(static_cast<uint32_t>(row));
  };

  while (!ended && !Traits::eq_int_type(buffer->sgetc(), Traits::eof())) {
    // Unsigned 32-bit on purpose: a cursor moved above the top row reports
    // more than 100. An image without rows reports 0 rather than divide by 0.
    const uint32_t percent =
        height == 0 ? 0 : static_cast<uint32_t>(int64_t{height} - 1 - row) * 100u / height;
    decoder.CallProgressFunction(percent);

    const int first = buffer->sbumpc();
    const int second = buffer->sbumpc();
    if (Traits::eq_int_type(second, Traits::eof())) break;

    if (first != 0) {
      uint8_t* dst = target(first);
      if constexpr (kBits == 8) {
        std::memset(dst + column, second, static_cast<size_t>(first));
      } else {
        const uint8_t pair[2] = {static_cast<uint8_t>(second >> 4), static_cast<uint8_t>(second & 15)};
        for (int i = 0; i < first; ++i) StoreNibble(dst, column + i, pair[i & 1]);
      }
      column += first;
      continue;
    }

    switch (second) {
      case 0:  // end of line
        row -= 1;
        column = 0;
        break;
      case 1:  // end of bitmap
        ended = true;
        break;
      case 2: {  // delta, unchecked until the next write
        const int dx = buffer->sbumpc();
        const int dy = buffer->sbumpc();
        if (Traits::eq_int_type(dy, Traits::eof())) ThrowCorrupt();
        column += dx;
        row -= dy;
        break;
      }
      default: {  // absolute run of `second` pixels, padded to a 16-bit boundary
        const int n = second;
        uint8_t* dst = target(n);
        if constexpr (kBits == 8) {
          if (buffer->sgetn(reinterpret_cast<char*>(dst + column), n) != n) ThrowCorrupt();
          if (n & 1) buffer->sbumpc();
        } else {
          uint8_t packed[128];
          const int bytes = (n + 1) / 2;
          if (buffer->sgetn(reinterpret_cast<char*>(packed), bytes) != bytes) ThrowCorrupt();
          for (int i = 0; i < n; ++i) {
            const uint8_t byte = packed[i >> 1];
            StoreNibble(dst, column + i, (i & 1) ? (byte & 15) : (byte >> 4));
          }
          if (n % 4 == 1 || n % 4 == 2) buffer->sbumpc();
        }
        column += n;
        break;
      }
    }
  }
  if (!ended) {
    input.setstate(std::ios::eofbit);
    ThrowCorrupt();
  }
}

}  // namespace

void BmpDecoder::CallProgressFunction(uint32_t percent) {
  if (ReportProgress(1, 1, percent)) throw EGraphicsAbort(msg::kAbort);
}

void BmpDecoder::ReadImage(std::istream& input, BitmapImage& image) {
  uint8_t fileHeader[kFileHeaderSize];
  ReadExact(input, fileHeader, kFileHeaderSize);
  if (GetLe16(fileHeader) != kFileType) throw EBmpNotABmpFile(msg::kBmpNotABmpFile);
  const uint32_t pixelOffset = GetLe32(fileHeader + 10);
  uint64_t consumed = kFileHeaderSize;

  uint8_t header[kInfoHeaderSize];
  ReadExact(input, header, 4);
  const uint32_t headerSize = GetLe32(header);
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bitCount = 0;
  uint32_t compression = kCompressionNone;
  uint32_t entrySize = 0;
  if (headerSize == kCoreHeaderSize) {
    ReadExact(input, header + 4, kCoreHeaderSize - 4);
    width = GetLe16(header + 4);
    height = GetLe16(header + 6);
    bitCount = GetLe16(header + 10);
    entrySize = 3;
    consumed += kCoreHeaderSize;
  } else if (headerSize >= kInfoHeaderSize) {
    ReadExact(input, header + 4, kInfoHeaderSize - 4);
    width = static_cast<int32_t>(GetLe32(header + 4));
    height = static_cast<int32_t>(GetLe32(header + 8));
    bitCount = GetLe16(header + 14);
    compression = GetLe32(header + 16);
    entrySize = 4;
    consumed += kInfoHeaderSize;
    Skip(input, headerSize - kInfoHeaderSize);
    consumed += headerSize - kInfoHeaderSize;
  } else {
    ThrowCorrupt();
  }

  bool supported = false;
  switch (bitCount) {
    case 1: supported = compression == kCompressionNone; break;
    case 4: supported = compression == kCompressionNone || compression == kCompressionRle4; break;
    case 8: supported = compression == kCompressionNone || compression == kCompressionRle8; break;
    case 24: supported = compression == kCompressionNone; break;
    default: break;
  }
  if (!supported) throw EBmpNotSupported(msg::kBmpNotSupported);
  const uint32_t colorCount = bitCount == 24 ? 0 : uint32_t{1} << bitCount;

  // A negative width means nothing; a height of -2^31 has no magnitude in 32 bits.
  if (width < 0 || height == INT32_MIN) ThrowCorrupt();
  const bool topDown = height < 0;
  const uint64_t rows = static_cast<uint64_t>(topDown ? -height : height);
  CheckImageShape(static_cast<uint64_t>(width), rows, bitCount);
  // An uncompressed file must still hold its colour map and whole pixel array;
  // a header claiming more than that is refused before anything is allocated.
  // Only a read that would surely fail is refused here, so each file keeps the
  // message it would get from reading: a map that overruns the pixel offset is
  // corrupt (found below), not short.
  if (compression == kCompressionNone) {
    const uint64_t mapBytes = uint64_t{colorCount} * entrySize;
    const uint64_t pixelBytes = PaddedRowBytes(static_cast<uint64_t>(width), bitCount) * rows;
    const auto remaining = RemainingBytes(input);
    if (remaining && (*remaining < mapBytes ||
                      (consumed + mapBytes <= pixelOffset && *remaining < pixelOffset - consumed + pixelBytes)))
      ThrowReadError();
  }
  image.SetSize(colorCount, bitCount, static_cast<uint32_t>(width), static_cast<uint32_t>(rows));

  // Always 2^bit count entries, whatever the colours-used field says.
  uint8_t map[256 * 4];
  const uint32_t mapBytes = colorCount * entrySize;
  ReadExact(input, map, mapBytes);
  for (uint32_t i = 0; i < colorCount; ++i) {
    const uint8_t* entry = map + i * entrySize;
    ColorMapEntry& color = image.ColorMap(i);
    color.blue = entry[0];
    color.green = entry[1];
    color.red = entry[2];
  }
  consumed += mapBytes;

  if (consumed > pixelOffset) ThrowCorrupt();
  Skip(input, pixelOffset - consumed);

  CallProgressFunction(0);
  if (compression == kCompressionNone) {
    ReadUncompressed(*this, input, image, topDown);
  } else {
    // Run-length bitmaps are always stored bottom-up.
    if (topDown) ThrowCorrupt();
    if (bitCount == 8) {
      DecodeRunLength<8>(*this, input, image);
    } else {
      DecodeRunLength<4>(*this, input, image);
    }
  }
  CallProgressFunction(100);
}

}  // namespace rvk
