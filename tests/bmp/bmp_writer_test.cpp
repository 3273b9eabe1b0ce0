/*
 * Tests the BMP encoder against files built by hand, independently of the writer. Write and Read
 * run the encoder and decoder over in-memory binary streams. PlainHeaders gives the 54 header
 * bytes the writer is expected to produce. The tests cover four things: table-driven byte-exact
 * files, refusals that leave the stream empty, round trips through the decoder, and the progress
 * callback with its cancel flag.
 */
#include "bmp/bmp_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "bmp/bmp_reader.h"
#include "image/exceptions.h"
#include "test_support.h"
#include "tests/bmp/bmp_test_files.h"

namespace rvk {
namespace {

using test::Append;
using test::AppendLe16;
using test::AppendLe32;
using test::Bytes;

// Takes the encoder as a parameter so a test can install a progress function first; the string is
// copied out so files compare as byte vectors.
Bytes Write(BitmapImage& image, BmpEncoder& encoder) {
  std::ostringstream out(std::ios::binary);
  encoder.WriteImage(out, image);
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

Bytes Write(BitmapImage& image) {
  BmpEncoder encoder;
  return Write(image, encoder);
}

void Read(const Bytes& bytes, BitmapImage& image) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
  BmpDecoder().ReadImage(in, image);
}

// The 54 header bytes this writer produces: everything not listed is zero.
Bytes PlainHeaders(uint32_t fileSize, uint32_t offset, uint32_t width, uint32_t height, uint32_t bits) {
  // 14 file-header bytes plus a 40-byte info header make 54; fileSize and offset are passed in
  // because they depend on the palette and padded rows.
  Bytes out = {'B', 'M'};
  AppendLe32(out, fileSize);
  AppendLe32(out, 0);
  AppendLe32(out, offset);
  AppendLe32(out, 40);
  AppendLe32(out, width);
  AppendLe32(out, height);
  AppendLe16(out, 1);
  AppendLe16(out, bits);
  // Zero-fills the compression, image size, resolution, colours-used and important-colours fields,
  // which begin right after the bit count at byte 30.
  out.resize(54, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Byte-exact files.

struct ExactCase {
  const char* name;
  std::function<void(BitmapImage&)> make;
  Bytes expected;
};

void SetRow(BitmapImage& image, uint32_t row, const Bytes& bytes) {
  std::memcpy(image.Row(row), bytes.data(), bytes.size());
}

std::vector<ExactCase> ExactCases() {
  std::vector<ExactCase> cases;

  // File size 58 is 54 header bytes plus one 3-byte row padded to 4; the offset is 54 because a
  // 24-bit image has no colour map.
  Bytes onePixel = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0,
                    1,   0,   0,  0, 1, 0, 24, 0};
  onePixel.resize(54, 0);
  Append(onePixel, {10, 20, 30, 0});
  cases.push_back({"OnePixel24", [](BitmapImage& image) {
                     image.SetSize(0, 24, 1, 1);
                     SetRow(image, 0, {10, 20, 30});
                   },
                   onePixel});

  // Rows of 9 bytes plus 3 zero bytes, image row 1 first.
  Bytes threeByTwo = PlainHeaders(78, 54, 3, 2, 24);
  // File size 78 = 54 + 2 × 12. Image row 1 comes first because the writer stores rows bottom-up.
  Append(threeByTwo, {11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0});
  cases.push_back({"ThreeByTwo24", [](BitmapImage& image) {
                     image.SetSize(0, 24, 3, 2);
                     SetRow(image, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
                     SetRow(image, 1, {11, 12, 13, 14, 15, 16, 17, 18, 19});
                   },
                   threeByTwo});

  // Two row bytes and two padding bytes per row; 4-byte map entries end in 0.
  Bytes oneBit = PlainHeaders(70, 62, 9, 2, 1);
  // Offset 62 = 54 + 2 four-byte map entries; 9 one-bit pixels take 2 bytes, padded to 4, so size
  // 70 = 62 + 2 × 4. Entry 0 keeps its default black, entry 1 is white, and image row 1 (0x5A,
  // 0x80) is stored first.
  Append(oneBit, {0, 0, 0, 0, 255, 255, 255, 0, 0x5A, 0x80, 0, 0, 0xA5, 0x00, 0, 0});
  cases.push_back({"OneBitWidth9", [](BitmapImage& image) {
                     image.SetSize(2, 1, 9, 2);
                     image.ColorMap(1) = ColorMapEntry{255, 255, 255};
                     SetRow(image, 0, {0xA5, 0x00});
                     SetRow(image, 1, {0x5A, 0x80});
                   },
                   oneBit});

  // Garbage in the image's padding never reaches the file.
  Bytes padded = PlainHeaders(62, 54, 1, 2, 24);
  Append(padded, {4, 5, 6, 0, 1, 2, 3, 0});
  cases.push_back({"ImagePaddingIgnored", [](BitmapImage& image) {
                     image.SetSize(0, 24, 1, 2);
                     // Fills the whole buffer, padding included, with 0xEE. SetRow then overwrites
                     // only the 3 data bytes of each row, so the zero padding in the file shows
                     // the writer supplies its own padding bytes.
                     std::memset(image.PixelData(), 0xEE, image.PixelBytes());
                     SetRow(image, 0, {1, 2, 3});
                     SetRow(image, 1, {4, 5, 6});
                   },
                   padded});

  // A palette shorter than 2^bit count is written as it is, its length in the colours-used field.
  Bytes fourColours = PlainHeaders(78, 70, 5, 1, 8);
  // Byte 46 is 14 + 32, the colours-used field, set to the palette length 4. The offset is 70 = 54
  // + 4 × 4, and a 5-byte row padded to 8 gives size 78.
  fourColours[46] = 4;
  Append(fourColours, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 3, 2, 1, 0, 3, 0, 0, 0});
  cases.push_back({"FourColoursAt8Bits", [](BitmapImage& image) {
                     image.SetSize(4, 8, 5, 1);
                     for (uint8_t i = 0; i < 4; ++i) {
                       // Entries 0 to 3 take the values 1 to 12 in sequence, which appear in the
                       // same order in the expected map bytes.
                       image.ColorMap(i) = ColorMapEntry{uint8_t(3 * i + 1), uint8_t(3 * i + 2), uint8_t(3 * i + 3)};
                     }
                     SetRow(image, 0, {3, 2, 1, 0, 3});
                   },
                   fourColours});

  // With no rows and no palette the file is just its headers, so size and offset are both 54.
  Bytes empty24 = PlainHeaders(54, 54, 0, 0, 24);
  cases.push_back({"Empty24", [](BitmapImage& image) { image.SetSize(0, 24, 0, 0); }, empty24});
  return cases;
}

class BmpWriterExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(BmpWriterExact, WritesExpectedBytes) {
  BitmapImage image;
  GetParam().make(image);
  EXPECT_EQ(Write(image), GetParam().expected);
}

// Each instance is named after its case's name field, so the names must be unique valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, BmpWriterExact, ::testing::ValuesIn(ExactCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// 1078 = 54 + 256 × 4. Each row of 3 bytes is padded to 4, and two rows add 8 bytes for 1086.
TEST(BmpWriter, FullPaletteOffsetIs1078) {
  BitmapImage image;
  image.SetSize(256, 8, 3, 2);
  for (uint32_t i = 0; i < 256; ++i) image.ColorMap(i) = test::TestColor(i);
  const Bytes file = Write(image);
  ASSERT_EQ(file.size(), 1078u + 2 * 4);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), PlainHeaders(1086, 1078, 3, 2, 8));
  for (uint32_t i = 0; i < 256; ++i) {
    const ColorMapEntry c = test::TestColor(i);
    EXPECT_EQ(Bytes(file.begin() + 54 + 4 * i, file.begin() + 58 + 4 * i), (Bytes{c.blue, c.green, c.red, 0})) << i;
  }
}

// A short palette reads back as the image's 2^bit count entries, the ones
// not written black, with the same pixels.
TEST(BmpWriter, ShortPaletteFileReadsBack) {
  BitmapImage image;
  // Gives an 8-bit image only 4 colours. Rows are 40 bytes, already a multiple of 4, so the file
  // is 70 + 40 × 30 with no padding.
  image.SetSize(4, 8, 40, 30);
  for (uint32_t i = 0; i < 4; ++i) image.ColorMap(i) = test::TestColor(i + 1);
  for (uint32_t r = 0; r < 30; ++r) {
    for (uint32_t x = 0; x < 40; ++x) image.Row(r)[x] = static_cast<uint8_t>((r + x) % 4);
  }
  const Bytes file = Write(image);
  EXPECT_EQ(file.size(), 70u + 40 * 30);
  BitmapImage back;
  Read(file, back);
  ASSERT_EQ(back.ColorCount(), 256u);
  for (uint32_t i = 0; i < 256; ++i) {
    // Entries past the fourth must read back equal to a value-initialized ColorMapEntry.
    const ColorMapEntry want = i < 4 ? test::TestColor(i + 1) : ColorMapEntry{};
    EXPECT_EQ(back.ColorMap(i).blue, want.blue) << i;
    EXPECT_EQ(back.ColorMap(i).green, want.green) << i;
    EXPECT_EQ(back.ColorMap(i).red, want.red) << i;
  }
  EXPECT_TRUE(test::SamePixels(image, back));
}

// ---------------------------------------------------------------------------
// Refusals, before a single byte is written.

TEST(BmpWriter, RefusesBitCountsItCannotWrite) {
  // Covers an image that never had SetSize called and one with a 2-bit depth.
  struct Case {
    const char* name;
    std::function<void(BitmapImage&)> make;
  } cases[] = {
      {"NeverShaped", [](BitmapImage&) {}},
      {"TwoBits", [](BitmapImage& image) { image.SetSize(4, 2, 3, 3); }},
  };
  for (const Case& c : cases) {
    BitmapImage image;
    c.make(image);
    std::ostringstream out(std::ios::binary);
    try {
      BmpEncoder().WriteImage(out, image);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << c.name;
    } catch (const EBmpNotSupported& e) {
      EXPECT_STREQ(e.what(), msg::kBmpNotSupported) << c.name;
    }
    EXPECT_TRUE(out.str().empty()) << c.name;
  }
}

// A height that reads back as negative would turn into a different image.
TEST(BmpWriter, RefusesHeightBeyond31Bits) {
  BitmapImage image;
  // 0x80000000 is 2^31, which read as a signed 32-bit height is negative, the top-down form.
  image.SetSize(0, 24, 0, 0x80000000u);
  std::ostringstream out(std::ios::binary);
  EXPECT_THROW(BmpEncoder().WriteImage(out, image), EBmpNotSupported);
  EXPECT_TRUE(out.str().empty());
}

// ---------------------------------------------------------------------------
// Round trips.

struct RoundTripCase {
  const char* name;
  uint32_t bits;
  uint32_t width;
  uint32_t height;
};

// A file in exactly the writer's form, built independently of it.
Bytes PlainFile(const RoundTripCase& c) {
  // Palette depths get the full 2^bits entries, which is exactly the form the reader produces and
  // the writer emits back.
  const uint32_t colors = c.bits == 24 ? 0 : 1u << c.bits;
  const uint32_t padded = test::PaddedBytesOf(c.width, c.bits);
  const uint32_t offset = 54 + 4 * colors;
  Bytes file = PlainHeaders(offset + padded * c.height, offset, c.width, c.height, c.bits);
  for (uint32_t i = 0; i < colors; ++i) {
    const ColorMapEntry e = test::TestColor(i);
    Append(file, {e.blue, e.green, e.red, 0});
  }
  // Seeding the pattern with the bit count makes each case's rows differ. The rows are stored
  // bottom-up with zero padding, as the writer stores them.
  Append(file, test::StoredRows(test::PatternRows(c.height, test::RowDataBytesOf(c.width, c.bits), c.bits),
                                padded, false));
  return file;
}

class BmpRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BmpRoundTrip, ReadWriteReadIsIdentical) {
  const Bytes original = PlainFile(GetParam());
  BitmapImage first;
  Read(original, first);
  const Bytes written = Write(first);
  // A byte-for-byte match shows the decoded image plus the writer reproduce the plain form without
  // loss.
  EXPECT_EQ(written, original);
  BitmapImage second;
  Read(written, second);
  EXPECT_TRUE(test::SamePixels(first, second));
  ASSERT_EQ(first.ColorCount(), second.ColorCount());
  for (uint32_t i = 0; i < first.ColorCount(); ++i) {
    EXPECT_EQ(first.ColorMap(i).blue, second.ColorMap(i).blue);
    EXPECT_EQ(first.ColorMap(i).green, second.ColorMap(i).green);
    EXPECT_EQ(first.ColorMap(i).red, second.ColorMap(i).red);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRoundTrip,
                         ::testing::Values(RoundTripCase{"True5x3", 24, 5, 3}, RoundTripCase{"True4x4", 24, 4, 4},
                                           RoundTripCase{"True1001x37", 24, 1001, 37},
                                           RoundTripCase{"Palette8", 8, 7, 3}, RoundTripCase{"Palette4", 4, 9, 2},
                                           RoundTripCase{"Palette1", 1, 33, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Other forms the reader accepts come out in the plain form with the same pixels.
TEST(BmpRoundTrip, TopDownLongHeaderBecomesBottomUp) {
  // A 124-byte header whose bytes past the 40th hold filler, with a top-down height of -4. 6
  // pixels × 3 = 18 row bytes padded to 20 with 0x77.
  test::BmpLayout layout;
  layout.headerSize = 124;
  layout.width = 6;
  layout.height = -4;
  const auto rows = test::PatternRows(4, 18, 3);
  Bytes file = test::BmpHeaders(layout);
  Append(file, test::StoredRows(rows, 20, true, 0x77));
  BitmapImage first;
  Read(file, first);
  const Bytes written = Write(first);
  // 54 + 4 × 20 = 134; the expected rows are reversed to bottom-up order with zero padding.
  Bytes expected = PlainHeaders(54 + 80, 54, 6, 4, 24);
  Append(expected, test::StoredRows(rows, 20, false));
  EXPECT_EQ(written, expected);
}

TEST(BmpRoundTrip, SyntheticImages) {
  for (const char* pattern : {"gradient", "noise", "stripes"}) {
    BitmapImage image;
    test::MakeImage24(image, 123, 45, pattern);
    BitmapImage back;
    Read(Write(image), back);
    EXPECT_TRUE(test::SamePixels(image, back)) << pattern;
  }
}

// ---------------------------------------------------------------------------
// Progress and cancellation.

struct ProgressLog {
  // cancelAt is the index of the report at which the callback sets cancel; SIZE_MAX never cancels.
  std::vector<uint32_t> percents;
  size_t cancelAt = SIZE_MAX;
};

void LogProgress(BitmapImageCoder&, void* data, uint32_t pass, uint32_t passCount, uint32_t percent, bool& cancel) {
  auto* log = static_cast<ProgressLog*>(data);
  EXPECT_EQ(pass, 1u);
  EXPECT_EQ(passCount, 1u);
  EXPECT_FALSE(cancel);
  // cancel is set before the percent is logged, so the cancelling report is counted too, giving at
  // + 1 entries.
  if (log->percents.size() == log->cancelAt) cancel = true;
  log->percents.push_back(percent);
}

TEST(BmpWriter, ReportsZeroEachRowAndHundred) {
  struct Case {
    uint32_t bits, width, height;
    std::vector<uint32_t> percents;
  } cases[] = {{24, 3, 3, {0, 0, 33, 66, 100}}, {24, 4, 4, {0, 0, 25, 50, 75, 100}}, {8, 2, 1, {0, 0, 100}},
               {24, 2, 0, {0, 100}}, {24, 0, 200000000, {0, 100}}};
  for (const Case& c : cases) {
    BitmapImage image;
    image.SetSize(c.bits == 24 ? 0 : 256, c.bits, c.width, c.height);
    ProgressLog log;
    BmpEncoder encoder;
    encoder.SetProgressFunction(LogProgress, &log);
    Write(image, encoder);
    EXPECT_EQ(log.percents, c.percents) << c.width << "x" << c.height;
  }
}

// Cancelling at any report throws "Abort"; before the last report the headers
// are out and the pixels are not.
TEST(BmpWriter, CancelAtEachReportThrowsAbort) {
  for (uint32_t bits : {24u, 4u}) {
    // A 5x3 image gives 5 reports, so at takes every index from 0 to 4.
    for (size_t at = 0; at < 5; ++at) {
      BitmapImage image;
      image.SetSize(bits == 24 ? 0 : 16, bits, 5, 3);
      ProgressLog log;
      log.cancelAt = at;
      BmpEncoder encoder;
      encoder.SetProgressFunction(LogProgress, &log);
      std::ostringstream out(std::ios::binary);
      try {
        encoder.WriteImage(out, image);
        FAIL() << at;
      } catch (const EGraphicsAbort& e) {
        EXPECT_STREQ(e.what(), msg::kAbort);
      }
      EXPECT_EQ(log.percents.size(), at + 1);
      // The 4-bit headers add 16 map entries of 4 bytes. Cancelling at any of the first four
      // reports leaves only the headers. Only at the final report are the pixel bytes in the
      // stream too.
      const size_t headers = bits == 24 ? 54 : 54 + 64;
      EXPECT_EQ(out.str().size(), at < 4 ? headers : headers + image.PixelBytes()) << at;
    }
  }
}

}  // namespace
}  // namespace rvk
