/*
 * Tests the bitmap decoder end to end. Each test builds a BMP byte image with the shared test
 * helpers and feeds it through an in-memory stream to BmpDecoder::ReadImage. It then checks the
 * resulting BitmapImage's shape, colour map and row bytes, or the exact exception thrown.
 * Parameterised suites cover the uncompressed header forms, short palettes, 16- and 32-bit files
 * widened to 24 bits, RLE8 and RLE4 streams, refusals and progress with cancellation. Expected
 * rows are always listed top row first, so every bottom-up case also checks that the decoder flips
 * row order.
 */
#include "bmp/bmp_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <typeinfo>

#include "bmp/messages.h"
#include "image/checked_size.h"
#include "image/exceptions.h"
#include "test_support.h"
#include "tests/bmp/bmp_test_files.h"

namespace rvk {
namespace {

using test::Append;
using test::AppendLe32;
using test::BmpHeaders;
using test::BmpLayout;
using test::Bytes;

// Wraps a copy of the bytes in a string stream opened in binary mode, so ReadImage starts at the
// first byte of the file.
std::istringstream StreamOf(const Bytes& bytes) {
  return std::istringstream(std::string(bytes.begin(), bytes.end()), std::ios::binary);
}

// Takes the decoder from the caller so that a progress function set on it is active during the
// read.
void Read(const Bytes& bytes, BitmapImage& image, BmpDecoder& decoder) {
  std::istringstream in = StreamOf(bytes);
  decoder.ReadImage(in, image);
}

// Uses a fresh decoder with no progress function set.
void Read(const Bytes& bytes, BitmapImage& image) {
  BmpDecoder decoder;
  Read(bytes, image, decoder);
}

// ---------------------------------------------------------------------------
// Uncompressed images in every header form, bit count and row order.

struct HeaderCase {
  const char* name;
  // Header size picks the form, as the case names show: 12 is the core form, 40 the info form, and
  // 108 and 124 the larger forms.
  uint32_t headerSize;
  uint16_t bitCount;
  int32_t width;
  // A negative height means the rows are stored top row first; the image always gets the absolute
  // value as its row count.
  int32_t height;
  // Extra bytes placed before the pixel data; the reader must skip them to reach the pixel offset.
  uint32_t gap;
};

class BmpReaderHeaders : public ::testing::TestWithParam<HeaderCase> {};

// Checks shape, the full colour map and each row's bytes, with the bytes after the row data
// required to be zero.
TEST_P(BmpReaderHeaders, ReadsRowsColourMapAndDropsPadding) {
  const HeaderCase& c = GetParam();
  const uint32_t width = static_cast<uint32_t>(c.width);
  // For example, -3 and 3 both give 3 image rows.
  const uint32_t rows = static_cast<uint32_t>(c.height < 0 ? -c.height : c.height);
  // Data bytes per row without padding; this is the span compared against the pattern below.
  const uint32_t rowBytes = test::RowDataBytesOf(width, c.bitCount);
  const auto expected = test::PatternRows(rows, rowBytes);

  BmpLayout layout;
  layout.headerSize = c.headerSize;
  layout.width = c.width;
  layout.height = c.height;
  layout.bitCount = c.bitCount;
  layout.gap = c.gap;
  Bytes file = BmpHeaders(layout);
  // Non-zero file padding must not reach the image.
  Append(file, test::StoredRows(expected, test::PaddedBytesOf(width, c.bitCount), c.height < 0, 0xEE));

  BitmapImage image;
  Read(file, image);
  ASSERT_EQ(image.BitCount(), c.bitCount);
  ASSERT_EQ(image.Width(), width);
  ASSERT_EQ(image.Height(), rows);
  // Indexed images expect 2^bitCount map entries, e.g. 16 for 4 bits; 24-bit images have no map at
  // all.
  const uint32_t colors = c.bitCount == 24 ? 0 : 1u << c.bitCount;
  ASSERT_EQ(image.ColorCount(), colors);
  for (uint32_t i = 0; i < colors; ++i) {
    const ColorMapEntry want = test::TestColor(i);
    const ColorMapEntry& got = image.ColorMap(i);
    ASSERT_EQ(got.blue, want.blue) << i;
    ASSERT_EQ(got.green, want.green) << i;
    ASSERT_EQ(got.red, want.red) << i;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    // The ZeroWidth case has no data bytes, so memcmp is skipped and only the shape is checked.
    if (rowBytes > 0) {
      ASSERT_EQ(0, std::memcmp(image.Row(r), expected[r].data(), rowBytes)) << "row " << r;
    }
    // Bytes from the end of the data up to RowWidth must be zero, even though the file padded them
    // with 0xEE.
    for (uint32_t i = rowBytes; i < image.RowWidth(); ++i) ASSERT_EQ(image.Row(r)[i], 0) << "row " << r;
  }
}

// Most widths force row padding: 3 pixels at 24 bits are 9 bytes, padded to 12, and 9 pixels at 1
// bit need 2 bytes, padded to 4. Info24NoPadding uses 4 pixels, which is exactly 12 bytes.
// ZeroWidth and ZeroHeight check that empty images still decode.
INSTANTIATE_TEST_SUITE_P(
    Forms, BmpReaderHeaders,
    ::testing::Values(HeaderCase{"Core24", 12, 24, 3, 2, 0}, HeaderCase{"Core8", 12, 8, 5, 3, 0},
                      HeaderCase{"Core4", 12, 4, 3, 3, 0}, HeaderCase{"Core1", 12, 1, 9, 2, 0},
                      HeaderCase{"Info24OnePixel", 40, 24, 1, 1, 0}, HeaderCase{"Info24OnePixelTopDown", 40, 24, 1, -1, 0},
                      HeaderCase{"Info24TwoByTwo", 40, 24, 2, 2, 0}, HeaderCase{"Info24TopDown", 40, 24, 5, -3, 0},
                      HeaderCase{"Info24NoPadding", 40, 24, 4, 3, 0}, HeaderCase{"Info8", 40, 8, 5, 3, 0},
                      HeaderCase{"Info8TopDown", 40, 8, 6, -4, 0}, HeaderCase{"Info4", 40, 4, 3, 3, 0},
                      HeaderCase{"Info4TopDown", 40, 4, 9, -2, 0}, HeaderCase{"Info1Width9", 40, 1, 9, 2, 0},
                      HeaderCase{"Info1TopDown", 40, 1, 33, -3, 0}, HeaderCase{"Info24Gap", 40, 24, 3, 2, 6},
                      HeaderCase{"V4Header24TopDown", 108, 24, 4, -3, 0}, HeaderCase{"V4Header8", 108, 8, 3, 2, 0},
                      HeaderCase{"V5Header24", 124, 24, 3, 3, 2}, HeaderCase{"V5Header4TopDown", 124, 4, 7, -2, 0},
                      HeaderCase{"ZeroWidth", 40, 24, 0, 3, 0}, HeaderCase{"ZeroHeight", 40, 8, 4, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores the same 7 x 5 pattern in both row orders at each depth and requires byte-identical pixel
// buffers. images[0] is read bottom-up and images[1] top-down.
TEST(BmpReader, TopDownAndBottomUpGiveTheSameImage) {
  for (uint16_t bits : {1, 4, 8, 24}) {
    const uint32_t rowBytes = test::RowDataBytesOf(7, bits);
    const auto rows = test::PatternRows(5, rowBytes, bits);
    BitmapImage images[2];
    for (int topDown = 0; topDown < 2; ++topDown) {
      BmpLayout layout;
      layout.width = 7;
      layout.height = topDown ? -5 : 5;
      layout.bitCount = bits;
      Bytes file = BmpHeaders(layout);
      Append(file, test::StoredRows(rows, test::PaddedBytesOf(7, bits), topDown));
      Read(file, images[topDown]);
    }
    // Equal buffer sizes are asserted first so that memcmp never reads past the shorter buffer.
    ASSERT_EQ(images[0].PixelBytes(), images[1].PixelBytes());
    EXPECT_EQ(0, std::memcmp(images[0].PixelData(), images[1].PixelData(), images[0].PixelBytes())) << bits;
  }
}

// ---------------------------------------------------------------------------
// Palettes shorter than 2^bit count: the image still has 2^bit count entries,
// those the file does not store are black.

struct PaletteCase {
  const char* name;
  uint32_t headerSize;
  uint16_t bitCount;
  int32_t width;
  int32_t height;
  int64_t stored;       // entries in the file
  uint32_t colorsUsed;  // the field's value (info headers)
  uint32_t gap;
  uint32_t expected;    // entries read
};

class BmpReaderPalettes : public ::testing::TestWithParam<PaletteCase> {};

// The map always has 2^bitCount entries. Entries below c.expected must be the file's colours, and
// the rest must equal a value-initialised ColorMapEntry.
TEST_P(BmpReaderPalettes, ReadsTheStoredEntriesAndThePixelsAtTheOffset) {
  const PaletteCase& c = GetParam();
  const uint32_t width = static_cast<uint32_t>(c.width);
  const uint32_t rows = static_cast<uint32_t>(c.height < 0 ? -c.height : c.height);
  const uint32_t rowBytes = test::RowDataBytesOf(width, c.bitCount);
  const auto expected = test::PatternRows(rows, rowBytes, 9);
  BmpLayout layout;
  layout.headerSize = c.headerSize;
  layout.width = c.width;
  layout.height = c.height;
  layout.bitCount = c.bitCount;
  layout.colorCount = c.stored;
  layout.colorsUsed = c.colorsUsed;
  layout.gap = c.gap;
  Bytes file = BmpHeaders(layout);
  Append(file, test::StoredRows(expected, test::PaddedBytesOf(width, c.bitCount), c.height < 0, 0xEE));

  BitmapImage image;
  Read(file, image);
  ASSERT_EQ(image.BitCount(), c.bitCount);
  ASSERT_EQ(image.ColorCount(), 1u << c.bitCount);
  for (uint32_t i = 0; i < image.ColorCount(); ++i) {
    const ColorMapEntry want = i < c.expected ? test::TestColor(i) : ColorMapEntry{};
    const ColorMapEntry& got = image.ColorMap(i);
    ASSERT_EQ(got.blue, want.blue) << i;
    ASSERT_EQ(got.green, want.green) << i;
    ASSERT_EQ(got.red, want.red) << i;
  }
  // Rows must match, which shows the pixels were read from the file's pixel offset, not from the
  // end of an assumed full map.
  for (uint32_t r = 0; r < rows; ++r) ASSERT_EQ(0, std::memcmp(image.Row(r), expected[r].data(), rowBytes)) << r;
}

// In Core4MapFromOffsetPartEntryGap the 2-byte gap is shorter than one 3-byte core entry, so
// exactly 5 entries count. In Info4UsesTooManyIgnored a colours-used value of 17 exceeds 16, so
// the reader takes the full 16. In Info8UsesTooManyIgnored 300 entries are stored but only 256 are
// read, and the remaining 44 are skipped as a gap before the pixels.
INSTANTIATE_TEST_SUITE_P(
    Forms, BmpReaderPalettes,
    ::testing::Values(PaletteCase{"Info8Uses12", 40, 8, 5, 3, 12, 12, 0, 12},
                      PaletteCase{"Info8Uses252TopDown", 40, 8, 5, -3, 252, 252, 0, 252},
                      PaletteCase{"Info8UsesAll", 40, 8, 3, 2, 256, 256, 0, 256},
                      PaletteCase{"Info4Uses3BeforeAGap", 40, 4, 9, 2, 3, 3, 6, 3},
                      PaletteCase{"Info1Uses1", 40, 1, 9, 2, 1, 1, 0, 1},
                      PaletteCase{"V5Header8Uses12", 124, 8, 3, 2, 12, 12, 0, 12},
                      // More than 2^bit count is no count: the map has 2^bit count entries, the rest is a gap.
                      PaletteCase{"Info8UsesTooManyIgnored", 40, 8, 3, 2, 300, 300, 0, 256},
                      PaletteCase{"Info4UsesTooManyIgnored", 40, 4, 3, 2, 16, 17, 0, 16},
                      // The core form has no such field: the pixel offset tells, whole entries only.
                      PaletteCase{"Core8MapFromOffset", 12, 8, 5, 3, 12, 0, 0, 12},
                      PaletteCase{"Core4MapFromOffsetPartEntryGap", 12, 4, 3, 3, 5, 0, 2, 5},
                      PaletteCase{"Core1GapBeyondFullMap", 12, 1, 9, 2, 2, 0, 7, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// 16- and 32-bit bitmaps become 24-bit images.

struct Rgb {
  // Listed red first, while the image stores each pixel blue, green, red, as the checks below
  // index it.
  uint8_t red, green, blue;
};

struct TrueColourCase {
  const char* name;
  uint32_t headerSize;
  uint16_t bitCount;
  uint32_t compression;
  std::vector<uint32_t> masks;
  bool topDown;
  std::vector<std::vector<uint32_t>> pixels;  // top row first
  std::vector<std::vector<Rgb>> expected;
  int64_t colorTable = 0;  // optional entries before the pixels, to be skipped
};

// Width comes from the first pixel row and height from the row count, negated for top-down.
// colorsUsed mirrors colorTable, so any table entries are declared in the header.
Bytes TrueColourFile(const TrueColourCase& c) {
  BmpLayout layout;
  layout.headerSize = c.headerSize;
  layout.width = static_cast<int32_t>(c.pixels[0].size());
  const int32_t rows = static_cast<int32_t>(c.pixels.size());
  layout.height = c.topDown ? -rows : rows;
  layout.bitCount = c.bitCount;
  layout.compression = c.compression;
  layout.masks = c.masks;
  layout.colorCount = c.colorTable;
  layout.colorsUsed = static_cast<uint32_t>(c.colorTable);
  Bytes file = BmpHeaders(layout);
  // Row padding is filled with 0xEE so that leaked padding would be visible.
  Append(file, test::StoredPixels(c.pixels, c.bitCount, c.topDown, 0xEE));
  return file;
}

class BmpReaderTrueColour : public ::testing::TestWithParam<TrueColourCase> {};

// Every 16- and 32-bit input must come out as 24-bit with no colour map. Channels are checked at
// byte offsets 3x + 2, 3x + 1 and 3x, i.e. red, green and blue.
TEST_P(BmpReaderTrueColour, ReadsExactPixels) {
  const TrueColourCase& c = GetParam();
  BitmapImage image;
  Read(TrueColourFile(c), image);
  ASSERT_EQ(image.BitCount(), 24u);
  ASSERT_EQ(image.ColorCount(), 0u);
  ASSERT_EQ(image.Height(), c.expected.size());
  ASSERT_EQ(image.Width(), c.expected[0].size());
  for (uint32_t r = 0; r < image.Height(); ++r) {
    const uint8_t* row = image.Row(r);
    for (uint32_t x = 0; x < image.Width(); ++x) {
      const Rgb& want = c.expected[r][x];
      EXPECT_EQ(row[3 * x + 2], want.red) << r << "," << x;
      EXPECT_EQ(row[3 * x + 1], want.green) << r << "," << x;
      EXPECT_EQ(row[3 * x], want.blue) << r << "," << x;
    }
    // For example, width 3 gives 9 data bytes; every byte after that, up to RowWidth, must be
    // zero.
    for (uint32_t i = 3 * image.Width(); i < image.RowWidth(); ++i) EXPECT_EQ(row[i], 0) << r;
  }
}

// Red 5 bits, green 6, blue 5. The 1555 set adds bit 15 as alpha, and the ARGB set uses 8-bit
// fields with alpha in the top byte.
const std::vector<uint32_t> kMasks565 = {0xF800, 0x07E0, 0x001F};
const std::vector<uint32_t> kMasks1555 = {0x7C00, 0x03E0, 0x001F, 0x8000};
const std::vector<uint32_t> kMasksArgb = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};

INSTANTIATE_TEST_SUITE_P(
    Forms, BmpReaderTrueColour,
    ::testing::Values(
        // 5-5-5 with bit 15 unused; 5 bits expand as round(v * 255 / 31). Odd width: 2 padding bytes.
        TrueColourCase{"Info16Plain", 40, 16, 0, {}, false,
                       {{0x0000, 0x7FFF, 0x7C00}, {0x03E0, 0x001F, 0x4210}},
                       {{{0, 0, 0}, {255, 255, 255}, {255, 0, 0}}, {{0, 255, 0}, {0, 0, 255}, {132, 132, 132}}}},
        TrueColourCase{"Info16PlainBit15SetEverywhere", 40, 16, 0, {}, false, {{0x8001, 0xFC1F, 0xBDEF}},
                       {{{0, 0, 8}, {255, 0, 255}, {123, 123, 123}}}},
        TrueColourCase{"Info16Masks565TopDown", 40, 16, 3, kMasks565, true,
                       {{0xF800, 0x07E0}, {0x0821, 0xFFFF}, {0x0001, 0x7BEF}},
                       {{{255, 0, 0}, {0, 255, 0}}, {{8, 4, 8}, {255, 255, 255}}, {{0, 0, 8}, {123, 125, 123}}}},
        // Bits no mask claims may hold anything.
        TrueColourCase{"V2Header16Masks444", 52, 16, 3, {0x0F00, 0x00F0, 0x000F}, false, {{0x0123, 0xF0A5, 0x0FFF}},
                       {{{17, 34, 51}, {0, 170, 85}, {255, 255, 255}}}},
        TrueColourCase{"V3Header16OpaqueAlpha", 56, 16, 3, kMasks1555, false, {{0x8000, 0xFFFF}},
                       {{{0, 0, 0}, {255, 255, 255}}}},
        // Blue, green, red, unused byte.
        TrueColourCase{"Info32Plain", 40, 32, 0, {}, false, {{0x00102030, 0x00FFFFFF}, {0x00000001, 0x00800000}},
                       {{{16, 32, 48}, {255, 255, 255}}, {{0, 0, 1}, {128, 0, 0}}}},
        TrueColourCase{"Info32PlainTopDownUnusedAll255", 40, 32, 0, {}, true, {{0xFF010203}, {0xFFFEFDFC}},
                       {{{1, 2, 3}}, {{254, 253, 252}}}},
        // Without compression the header's masks do not count.
        TrueColourCase{"V5Header32Plain", 124, 32, 0, {0xFF, 0xFF00, 0xFF0000, 0x0F}, false, {{0x00ABCDEF}},
                       {{{0xAB, 0xCD, 0xEF}}}},
        TrueColourCase{"V4Header32MasksRgbaTopDown", 108, 32, 3, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, true,
                       {{0xFF030201}, {0xFF0A0B0C}}, {{{1, 2, 3}}, {{12, 11, 10}}}},
        TrueColourCase{"V5Header32OpaqueArgb", 124, 32, 3, kMasksArgb, false, {{0xFF123456, 0xFF000000}},
                       {{{0x12, 0x34, 0x56}, {0, 0, 0}}}},
        // 3-, 3- and 2-bit fields: round(v * 255 / 7) and v * 85; the other bits are ignored.
        TrueColourCase{"V5Header32SmallFields", 124, 32, 3, {0x07, 0x38, 0xC0, 0}, false,
                       {{0x00000000, 0x000000FF, 0xABCDEF5A, 0x00000099}},
                       {{{0, 0, 0}, {255, 255, 255}, {73, 109, 85}, {36, 109, 170}}}},
        TrueColourCase{"Info32AlphaBitFields", 40, 32, 6, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, false,
                       {{0x112233FF, 0xFFFFFFFF}}, {{{0x11, 0x22, 0x33}, {255, 255, 255}}}},
        TrueColourCase{"Info32MasksUnusedByteVaries", 40, 32, 3, {0xFF0000, 0xFF00, 0xFF}, false,
                       {{0x12345678, 0x00345678, 0x80010203}}, {{{0x34, 0x56, 0x78}, {0x34, 0x56, 0x78}, {1, 2, 3}}}},
        // A colour table in a true-colour file is only a hint: skipped up to the pixel offset.
        TrueColourCase{"Info16MasksThenColourTable", 40, 16, 3, kMasks565, false, {{0xF800, 0x001F}},
                       {{{255, 0, 0}, {0, 0, 255}}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Every field width from 1 to 8 bits, every value: the nearest 8-bit value, never a tie.
TEST(BmpReader, EveryFieldWidthExpandsToTheNearestByte) {
  // For each field width b, the masks place a b-bit field in bytes 2, 1 and 0. Each pixel repeats
  // its value v in all three fields, so one row covers every value in every channel.
  for (uint32_t bits = 1; bits <= 8; ++bits) {
    const uint32_t max = (1u << bits) - 1;
    std::vector<uint32_t> row;
    for (uint32_t v = 0; v <= max; ++v) row.push_back(v | (v << 8) | (v << 16));
    BmpLayout layout;
    layout.width = static_cast<int32_t>(row.size());
    layout.bitCount = 32;
    layout.compression = 3;
    layout.masks = {max << 16, max << 8, max};
    Bytes file = BmpHeaders(layout);
    Append(file, test::StoredPixels({row}, 32, false));
    BitmapImage image;
    Read(file, image);
    for (uint32_t v = 0; v <= max; ++v) {
      // max is odd and 510 * v is even, so 255 * v / max is never a half-integer. The 0.5 bound
      // therefore admits exactly one byte; e.g. 3 bits with v = 3 gives 109.29, so the byte must
      // be 109.
      const double exact = v * 255.0 / max;
      for (uint32_t channel = 0; channel < 3; ++channel) {
        ASSERT_LT(std::abs(image.Row(0)[3 * v + channel] - exact), 0.5) << bits << " bits, value " << v;
      }
    }
  }
}

// Rows longer than the reader's 1 MiB buffer are read in pieces.
TEST(BmpReader, TrueColourRowsLongerThanTheBuffer) {
  // 600001 pixels at 2 bytes and 300001 at 4 bytes both exceed 1,200,000 bytes per row, beyond
  // 1,048,576. The 32-bit case also uses two top-down rows.
  struct Case {
    uint16_t bits;
    int32_t width, height;
  } cases[] = {{16, 600001, 1}, {32, 300001, -2}};
  for (const Case& c : cases) {
    std::vector<std::vector<uint32_t>> rows(static_cast<size_t>(std::abs(c.height)));
    for (size_t r = 0; r < rows.size(); ++r) {
      // Values are masked to 5 bits so they fit the blue field of both the 5-5-5 and the 32-bit
      // layout.
      for (int32_t x = 0; x < c.width; ++x) rows[r].push_back(static_cast<uint32_t>(x * 7 + r * 3) & 0x1F);
    }
    BmpLayout layout;
    layout.width = c.width;
    layout.height = c.height;
    layout.bitCount = c.bits;
    Bytes file = BmpHeaders(layout);
    Append(file, test::StoredPixels(rows, c.bits, c.height < 0));
    BitmapImage image;
    Read(file, image);
    for (uint32_t r = 0; r < rows.size(); ++r) {
      for (uint32_t x = 0; x < static_cast<uint32_t>(c.width); ++x) {
        const uint32_t v = rows[r][x];
        // 16-bit blue is a 5-bit field expanded with rounding, e.g. v = 1 gives 270 / 31 = 8; in
        // 32 bits the blue byte is v itself.
        const uint8_t blue = static_cast<uint8_t>(c.bits == 16 ? (v * 255 + 15) / 31 : v);
        ASSERT_EQ(image.Row(r)[3 * x], blue) << c.bits << ": " << r << "," << x;
      }
    }
  }
}

// The size check before allocating counts the file's bytes per pixel, not the
// image's 3: a file one byte short is refused before the image is shaped.
TEST(BmpReader, TrueColourClaimBeyondTheFileLeavesImageUnshaped) {
  // Each file is one byte short of 100 x 100 pixels at its own depth: 19999 bytes for 16 bits,
  // 39999 for 32. The 24-bit image would need 30000 bytes, so a check counting 3 bytes per pixel
  // would let the 32-bit file through.
  for (uint16_t bits : {16, 32}) {
    BmpLayout layout;
    layout.width = 100;
    layout.height = 100;
    layout.bitCount = bits;
    Bytes file = BmpHeaders(layout);
    file.resize(file.size() + 100 * 100 * (bits / 8) - 1, 0);
    BitmapImage image;
    // Gives the image a known width of 2, so any reshaping before the throw would be detected.
    image.SetSize(0, 24, 2, 2);
    EXPECT_THROW(Read(file, image), EBmpFileReadError) << bits;
    EXPECT_EQ(image.Width(), 2u) << bits;
  }
}

// The reader leaves the stream just after the pixel data it used.
TEST(BmpReader, ConsumesOnlyTheBitmap) {
  // Two 24-bit pixels fill 6 bytes, plus 2 padding bytes to make a 4-byte row. The trailing 'X'
  // and 'Y' lie beyond that, so the next character read must be 'X'.
  BmpLayout layout;
  layout.width = 2;
  layout.height = 1;
  Bytes file = BmpHeaders(layout);
  Append(file, {1, 2, 3, 4, 5, 6, 0, 0, 'X', 'Y'});
  std::istringstream in = StreamOf(file);
  BitmapImage image;
  BmpDecoder().ReadImage(in, image);
  EXPECT_EQ(in.get(), 'X');
}

// ---------------------------------------------------------------------------
// Run-length data.

struct RleCase {
  const char* name;
  uint16_t bitCount;
  uint32_t width;
  uint32_t height;
  Bytes data;
  std::vector<Bytes> pixels;  // expected palette indices, top row first
};

// Returns a palette index. 8-bit rows hold one index per byte. 4-bit rows pack two per byte, with
// even columns in the high nibble, e.g. column 3 is the low nibble of byte 1. Other depths are not
// handled.
uint8_t PixelIndex(const BitmapImage& image, uint32_t row, uint32_t column) {
  const uint8_t* p = image.Row(row);
  if (image.BitCount() == 8) return p[column];
  return (column & 1) ? (p[column / 2] & 15) : (p[column / 2] >> 4);
}

// Compression 1 (RLE8) goes with 8 bits and 2 (RLE4) with 4 bits. The encoded data follows the
// headers unchanged.
Bytes RleFile(uint16_t bits, uint32_t width, int32_t height, const Bytes& data) {
  BmpLayout layout;
  layout.width = static_cast<int32_t>(width);
  layout.height = height;
  layout.bitCount = bits;
  layout.compression = bits == 8 ? 1 : 2;
  Bytes file = BmpHeaders(layout);
  Append(file, data);
  return file;
}

class BmpReaderRle : public ::testing::TestWithParam<RleCase> {};

TEST_P(BmpReaderRle, DecodesPixels) {
  const RleCase& c = GetParam();
  BitmapImage image;
  Read(RleFile(c.bitCount, c.width, static_cast<int32_t>(c.height), c.data), image);
  // Guards the indexing of c.pixels below, since the table could list a different number of rows.
  ASSERT_EQ(image.Height(), c.height);
  ASSERT_EQ(c.pixels.size(), c.height);
  for (uint32_t r = 0; r < c.height; ++r) {
    for (uint32_t x = 0; x < c.width; ++x) EXPECT_EQ(PixelIndex(image, r, x), c.pixels[r][x]) << r << "," << x;
    // Bytes past the last pixel's byte, (width * bits + 7) / 8 (e.g. 5 pixels at 4 bits → 3
    // bytes), must stay zero.
    for (uint32_t i = (c.width * c.bitCount + 7) / 8; i < image.RowWidth(); ++i) EXPECT_EQ(image.Row(r)[i], 0);
  }
}

// Each pair is count then value, and count 0 escapes: 0,0 ends a line, 0,1 ends the bitmap, 0,2
// moves by the next two bytes, and a larger second byte starts an absolute run. In
// Rle8RunsAndEndOfLine, 3 x 7 and 1 x 9 fill the bottom line, so expected row 1 is {7, 7, 7, 9}.
// In Rle4OddColumnStart the run 3, 0x9A starts at column 1 and gives 9, 10, 9.
INSTANTIATE_TEST_SUITE_P(
    Streams, BmpReaderRle,
    ::testing::Values(
        // First decoded line is the bottom row.
        RleCase{"Rle8RunsAndEndOfLine", 8, 4, 2, {3, 7, 1, 9, 0, 0, 4, 5, 0, 1}, {{5, 5, 5, 5}, {7, 7, 7, 9}}},
        // Odd absolute runs carry one pad byte, even ones none.
        RleCase{"Rle8AbsoluteOddAndEven", 8, 4, 2, {0, 3, 1, 2, 3, 0xFF, 0, 0, 0, 4, 4, 5, 6, 7, 0, 1},
                {{4, 5, 6, 7}, {1, 2, 3, 0}}},
        RleCase{"Rle8Delta", 8, 4, 2, {0, 2, 1, 1, 2, 8, 0, 1}, {{0, 8, 8, 0}, {0, 0, 0, 0}}},
        // Moving the cursor past the image and then ending is valid.
        RleCase{"Rle8CursorPastEndThenEnd", 8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 0, 0, 0, 2, 250, 250, 0, 1},
                {{2, 2, 2, 2}, {1, 1, 1, 1}}},
        RleCase{"Rle8BytesAfterEndIgnored", 8, 3, 1, {2, 3, 0, 1, 0xFF, 0xFF, 0xFF}, {{3, 3, 0}}},
        RleCase{"Rle8EndOfBitmapFirst", 8, 2, 2, {0, 1}, {{0, 0}, {0, 0}}},
        RleCase{"Rle4RunAlternatesNibbles", 4, 5, 1, {5, 0x12, 0, 1}, {{1, 2, 1, 2, 1}}},
        // 3 pixels = 2 data bytes and no pad: the next pair starts right after.
        RleCase{"Rle4AbsoluteThree", 4, 5, 1, {0, 3, 0xAB, 0xC0, 2, 0xDE, 0, 1}, {{10, 11, 12, 13, 14}}},
        RleCase{"Rle4AbsoluteFour", 4, 8, 1, {0, 4, 0x12, 0x34, 3, 0x55, 0, 1}, {{1, 2, 3, 4, 5, 5, 5, 0}}},
        // 5 and 6 pixels fill an odd number of bytes and carry one pad byte.
        RleCase{"Rle4AbsoluteFiveSixThree", 4, 16, 1,
                {0, 5, 0x12, 0x34, 0x50, 0xFF, 0, 6, 0x67, 0x89, 0xAB, 0xFF, 0, 3, 0xCD, 0xE0, 2, 0xF1, 0, 1},
                {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}}},
        // A run starting on an odd column ORs into the byte and starts with the high nibble.
        RleCase{"Rle4OddColumnStart", 4, 4, 1, {1, 0x30, 3, 0x9A, 0, 1}, {{3, 9, 10, 9}}},
        RleCase{"Rle4DeltaAndLines", 4, 3, 3, {0, 2, 2, 1, 1, 0x50, 0, 0, 3, 0x66, 0, 1},
                {{6, 6, 6}, {0, 0, 5}, {0, 0, 0}}},
        // Runs reaching past the width are clipped there; absolute runs still
        // consume all their bytes, so the next pair is read where it starts.
        RleCase{"Rle8RunsClippedAtWidth", 8, 4, 2, {5, 1, 0, 0, 3, 2, 2, 7, 0, 1}, {{2, 2, 2, 7}, {1, 1, 1, 1}}},
        RleCase{"Rle8AbsoluteClipped", 8, 3, 2, {0, 5, 1, 2, 3, 4, 5, 0xEE, 0, 0, 2, 9, 0, 1}, {{9, 9, 0}, {1, 2, 3}}},
        // Runs may start in the row's padding (8 stored pixels for width 5) and write nothing.
        RleCase{"Rle8RunsInRowPadding", 8, 5, 2, {5, 1, 2, 3, 1, 4, 0, 0, 0, 3, 7, 8, 9, 0, 0, 1},
                {{7, 8, 9, 0, 0}, {1, 1, 1, 1, 1}}},
        RleCase{"Rle4RunClippedAtWidth", 4, 5, 1, {6, 0x12, 0, 1}, {{1, 2, 1, 2, 1}}},
        RleCase{"Rle4AbsoluteClipped", 4, 3, 2, {0, 6, 0x12, 0x34, 0x56, 0xEE, 0, 0, 3, 0x9A, 0, 1},
                {{9, 10, 9}, {1, 2, 3}}},
        RleCase{"Rle4RunsInRowPadding", 4, 5, 1, {5, 0x11, 3, 0x22, 0, 1}, {{1, 1, 1, 1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals.

enum class Kind { ReadError, NotBmp, Corrupt, NotSupported, Alpha, TooWide };

struct FailCase {
  const char* name;
  Bytes file;
  Kind kind;
};

// Gives the exact text that what() must return for each kind.
const char* MessageOf(Kind kind) {
  switch (kind) {
    case Kind::ReadError: return msg::kBmpFileReadError;
    case Kind::NotBmp: return msg::kBmpNotABmpFile;
    case Kind::Corrupt: return msg::kBmpCorruptFile;
    case Kind::NotSupported: return msg::kBmpNotSupported;
    case Kind::Alpha: return msg::kBmpAlphaChannel;
    case Kind::TooWide: return msg::kBmpFieldsTooWide;
  }
  return "";
}

// Compares dynamic types exactly, so a subclass would not match. Alpha and TooWide share
// EBmpNotSupported with NotSupported and are told apart only by their messages.
bool IsKind(const EGraphicsException& e, Kind kind) {
  switch (kind) {
    case Kind::ReadError: return typeid(e) == typeid(EBmpFileReadError);
    case Kind::NotBmp: return typeid(e) == typeid(EBmpNotABmpFile);
    case Kind::Corrupt: return typeid(e) == typeid(EBmpCorruptFile);
    case Kind::NotSupported:
    case Kind::Alpha:
    case Kind::TooWide: return typeid(e) == typeid(EBmpNotSupported);
  }
  return false;
}

// Appends rows x padded row bytes of the fill value after the headers: exactly the pixel data the
// layout needs, in either row order.
Bytes Uncompressed(BmpLayout layout, uint8_t fill = 7) {
  Bytes file = BmpHeaders(layout);
  const uint32_t rows = static_cast<uint32_t>(layout.height < 0 ? -layout.height : layout.height);
  file.resize(file.size() + size_t{rows} * test::PaddedBytesOf(static_cast<uint32_t>(layout.width), layout.bitCount),
              fill);
  return file;
}

// Keeps the first size bytes, e.g. a size of 13 cuts into the 14-byte file header.
Bytes Cut(Bytes file, size_t size) {
  file.resize(size);
  return file;
}

// Writes a little-endian 32-bit word over the four bytes at offset. Offsets 10, 14, 18 and 22 are
// the BMP pixel-data offset, header size, width and height.
Bytes WithWord(Bytes file, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  return file;
}

// The defaults give an uncompressed file with a 40-byte info header.
BmpLayout Layout(uint16_t bits, int32_t width, int32_t height, uint32_t compression = 0, uint32_t headerSize = 40) {
  BmpLayout l;
  l.bitCount = bits;
  l.width = width;
  l.height = height;
  l.compression = compression;
  l.headerSize = headerSize;
  return l;
}

// Builds the refusal table. 54 is the 14-byte file header plus a 40-byte info header, and 26 is
// the same with a 12-byte core header.
std::vector<FailCase> FailCases() {
  const Bytes small24 = Uncompressed(Layout(24, 3, 2));
  const Bytes small8 = Uncompressed(Layout(8, 3, 2));
  const Bytes v5 = Uncompressed(Layout(24, 2, 2, 0, 124));
  BmpLayout gapLayout = Layout(24, 2, 2);
  gapLayout.gap = 10;
  const Bytes gapped = Uncompressed(gapLayout);
  // The gapped 24-bit file has no colour map, so its gap begins right after the 54 header bytes.
  // Cutting 5 bytes into the 10-byte gap must give a read error.
  const size_t gapStart = 54;
  // 8-bit files whose pixel-data offset leaves room for 16 colour-map entries
  // only, long enough to hold 256: without a colours-used field saying so, and
  // with one claiming more.
  BmpLayout sixteen = Layout(8, 40, 30);
  sixteen.colorCount = 16;
  const Bytes shortMap = Uncompressed(sixteen);
  // The offset still leaves room for 16 entries only, so a colours-used value of 17 cannot fit.
  sixteen.colorsUsed = 17;
  const Bytes shortOfUsed = Uncompressed(sixteen);
  BmpLayout twelve = Layout(8, 3, 2);
  twelve.colorCount = 12;
  twelve.colorsUsed = 12;
  const Bytes usesTwelve = Uncompressed(twelve);
  // Builds a one-row true-colour file with an empty expected image, since these files must be
  // refused.
  const auto trueColour = [](uint32_t headerSize, uint16_t bits, uint32_t compression, std::vector<uint32_t> masks,
                             const std::vector<uint32_t>& pixels) {
    return TrueColourFile({"", headerSize, bits, compression, std::move(masks), false, {pixels}, {}});
  };
  const Bytes masks565 = trueColour(40, 16, 3, kMasks565, {0, 0});
  const auto rle8 = [](int32_t width, int32_t height, const Bytes& data) { return RleFile(8, width, height, data); };
  const auto rle4 = [](int32_t width, int32_t height, const Bytes& data) { return RleFile(4, width, height, data); };

  // 16385 squared is 268,468,225, which exceeds 2^28 = 268,435,456 and is refused. A width of (1
  // << 28) + 1 and 0x7FFFFFFF empty rows are refused too, while the progress cases accept
  // 200,000,000 empty rows. PixelsShortByOne32 cuts the 24 bytes of 3 x 2 pixels at 4 bytes to 23.
  // CoreOffsetBeforeAnyEntry points 2 bytes past the 26 header bytes, less than one 3-byte entry.
  // Rle8DeltasAccumulate moves 255 twice, to 510, past width 300.
  return {
      {"Empty", {}, Kind::ReadError},
      {"ShortFileHeader", Cut(small24, 13), Kind::ReadError},
      {"WrongType", [&] { Bytes b = small24; b[1] = 'A'; return b; }(), Kind::NotBmp},
      {"HeaderSize0", WithWord(small24, 14, 0), Kind::Corrupt},
      {"HeaderSize11", WithWord(small24, 14, 11), Kind::Corrupt},
      {"HeaderSize39", WithWord(small24, 14, 39), Kind::Corrupt},
      {"EndsInHeaderSize", Cut(small24, 16), Kind::ReadError},
      {"EndsInInfoHeader", Cut(small24, 40), Kind::ReadError},
      {"EndsInCoreHeader", Cut(Uncompressed(Layout(24, 2, 2, 0, 12)), 20), Kind::ReadError},
      {"EndsInExtraHeaderBytes", Cut(v5, 100), Kind::ReadError},
      {"HugeHeaderSize", WithWord(small24, 14, 0xFFFFFFF0), Kind::ReadError},
      {"BitCount2", Uncompressed(Layout(2, 2, 2)), Kind::NotSupported},
      {"BitCount15", Uncompressed(Layout(15, 2, 2)), Kind::NotSupported},
      {"BitCount64", Uncompressed(Layout(64, 2, 2)), Kind::NotSupported},
      {"CoreBitCount32", Uncompressed(Layout(32, 2, 2, 0, 12), 0), Kind::NotSupported},
      {"Rle8On16Bit", Uncompressed(Layout(16, 2, 2, 1)), Kind::NotSupported},
      {"BitFieldsOn8Bit", Uncompressed(Layout(8, 2, 2, 3)), Kind::NotSupported},
      {"AlphaBitFieldsOn24Bit", Uncompressed(Layout(24, 2, 2, 6)), Kind::NotSupported},
      // Header forms without a place for the masks.
      {"BitFieldsIn64ByteHeader", trueColour(64, 16, 3, {}, {0, 0}), Kind::NotSupported},
      {"AlphaBitFieldsIn52ByteHeader", trueColour(52, 32, 6, kMasksArgb, {0, 0}), Kind::NotSupported},
      {"EndsInMasks", Cut(masks565, 54 + 10), Kind::ReadError},
      {"MaskRedEmpty", trueColour(40, 16, 3, {0, 0x07E0, 0x001F}, {0}), Kind::Corrupt},
      {"MaskNotContiguous", trueColour(40, 16, 3, {0xF800, 0x07E0, 0x0015}, {0}), Kind::Corrupt},
      {"MasksOverlap", trueColour(40, 16, 3, {0xFC00, 0x07E0, 0x001F}, {0}), Kind::Corrupt},
      {"MaskBeyond16Bits", trueColour(40, 16, 3, {0x1F0000, 0x07E0, 0x001F}, {0}), Kind::Corrupt},
      {"AlphaMaskOverlapsGreen", trueColour(40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0x1FF00}, {0}), Kind::Corrupt},
      {"AlphaMaskNotContiguous", trueColour(124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0x81000000}, {0}), Kind::Corrupt},
      {"TenBitFields", trueColour(40, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF}, {0}), Kind::TooWide},
      {"NineBitGreen", trueColour(40, 16, 3, {0xF000, 0x0FF8, 0x0007}, {0}), Kind::TooWide},
      // Alpha must be opaque in every pixel, the last one included.
      {"AlphaNotOpaqueInLastPixel", trueColour(124, 32, 3, kMasksArgb, {0xFF000000, 0xFF000000, 0xFE000000}),
       Kind::Alpha},
      {"AlphaAllZero", trueColour(124, 32, 3, kMasksArgb, {0x00FFFFFF, 0x00FFFFFF}), Kind::Alpha},
      {"AlphaBitClear16", trueColour(56, 16, 3, kMasks1555, {0xFFFF, 0x7FFF}), Kind::Alpha},
      {"AlphaBitFieldsNotOpaque", trueColour(40, 32, 6, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, {0x00000080}),
       Kind::Alpha},
      // Without masks the spare bits must be all zeros or all ones alike.
      {"PlainUnusedByteVaries", trueColour(40, 32, 0, {}, {0x00000000, 0x01000000}), Kind::Alpha},
      {"PlainUnusedByteHalf", trueColour(40, 32, 0, {}, {0x80000000, 0x80000000}), Kind::Alpha},
      {"PlainBit15Varies", trueColour(40, 16, 0, {}, {0x0000, 0x8000}), Kind::Alpha},
      {"PixelsShortByOne16", Cut(masks565, masks565.size() - 1), Kind::ReadError},
      {"PixelsShortByOne32", Cut(Uncompressed(Layout(32, 3, 2), 0), 54 + 23), Kind::ReadError},
      {"TooManyPixels32", WithWord(WithWord(Uncompressed(Layout(32, 2, 2), 0), 18, 16385), 22, 16385), Kind::Corrupt},
      {"BitCount0", Uncompressed(Layout(0, 2, 2)), Kind::NotSupported},
      {"CoreBitCount16", Uncompressed(Layout(16, 2, 2, 0, 12)), Kind::NotSupported},
      {"Rle4On8Bit", Uncompressed(Layout(8, 2, 2, 2)), Kind::NotSupported},
      {"Rle8On4Bit", Uncompressed(Layout(4, 2, 2, 1)), Kind::NotSupported},
      {"Rle8On24Bit", Uncompressed(Layout(24, 2, 2, 1)), Kind::NotSupported},
      {"Rle4On1Bit", Uncompressed(Layout(1, 2, 2, 2)), Kind::NotSupported},
      {"BitFields", Uncompressed(Layout(24, 2, 2, 3)), Kind::NotSupported},
      {"EndsInColourMap", Cut(small8, 54 + 500), Kind::ReadError},
      {"EndsInCoreColourMap", Cut(Uncompressed(Layout(4, 2, 2, 0, 12)), 26 + 20), Kind::ReadError},
      {"OffsetInsideColourMap", shortMap, Kind::Corrupt},
      {"OffsetInsideUsedColours", shortOfUsed, Kind::Corrupt},
      {"EndsInUsedColours", Cut(usesTwelve, 54 + 40), Kind::ReadError},
      // The offset tells a core file's map size in whole entries; none at all is no map.
      {"CoreOffsetBeforeAnyEntry", WithWord(Uncompressed(Layout(8, 2, 2, 0, 12)), 10, 28), Kind::Corrupt},
      {"OffsetInsideHeader", WithWord(small24, 10, 40), Kind::Corrupt},
      {"EndsInGapBeforePixels", Cut(gapped, gapStart + 5), Kind::ReadError},
      {"OffsetFarBeyondFile", WithWord(small24, 10, 0xFFFFFF00), Kind::ReadError},
      {"PixelsShortByOne", Cut(small24, small24.size() - 1), Kind::ReadError},
      {"PixelsShortByOne8Bit", Cut(small8, small8.size() - 1), Kind::ReadError},
      {"PixelsShortTopDown", Cut(Uncompressed(Layout(24, 3, -2)), 54 + 12), Kind::ReadError},
      {"NoPixelsAtAll", Cut(small24, 54), Kind::ReadError},
      {"NegativeWidth", WithWord(small24, 18, static_cast<uint32_t>(-3)), Kind::Corrupt},
      {"HeightMinInt", WithWord(small24, 22, 0x80000000u), Kind::Corrupt},
      {"TooManyPixels", WithWord(WithWord(small24, 18, 16385), 22, 16385), Kind::Corrupt},
      {"TooManyPixelsTopDown", WithWord(WithWord(small24, 18, 16385), 22, static_cast<uint32_t>(-16385)), Kind::Corrupt},
      {"WidthBeyondCap", WithWord(WithWord(small24, 18, (1u << 28) + 1), 22, 1), Kind::Corrupt},
      {"EmptyRowsBeyondCap", WithWord(WithWord(small24, 18, 0), 22, 0x7FFFFFFF), Kind::Corrupt},
      {"HugeWidthAndHeight", WithWord(WithWord(small24, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF), Kind::Corrupt},
      {"Rle8TopDown", rle8(4, -2, {4, 1, 0, 1}), Kind::Corrupt},
      {"Rle4TopDown", rle4(4, -2, {4, 0x11, 0, 1}), Kind::Corrupt},
      // A run may start in the row's padding, not beyond it (width 4: no padding; width 5: 8 stored pixels).
      {"Rle8RunStartsPastStoredRow", rle8(5, 1, {8, 1, 1, 2, 0, 1}), Kind::Corrupt},
      {"Rle8AbsoluteStartsPastStoredRow", rle8(4, 1, {4, 1, 0, 3, 1, 2, 3, 0, 0, 1}), Kind::Corrupt},
      {"Rle4RunStartsPastStoredRow", rle4(5, 1, {8, 0x11, 1, 0x22, 0, 1}), Kind::Corrupt},
      {"Rle8RunAboveTopRow", rle8(4, 2, {0, 0, 0, 0, 1, 1, 0, 1}), Kind::Corrupt},
      {"Rle8DeltaAboveTopRow", rle8(4, 2, {0, 2, 0, 2, 1, 1, 0, 1}), Kind::Corrupt},
      {"Rle8DeltaPastWidth", rle8(4, 2, {0, 2, 4, 0, 1, 1, 0, 1}), Kind::Corrupt},
      {"Rle8DeltasAccumulate", rle8(300, 1, {0, 2, 255, 0, 0, 2, 255, 0, 1, 1, 0, 1}), Kind::Corrupt},
      {"Rle8NoEndOfBitmap", rle8(4, 2, {4, 1, 0, 0, 4, 2}), Kind::Corrupt},
      {"Rle8NoEndAfterLastLine", rle8(4, 2, {4, 1, 0, 0, 4, 2, 0, 0}), Kind::Corrupt},
      {"Rle8NoData", rle8(4, 2, {}), Kind::Corrupt},
      {"Rle8HalfPair", rle8(4, 2, {4, 1, 0}), Kind::Corrupt},
      {"Rle8AbsoluteCutShort", rle8(8, 1, {0, 5, 1, 2, 3}), Kind::Corrupt},
      {"Rle8DeltaCutShort", rle8(8, 1, {0, 2, 1}), Kind::Corrupt},
      {"Rle8NoRows", rle8(4, 0, {1, 1, 0, 1}), Kind::Corrupt},
      {"Rle4AbsoluteCutShort", rle4(8, 1, {0, 5, 0x12, 0x34}), Kind::Corrupt},
      {"Rle4RunAboveTopRow", rle4(4, 1, {0, 0, 2, 0x11, 0, 1}), Kind::Corrupt},
      {"Rle4NoEndOfBitmap", rle4(4, 1, {4, 0x11}), Kind::Corrupt},
  };
}

class BmpReaderRefusal : public ::testing::TestWithParam<FailCase> {};

// Any EGraphicsException is caught; reaching FAIL means the file was accepted. Both the concrete
// class and the message must match the expected kind.
TEST_P(BmpReaderRefusal, ThrowsExactClassAndMessage) {
  const FailCase& c = GetParam();
  BitmapImage image;
  try {
    Read(c.file, image);
    FAIL() << "accepted";
  } catch (const EGraphicsException& e) {
    EXPECT_TRUE(IsKind(e, c.kind)) << typeid(e).name();
    EXPECT_STREQ(e.what(), MessageOf(c.kind));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BmpReaderRefusal, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals of the shape come before the image is touched.
TEST(BmpReader, OversizedShapeLeavesImageUnshaped) {
  BitmapImage image;
  image.SetSize(0, 24, 2, 2);
  // 65536 x 65536 is far beyond the pixel limit the table shows, so the throw must come before
  // SetSize and the width must stay 2.
  Bytes file = WithWord(WithWord(Uncompressed(Layout(24, 3, 2)), 18, 65536), 22, 65536);
  EXPECT_THROW(Read(file, image), EBmpCorruptFile);
  EXPECT_EQ(image.Width(), 2u);
}

// ---------------------------------------------------------------------------
// Progress and cancellation.

struct ProgressLog {
  std::vector<uint32_t> percents;
  // SIZE_MAX never equals a log size, so by default no report cancels.
  size_t cancelAt = SIZE_MAX;  // index of the report that cancels
};

// Checks that there is a single pass, records each percent and sets cancel on the report whose
// index is cancelAt. That report is still logged, so a cancelled read logs at + 1 entries.
void LogProgress(BitmapImageCoder&, void* data, uint32_t pass, uint32_t passCount, uint32_t percent, bool& cancel) {
  auto* log = static_cast<ProgressLog*>(data);
  EXPECT_EQ(pass, 1u);
  EXPECT_EQ(passCount, 1u);
  // Each call must arrive with cancel false; the cancelling report is meant to be the last one.
  EXPECT_FALSE(cancel);
  if (log->percents.size() == log->cancelAt) cancel = true;
  log->percents.push_back(percent);
}

struct ProgressCase {
  const char* name;
  Bytes file;
  std::vector<uint32_t> percents;
};

// Each sequence starts with a 0 report and ends with 100. Row-walking reads add one report per row
// at row * 100 / rows, e.g. 3 rows give 0, 33 and 66; a path without row reports gives only 0 and
// 100.
std::vector<ProgressCase> ProgressCases() {
  // In Rle8 with height 2, the six pairs report the row they start on, times 100 / 2: 0, 0 (end of
  // line), 50, 50 (end of line), 100 (end of line), then 150 for the end-of-bitmap pair at row 3.
  // The final report is 100.
  return {
      // 24-bit bottom-up rows are copied without reports.
      {"Bottom24", Uncompressed(Layout(24, 3, 3)), {0, 100}},
      {"TopDown24", Uncompressed(Layout(24, 3, -3)), {0, 0, 33, 66, 100}},
      {"Bottom8", Uncompressed(Layout(8, 3, 3)), {0, 0, 33, 66, 100}},
      {"Bottom16", Uncompressed(Layout(16, 3, 3)), {0, 0, 33, 66, 100}},
      {"TopDown32", Uncompressed(Layout(32, 3, -4), 0xFF), {0, 0, 25, 50, 75, 100}},
      {"ZeroWidth32", Uncompressed(Layout(32, 0, -200000000)), {0, 100}},
      {"TopDown1", Uncompressed(Layout(1, 3, -4)), {0, 0, 25, 50, 75, 100}},
      // Rows without bytes are not walked, however many there are.
      {"ZeroWidthTopDown", Uncompressed(Layout(8, 0, -200000000)), {0, 100}},
      // One report per pair; end-of-line moves the row, past the top the
      // unsigned formula goes beyond 100.
      {"Rle8", RleFile(8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 0, 0, 0, 1}), {0, 0, 0, 50, 50, 100, 150, 100}},
  };
}

class BmpReaderProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(BmpReaderProgress, ReportsInOrder) {
  const ProgressCase& c = GetParam();
  ProgressLog log;
  BmpDecoder decoder;
  decoder.SetProgressFunction(LogProgress, &log);
  BitmapImage image;
  Read(c.file, image, decoder);
  EXPECT_EQ(log.percents, c.percents);
}

// Every report can cancel the read, and cancelling ends it at once.
TEST_P(BmpReaderProgress, CancelAtEachReportThrowsAbort) {
  // Replays the read once per expected report, cancelling at report at. The read must throw
  // EGraphicsAbort with kAbort and log exactly at + 1 reports, so nothing is reported after a
  // cancel.
  const ProgressCase& c = GetParam();
  for (size_t at = 0; at < c.percents.size(); ++at) {
    ProgressLog log;
    log.cancelAt = at;
    BmpDecoder decoder;
    decoder.SetProgressFunction(LogProgress, &log);
    BitmapImage image;
    try {
      Read(c.file, image, decoder);
      FAIL() << "not cancelled at " << at;
    } catch (const EGraphicsAbort& e) {
      EXPECT_STREQ(e.what(), msg::kAbort);
    }
    EXPECT_EQ(log.percents.size(), at + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BmpReaderProgress, ::testing::ValuesIn(ProgressCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpReader, WithoutCallbackCallProgressFunctionDoesNothing) {
  BmpDecoder decoder;
  // With no progress function set, reporting must be a no-op and must not throw.
  EXPECT_NO_THROW(decoder.CallProgressFunction(50));
}

// A large image in both row orders: the whole-array read and the in-place row reversal.
TEST(BmpReader, LargeImageBothOrders) {
  // 1001 pixels x 3 gives 3003 bytes per row, padded to 3004. Each row therefore has one padding
  // byte, filled with 0xAB in the file and required to be zero in the image.
  const uint32_t width = 1001, height = 517;
  const auto rows = test::PatternRows(height, width * 3, 5);
  for (bool topDown : {false, true}) {
    const int32_t h = static_cast<int32_t>(height);
    BmpLayout layout = Layout(24, static_cast<int32_t>(width), topDown ? -h : h);
    Bytes file = BmpHeaders(layout);
    Append(file, test::StoredRows(rows, test::PaddedBytesOf(width, 24), topDown, 0xAB));
    BitmapImage image;
    Read(file, image);
    for (uint32_t r = 0; r < height; ++r) {
      ASSERT_EQ(0, std::memcmp(image.Row(r), rows[r].data(), width * 3)) << r;
      ASSERT_EQ(image.Row(r)[width * 3], 0);
    }
  }
}

// The fuzz seeds are meant to reach deep: every one must be a valid bitmap.
TEST(BmpReader, EveryFuzzSeedIsAccepted) {
  // Every file in the source tree's fuzz/corpus/bmp_reader directory must decode without throwing.
  // At least 10 files must be present, so a nearly empty corpus also fails.
  const std::filesystem::path dir = std::filesystem::path(RVK_SOURCE_DIR) / "fuzz" / "corpus" / "bmp_reader";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    BitmapImage image;
    EXPECT_NO_THROW(Read(test::ReadFileBytes(entry.path().string()), image)) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace rvk
