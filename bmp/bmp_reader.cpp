#include "bmp/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "bmp/bmp_format.h"
#include "bmp/messages.h"
#include "image/checked_size.h"
#include "image/exceptions.h"
#include "image/stream_bytes.h"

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

// Refuses, before anything is allocated, shapes that may not be allocated.
void CheckImageShape(uint64_t width, uint64_t height, uint32_t bitCount) {
  if (!AllowedImageShape(width, height, bitCount)) ThrowCorrupt();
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

// One colour field of a 16- or 32-bit pixel and its expansion to 8 bits.
struct Field {
  uint32_t mask = 0;
  uint32_t shift = 0;
  uint8_t expand[256] = {};
};

// How 16- and 32-bit pixels become blue, green, red bytes. Every pixel must
// hold `checkValue` in the bits of `checkMask`: an alpha field must be all
// ones (opaque), and without compression the bits no field claims must be all
// zeros or all ones alike, since some writers keep alpha there.
struct TrueColourLayout {
  uint32_t bytesPerPixel = 0;
  Field red, green, blue;
  uint32_t checkMask = 0;
  uint32_t checkValue = 0;
  bool spareBitsDecideCheck = false;  // checkValue comes from the first pixel
};

bool Contiguous(uint32_t mask) { return mask != 0 && ((mask + (mask & (0u - mask))) & mask) == 0; }

[[noreturn]] void ThrowAlpha() { throw EBmpNotSupported(msg::kBmpAlphaChannel); }

// Exact rounding of v * 255 / (2^n - 1), so a field of n bits spans 0..255.
void SetField(Field& field, uint32_t mask) {
  field.mask = mask;
  field.shift = static_cast<uint32_t>(std::countr_zero(mask));
  const uint32_t max = (mask >> field.shift);
  for (uint32_t v = 0; v <= max; ++v) field.expand[v] = static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Masks are red, green, blue, alpha (0: none). Malformed masks are corrupt;
// fields wider than 8 bits are valid but cannot be kept in 24-bit pixels.
TrueColourLayout MakeTrueColourLayout(uint32_t bitCount, bool bitFields, const uint32_t masks[4]) {
  TrueColourLayout layout;
  layout.bytesPerPixel = bitCount / 8;
  const uint32_t range = bitCount == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  uint32_t r = masks[0], g = masks[1], b = masks[2], a = masks[3];
  if (!bitFields) {
    r = bitCount == 16 ? 0x7C00 : 0xFF0000;
    g = bitCount == 16 ? 0x03E0 : 0x00FF00;
    b = bitCount == 16 ? 0x001F : 0x0000FF;
    a = 0;
  }
  for (uint32_t m : {r, g, b}) {
    if (!Contiguous(m) || (m & ~range) != 0) ThrowCorrupt();
  }
  if (a != 0 && (!Contiguous(a) || (a & ~range) != 0)) ThrowCorrupt();
  if (((r & g) | (r & b) | (g & b) | (a & (r | g | b))) != 0) ThrowCorrupt();
  for (uint32_t m : {r, g, b}) {
    if (std::popcount(m) > 8) throw EBmpNotSupported(msg::kBmpFieldsTooWide);
  }
  SetField(layout.red, r);
  SetField(layout.green, g);
  SetField(layout.blue, b);
  if (bitFields) {
    layout.checkMask = layout.checkValue = a;
  } else {
    layout.checkMask = range & ~(r | g | b);
    layout.spareBitsDecideCheck = true;
  }
  return layout;
}

template <uint32_t kBytes>
void ConvertPixels(const uint8_t* src, uint8_t* dst, uint64_t count, const TrueColourLayout& f) {
  for (uint64_t i = 0; i < count; ++i, src += kBytes, dst += 3) {
    const uint32_t v = kBytes == 2 ? GetLe16(src) : GetLe32(src);
    if ((v & f.checkMask) != f.checkValue) ThrowAlpha();
    dst[0] = f.blue.expand[(v & f.blue.mask) >> f.blue.shift];
    dst[1] = f.green.expand[(v & f.green.mask) >> f.green.shift];
    dst[2] = f.red.expand[(v & f.red.mask) >> f.red.shift];
  }
}

// 16- and 32-bit rows into a 24-bit image, row by row through a buffer of at
// most 1 MiB, so that a short stream stops before a huge row costs memory.
void ReadTrueColour(BmpDecoder& decoder, std::istream& input, BitmapImage& image, bool topDown, uint32_t bitCount,
                    TrueColourLayout layout) {
  const uint32_t height = image.Height();
  const uint64_t width = image.Width();
  const uint64_t fileRow = PaddedRowBytes(width, bitCount);
  if (fileRow == 0) return;
  constexpr uint64_t kPiece = uint64_t{1} << 20;  // a multiple of 4: pieces end between pixels
  std::vector<uint8_t> buffer(std::min(fileRow, kPiece));
  for (uint32_t k = 0; k < height; ++k) {
    decoder.CallProgressFunction(static_cast<uint32_t>(uint64_t{k} * 100 / height));
    uint8_t* dst = image.Row(topDown ? k : height - 1 - k);
    uint64_t done = 0;
    for (uint64_t left = fileRow; left > 0;) {
      const uint64_t n = std::min(left, kPiece);
      ReadExact(input, buffer.data(), n);
      left -= n;
      if (layout.spareBitsDecideCheck) {
        const uint32_t first = bitCount == 16 ? GetLe16(buffer.data()) : GetLe32(buffer.data());
        layout.checkValue = first & layout.checkMask;
        if (layout.checkValue != 0 && layout.checkValue != layout.checkMask) ThrowAlpha();
        layout.spareBitsDecideCheck = false;
      }
      // The row's padding is not pixels.
      const uint64_t count = std::min(n / layout.bytesPerPixel, width - done);
      if (bitCount == 16) {
        ConvertPixels<2>(buffer.data(), dst + 3 * done, count, layout);
      } else {
        ConvertPixels<4>(buffer.data(), dst + 3 * done, count, layout);
      }
      done += count;
    }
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
// the last row) but no write can leave the image. Some writers code whole
// padded rows, so a run may start anywhere in the stored row (padding
// included) and is clipped at the image width; beyond that it is corrupt.
template <uint32_t kBits>
void DecodeRunLength(BmpDecoder& decoder, std::istream& input, BitmapImage& image) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) ThrowReadError();
  const uint32_t height = image.Height();
  const int64_t width = image.Width();
  const int64_t storedWidth = static_cast<int64_t>(PaddedRowBytes(image.Width(), kBits) * 8 / kBits);
  int64_t row = int64_t{height} - 1;
  int64_t column = 0;
  bool ended = false;

  // The row to write into at the cursor; `kept` gets how many of `count`
  // pixels fall inside the width.
  auto target = [&](int64_t count, int& kept) -> uint8_t* {
    if (row < 0 || row >= int64_t{height} || column >= storedWidth) ThrowCorrupt();
    kept = static_cast<int>(std::clamp<int64_t>(width - column, 0, count));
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
      int kept = 0;
      uint8_t* dst = target(first, kept);
      if constexpr (kBits == 8) {
        std::memset(dst + column, second, static_cast<size_t>(kept));
      } else {
        const uint8_t pair[2] = {static_cast<uint8_t>(second >> 4), static_cast<uint8_t>(second & 15)};
        for (int i = 0; i < kept; ++i) StoreNibble(dst, column + i, pair[i & 1]);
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
      default: {  // absolute run of `second` pixels, padded to a 16-bit boundary; all its bytes are consumed
        const int n = second;
        int kept = 0;
        uint8_t* dst = target(n, kept);
        uint8_t packed[256];
        const int bytes = kBits == 8 ? n : (n + 1) / 2;
        if (buffer->sgetn(reinterpret_cast<char*>(packed), bytes) != bytes) ThrowCorrupt();
        if constexpr (kBits == 8) {
          std::memcpy(dst + column, packed, static_cast<size_t>(kept));
          if (n & 1) buffer->sbumpc();
        } else {
          for (int i = 0; i < kept; ++i) {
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

  // The info header up to its alpha mask; longer headers' remaining fields are skipped.
  uint8_t header[kAlphaMaskHeaderSize] = {};
  ReadExact(input, header, 4);
  const uint32_t headerSize = GetLe32(header);
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bitCount = 0;
  uint32_t compression = kCompressionNone;
  uint32_t entrySize = 0;
  uint32_t colorsUsed = 0;  // 0: 2^bit count
  if (headerSize == kCoreHeaderSize) {
    ReadExact(input, header + 4, kCoreHeaderSize - 4);
    width = GetLe16(header + 4);
    height = GetLe16(header + 6);
    bitCount = GetLe16(header + 10);
    entrySize = 3;
    consumed += kCoreHeaderSize;
  } else if (headerSize >= kInfoHeaderSize) {
    const uint32_t held = std::min(headerSize, kAlphaMaskHeaderSize);
    ReadExact(input, header + 4, held - 4);
    width = static_cast<int32_t>(GetLe32(header + 4));
    height = static_cast<int32_t>(GetLe32(header + 8));
    bitCount = GetLe16(header + 14);
    compression = GetLe32(header + 16);
    colorsUsed = GetLe32(header + kColorsUsedOffset);
    entrySize = 4;
    consumed += held;
    Skip(input, headerSize - held);
    consumed += headerSize - held;
  } else {
    ThrowCorrupt();
  }

  const bool info = headerSize != kCoreHeaderSize;
  const bool bitFields = compression == kCompressionBitFields || compression == kCompressionAlphaBitFields;
  bool supported = false;
  switch (bitCount) {
    case 1: supported = compression == kCompressionNone; break;
    case 4: supported = compression == kCompressionNone || compression == kCompressionRle4; break;
    case 8: supported = compression == kCompressionNone || compression == kCompressionRle8; break;
    case 24: supported = compression == kCompressionNone; break;
    case 16:
    case 32: supported = info && (compression == kCompressionNone || bitFields); break;
    default: break;
  }
  if (!supported) throw EBmpNotSupported(msg::kBmpNotSupported);

  // Masks follow a 40-byte header; headers of 52 bytes hold red, green and
  // blue ones, those of 56 and of 108 bytes or more an alpha mask as well.
  std::optional<TrueColourLayout> trueColour;
  if (bitCount == 16 || bitCount == 32) {
    uint32_t masks[4] = {};
    if (bitFields) {
      uint32_t maskCount = compression == kCompressionAlphaBitFields ? 4 : 3;
      const uint32_t inHeader = headerSize == kRgbMaskHeaderSize                                          ? 3
                                : headerSize == kAlphaMaskHeaderSize || headerSize >= kColourSpaceHeaderSize ? 4
                                                                                                          : 0;
      if (headerSize == kInfoHeaderSize) {
        ReadExact(input, header + kMaskOffset, 4 * maskCount);
        consumed += 4 * maskCount;
      } else if (inHeader < maskCount) {
        throw EBmpNotSupported(msg::kBmpNotSupported);
      } else {
        maskCount = inHeader;
      }
      for (uint32_t i = 0; i < maskCount; ++i) masks[i] = GetLe32(header + kMaskOffset + 4 * i);
    }
    trueColour = MakeTrueColourLayout(bitCount, bitFields, masks);
  }
  const uint32_t imageBits = trueColour ? 24 : bitCount;
  const uint32_t colorCount = imageBits == 24 ? 0 : uint32_t{1} << bitCount;

  // A negative width means nothing; a height of -2^31 has no magnitude in 32 bits.
  if (width < 0 || height == INT32_MIN) ThrowCorrupt();
  const bool topDown = height < 0;
  const uint64_t rows = static_cast<uint64_t>(topDown ? -height : height);
  CheckImageShape(static_cast<uint64_t>(width), rows, bitCount);
  if (imageBits != bitCount) CheckImageShape(static_cast<uint64_t>(width), rows, imageBits);

  // Palette entries stored: the colours-used field when it is a possible
  // count; the core form has none, but a pixel offset that leaves room for
  // fewer entries than 2^bit count tells how many there are.
  uint32_t entries = colorCount;
  if (info && colorsUsed != 0 && colorsUsed < colorCount) entries = colorsUsed;
  if (!info && pixelOffset > consumed) {
    const uint64_t room = (pixelOffset - consumed) / entrySize;
    if (room > 0 && room < entries) entries = static_cast<uint32_t>(room);
  }
  const uint32_t mapBytes = entries * entrySize;

  // An uncompressed file must still hold its colour map and whole pixel array;
  // a header claiming more than that is refused before anything is allocated.
  // Only a read that would surely fail is refused here, so each file keeps the
  // message it would get from reading: a map that overruns the pixel offset is
  // corrupt (found below), not short.
  if (compression != kCompressionRle8 && compression != kCompressionRle4) {
    const uint64_t pixelBytes = PaddedRowBytes(static_cast<uint64_t>(width), bitCount) * rows;
    const auto remaining = RemainingBytes(input);
    if (remaining && (*remaining < mapBytes ||
                      (consumed + mapBytes <= pixelOffset && *remaining < pixelOffset - consumed + pixelBytes)))
      ThrowReadError();
  }
  image.SetSize(colorCount, imageBits, static_cast<uint32_t>(width), static_cast<uint32_t>(rows));

  // Entries the file does not store stay black.
  uint8_t map[256 * 4];
  ReadExact(input, map, mapBytes);
  for (uint32_t i = 0; i < entries; ++i) {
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
  if (trueColour) {
    ReadTrueColour(*this, input, image, topDown, bitCount, *trueColour);
  } else if (compression == kCompressionNone) {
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
