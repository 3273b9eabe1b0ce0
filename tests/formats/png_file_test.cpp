// PNG files: round trips, files ImageMagick wrote in every colour type and
// depth read as ImageMagick reads them, every refusal with its message,
// hand-built files for what ImageMagick will not write (unused transparency,
// hostile headers), truncation anywhere and failing streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/messages.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "formats/formats_test_support.h"

namespace rvk {
namespace {

using test::Bytes;
// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads a big-endian 32-bit value from b[at] to b[at + 3]; those four bytes must exist.
uint32_t GetBe32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Overwrites four existing bytes with v, most significant first, so `out` must already have room.
void PutBe32At(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Chunk layout: 4-byte length, 4-byte type, data, then a 4-byte CRC, giving 12 bytes of framing.
// `type` must be four characters for the data to land at offset 8.
Bytes Chunk(const std::string& type, const Bytes& data) {
  Bytes out(12 + data.size());
  PutBe32At(out, 0, static_cast<uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  // zlib takes a null buffer as a request for the initial value, so only the bytes in `out` are passed.
  const uLong crc = crc32(0, out.data() + 4, static_cast<uInt>(4 + data.size()));
  // The CRC covers the type and data but not the length, and it follows the data at offset 8 +
  // size.
  PutBe32At(out, 8 + data.size(), static_cast<uint32_t>(crc));
  return out;
}

// interlace defaults to 0, so {width, height, depth, colorType} builds a non-interlaced header;
// {2, 1, 8, 2} is 2x1, 8-bit, colour type 2.
struct Ihdr {
  uint32_t width, height;
  uint8_t depth, colorType, interlace = 0;
};

// A PNG with the given header, the given chunks before the image data, and
// `filtered` (rows each led by a filter byte) deflated into one IDAT.
Bytes MakePng(const Ihdr& h, const Bytes& filtered, const std::vector<Bytes>& before = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Thirteen bytes of IHDR data: width and height (filled in below), depth, colour type,
  // compression 0, filter 0, interlace.
  Bytes ihdr = {0, 0, 0, 0, 0, 0, 0, 0, h.depth, h.colorType, 0, 0, h.interlace};
  PutBe32At(ihdr, 0, h.width);
  PutBe32At(ihdr, 4, h.height);
  const Bytes head = Chunk("IHDR", ihdr);
  out.insert(out.end(), head.begin(), head.end());
  for (const Bytes& chunk : before) out.insert(out.end(), chunk.begin(), chunk.end());
  // compressBound gives the worst-case size. compress2 then sets `size` to the real length, and
  // resize trims the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  Bytes deflated(size);
  EXPECT_EQ(compress2(deflated.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9), Z_OK);
  deflated.resize(size);
  // All image data goes into a single IDAT, followed by an IEND with no data.
  for (const Bytes& chunk : {Chunk("IDAT", deflated), Chunk("IEND", {})}) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Rows of bytes, each given filter 0.
Bytes Unfiltered(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& row : rows) {
    // Filter type 0 leaves the row's bytes as they are.
    out.push_back(0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Reads the bytes into a 1x1 image, so a refusal before shaping leaves it 1x1.
void ReadInto(BitmapImage& image, const Bytes& bytes, bool seekable) {
  // The arguments are colours, bits per pixel, width and height. The 1x1 shape lets tests see
  // whether the reader reshaped the image before refusing.
  image.SetSize(0, 24, 1, 1);
  test::InputOver in(bytes, seekable);
  // The InputOver must outlive the read, which is why it lives in this function rather than being
  // returned.
  ReadPngFile(*in.stream, image);
}

// The message of what the read throws, or "" when it reads.
template <class Exception>
std::string RefusalOf(const Bytes& bytes, bool seekable) {
  // Only Exception is caught. Any other exception escapes and fails the test, so a refusal of the
  // wrong type is not mistaken for the right one.
  BitmapImage image;
  try {
    ReadInto(image, bytes, seekable);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// Also checks that the writer left the stream good.
Bytes PngOf(const BitmapImage& image) {
  std::ostringstream out(std::ios::binary);
  WritePngFile(out, image);
  EXPECT_TRUE(out.good());
  return test::ToBytes(out.str());
}

// Chunk types in file order, runs of IDAT shown once.
std::vector<std::string> ChunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  // Starts after the 8-byte signature and skips 12 + length per chunk. The IHDR at offset 8 has
  // length 13, so the next chunk starts at 33. The walk stops when fewer than 12 bytes remain.
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + GetBe32(png, at)) {
    std::string type(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8));
    // A new type is recorded unless it is IDAT directly after IDAT, so a writer that splits data
    // into several IDATs still gives {"IHDR", "IDAT", "IEND"}.
    if (types.empty() || type != "IDAT" || types.back() != "IDAT") types.push_back(type);
  }
  return types;
}

TEST(PngFile, RoundTripsExactly) {
  struct Shape {
    uint32_t width, height;
    const char* pattern;
  };
  // 1x1 is the smallest image. The 1000-pixel width gives long rows for the row buffers.
  for (const Shape& s : {Shape{1, 1, "flat"}, Shape{3, 2, "noise"}, Shape{37, 23, "gradient"},
                         Shape{64, 5, "stripes"}, Shape{1000, 3, "noise"}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    BitmapImage image;
    test::MakeImage24(image, s.width, s.height, s.pattern);
    const Bytes png = PngOf(image);
    for (bool seekable : {true, false}) {
      BitmapImage back;
      ReadInto(back, png, seekable);
      EXPECT_TRUE(test::SamePixels(image, back)) << (seekable ? "file" : "pipe");
    }
  }
}

// Plain 8-bit RGB without interlace or ancillary chunks, as other programs read it.
TEST(PngFile, WritesPlainRgbThatImageMagickReads) {
  BitmapImage image;
  test::MakeImage24(image, 37, 23, "noise");
  const Bytes png = PngOf(image);
  // 33 bytes are the signature plus the 25-byte IHDR chunk. Width sits at 16 (8 + 4 length + 4
  // type) and height at 20.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(GetBe32(png, 16), 37u);
  EXPECT_EQ(GetBe32(png, 20), 23u);
  // Bytes 24 to 28: depth 8, colour type 2, compression 0, filter 0, interlace 0.
  EXPECT_EQ(Bytes(png.begin() + 24, png.begin() + 29), (Bytes{8, 2, 0, 0, 0}));
  // No ancillary chunk is written.
  EXPECT_EQ(ChunkTypes(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // The structural checks above still run when convert is missing; only the comparison is skipped.
  if (!test::FileExists(test::kConvert)) GTEST_SKIP() << test::kConvert << " is not installed";
  const std::string path = test::TempPath("written.png");
  test::WriteFileBytes(path, png);
  EXPECT_EQ(test::ConvertRgb(path), test::RgbOf(image));
}

// Files ImageMagick writes from a synthetic source, in every colour type and depth.
enum class Source { kRgb, kGrey, kBinaryAlpha, kHalfAlpha };

struct MagickCase {
  const char* name;
  Source source;
  uint32_t width, height;
  // The last option is the coder prefix, such as "PNG8:", which is joined to the output path.
  std::vector<std::string> options;  // convert options, then the output coder prefix
  int colorType, depth, interlace;   // the form the file must have
  bool transparencyChunk;
  const char* refusal;  // nullptr: read as ImageMagick reads it
};

void PrintTo(const MagickCase& c, std::ostream* os) { *os << c.name; }

// Sources as PNM: an RGB gradient, a grey ramp, and RGBA with one fully
// transparent pixel or with one at half alpha.
Bytes SourceFile(Source source, uint32_t width, uint32_t height) {
  // Only kRgb, kGrey and the two alpha sources exist, so the neither-grey-nor-alpha path is the
  // RGB gradient.
  const bool grey = source == Source::kGrey;
  const bool alpha = source == Source::kBinaryAlpha || source == Source::kHalfAlpha;
  // Alpha sources use a P7 header with four samples per pixel. The others use P5 or P6 with maxval
  // 255.
  std::string head = alpha ? "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                                 "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                           : std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                                 std::to_string(height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (grey) {
        // The cast wraps modulo 256. At x = 36, y = 22 the sum is 252 + 242 = 494, which gives
        // 238.
        out.push_back(static_cast<uint8_t>(x * 7 + y * 11));
        continue;
      }
      const uint32_t i = (x / 3 + y) % 12;  // few colours, so palettes hold them all
      // i runs from 0 to 11, so the first two samples stay between 0 and 255. The third wraps
      // through the cast once i * 37 + x passes 255.
      out.insert(out.end(), {static_cast<uint8_t>(i * 20), static_cast<uint8_t>(255 - i * 20),
                             static_cast<uint8_t>(i * 37 + x)});
      // Only the pixel at (3, 2) has partial or zero alpha; every other pixel is fully opaque.
      if (alpha) out.push_back(x == 3 && y == 2 ? (source == Source::kHalfAlpha ? 128 : 0) : 255);
    }
  }
  return out;
}

class ImageMagickPng : public ::testing::TestWithParam<MagickCase> {
 protected:
  // GTEST_SKIP in SetUp skips the test body, so nothing is written or run without convert.
  void SetUp() override {
    if (!test::FileExists(test::kConvert)) GTEST_SKIP() << test::kConvert << " is not installed";
  }
};

TEST_P(ImageMagickPng, ReadsWhatImageMagickReadsOrRefuses) {
  const MagickCase& c = GetParam();
  const std::string sourcePath = test::TempPath(std::string(c.name) + "_source.pnm");
  const std::string path = test::TempPath(std::string(c.name) + ".png");
  test::WriteFileBytes(sourcePath, SourceFile(c.source, c.width, c.height));
  std::vector<std::string> args = {sourcePath};
  // Every option but the last is passed as is. c.options must not be empty.
  args.insert(args.end(), c.options.begin(), c.options.end() - 1);
  args.push_back(c.options.back() + path);
  test::Convert(args);
  const Bytes file = test::ReadFileBytes(path);

  // The case covers the form it names.
  ASSERT_GT(file.size(), 33u);
  EXPECT_EQ(GetBe32(file, 16), c.width);
  EXPECT_EQ(GetBe32(file, 20), c.height);
  // These checks fail a case whose options made ImageMagick write a different form than the case
  // names, instead of letting it test the wrong thing.
  EXPECT_EQ(int{file[24]}, c.depth);
  EXPECT_EQ(int{file[25]}, c.colorType);
  EXPECT_EQ(int{file[28]}, c.interlace);
  const auto types = ChunkTypes(file);
  // Whether a tRNS chunk appears must match the case, so the transparency refusals cover tRNS as
  // well as alpha channels.
  EXPECT_EQ(std::find(types.begin(), types.end(), "tRNS") != types.end(), c.transparencyChunk);

  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    if (c.refusal != nullptr) {
      // Refusals must be EImageFileNotSupported with exactly the expected message, from a file and
      // from a pipe.
      EXPECT_EQ(RefusalOf<EImageFileNotSupported>(file, seekable), c.refusal);
      continue;
    }
    BitmapImage image;
    ReadInto(image, file, seekable);
    EXPECT_EQ(image.BitCount(), 24u);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    // Every accepted form must come out as 24-bit pixels equal, byte for byte, to ImageMagick's
    // own 8-bit RGB reading of the same file.
    EXPECT_EQ(test::RgbOf(image), test::ConvertRgb(path));
  }
}

// Options that force grey colour type 0 at the given depth, ending with the bare "png:" coder
// prefix.
std::vector<std::string> GreyAt(int depth) {
  const std::string d = std::to_string(depth);
  return {"-depth", d, "-define", "png:bit-depth=" + d, "-define", "png:color-type=0", "png:"};
}

// The accepted cases cover palette depths 8, 4 and 1, grey depths 1 to 8, RGB, opaque RGBA and
// grey-alpha, with and without interlace. The refused cases are 16-bit samples, alpha below full
// and tRNS chunks that a pixel uses.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageMagickPng,
    ::testing::Values(
        MagickCase{"Palette8", Source::kRgb, 37, 23, {"PNG8:"}, 3, 8, 0, false, nullptr},
        MagickCase{"Palette4",
                   Source::kRgb,
                   37,
                   23,
                   {"-colors", "16", "-define", "png:bit-depth=4", "-define", "png:color-type=3", "png:"},
                   3,
                   4,
                   0,
                   false,
                   nullptr},
        MagickCase{"Palette1",
                   Source::kRgb,
                   37,
                   23,
                   {"-colors", "2", "-depth", "1", "-define", "png:bit-depth=1", "-define", "png:color-type=3", "png:"},
                   3,
                   1,
                   0,
                   false,
                   nullptr},
        MagickCase{"Grey1", Source::kGrey, 37, 23, GreyAt(1), 0, 1, 0, false, nullptr},
        MagickCase{"Grey2", Source::kGrey, 37, 23, GreyAt(2), 0, 2, 0, false, nullptr},
        MagickCase{"Grey4", Source::kGrey, 37, 23, GreyAt(4), 0, 4, 0, false, nullptr},
        MagickCase{"Grey8", Source::kGrey, 37, 23, GreyAt(8), 0, 8, 0, false, nullptr},
        MagickCase{"Rgb8", Source::kRgb, 37, 23, {"PNG24:"}, 2, 8, 0, false, nullptr},
        MagickCase{"Rgb8Interlaced", Source::kRgb, 37, 23, {"-interlace", "PNG", "PNG24:"}, 2, 8, 1, false, nullptr},
        // Smaller than one 8x8 interlace block: some passes are empty.
        MagickCase{"Rgb8InterlacedTiny", Source::kRgb, 3, 2, {"-interlace", "PNG", "PNG24:"}, 2, 8, 1, false, nullptr},
        MagickCase{"Palette8Interlaced", Source::kRgb, 37, 23, {"-interlace", "PNG", "PNG8:"}, 3, 8, 1, false, nullptr},
        MagickCase{"Grey2Interlaced",
                   Source::kGrey,
                   11,
                   9,
                   {"-interlace", "PNG", "-depth", "2", "-define", "png:bit-depth=2", "-define", "png:color-type=0",
                    "png:"},
                   0,
                   2,
                   1,
                   false,
                   nullptr},
        MagickCase{"RgbaOpaque", Source::kRgb, 37, 23, {"PNG32:"}, 6, 8, 0, false, nullptr},
        MagickCase{"RgbaOpaqueInterlaced", Source::kRgb, 37, 23, {"-interlace", "PNG", "PNG32:"}, 6, 8, 1, false,
                   nullptr},
        MagickCase{"GreyAlphaOpaque",
                   Source::kGrey,
                   37,
                   23,
                   {"-alpha", "set", "-define", "png:color-type=4", "png:"},
                   4,
                   8,
                   0,
                   false,
                   nullptr},
        MagickCase{"Rgb16", Source::kRgb, 37, 23, {"PNG48:"}, 2, 16, 0, false, msg::kPngSixteenBit},
        MagickCase{"Grey16", Source::kGrey, 37, 23, GreyAt(16), 0, 16, 0, false, msg::kPngSixteenBit},
        MagickCase{"RgbaTranslucent", Source::kHalfAlpha, 37, 23, {"PNG32:"}, 6, 8, 0, false, msg::kPngTransparent},
        MagickCase{"GreyAlphaTranslucent",
                   Source::kHalfAlpha,
                   37,
                   23,
                   {"-colorspace", "gray", "-define", "png:color-type=4", "png:"},
                   4,
                   8,
                   0,
                   false,
                   msg::kPngTransparent},
        MagickCase{"PaletteTransparency", Source::kBinaryAlpha, 37, 23, {"PNG8:"}, 3, 8, 0, true,
                   msg::kPngTransparent},
        MagickCase{"RgbTransparency",
                   Source::kBinaryAlpha,
                   37,
                   23,
                   {"-define", "png:color-type=2", "png:"},
                   2,
                   8,
                   0,
                   true,
                   msg::kPngTransparent},
        MagickCase{"GreyTransparency",
                   Source::kBinaryAlpha,
                   37,
                   23,
                   {"-colorspace", "gray", "-define", "png:color-type=0", "png:"},
                   0,
                   8,
                   0,
                   true,
                   msg::kPngTransparent}),
    [](const auto& info) { return std::string(info.param.name); });

// Transparency that no pixel uses loses nothing, so the image is read; once a
// pixel uses it, the image is refused.
struct TransparencyCase {
  const char* name;
  Bytes file;
  // An empty rgb means the file is expected to be refused as transparent; otherwise these are the
  // expected bytes.
  Bytes rgb;  // empty: refused as transparent
};

void PrintTo(const TransparencyCase& c, std::ostream* os) { *os << c.name; }

class Transparency : public ::testing::TestWithParam<TransparencyCase> {};

TEST_P(Transparency, IsRefusedOnlyWhereAPixelUsesIt) {
  const TransparencyCase& c = GetParam();
  for (bool seekable : {true, false}) {
    // With no expected bytes, the case must be refused with kPngTransparent from a file and from a
    // pipe.
    if (c.rgb.empty()) {
      EXPECT_EQ(RefusalOf<EImageFileNotSupported>(c.file, seekable), msg::kPngTransparent);
      continue;
    }
    BitmapImage image;
    ReadInto(image, c.file, seekable);
    EXPECT_EQ(test::RgbOf(image), c.rgb);
  }
}

// Four palette entries of three bytes each.
const Bytes kPalette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
// Indices 0, 1, 2, 3 at two bits each, then 3, 3.
const Bytes kIndexRows = Unfiltered({{0x1B}, {0xF0}});
// The rows hold the indices 0, 1, 2, 3 and then 3, 3, 0, 0. The zero bits after 0xF0's two 3s are
// indices 0, giving eight pixels and 24 bytes.
const Bytes kIndexRgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 9, 9, 9, 9, 9, 9, 255, 0, 0, 255, 0, 0};

// RGB tRNS {0,7,0,8,0,9} names the 16-bit colour 7,8,9, which no pixel has, while 4,5,6 matches
// the second pixel. The 4-bit grey byte 0x3C holds 3 and 12, read as 3 × 17 = 0x33 and 12 × 17 =
// 0xCC; tRNS 5 is unused and 12 is used. Palette tRNS {255, 255} leaves every entry opaque. {255,
// 255, 0, 0} clears entries 2 and 3, which pixels 0, 1, 0 never use. 254 on entry 1 is used.
INSTANTIATE_TEST_SUITE_P(
    HandMade, Transparency,
    ::testing::Values(
        TransparencyCase{"RgbColourUnused",
                         MakePng({2, 1, 8, 2}, Unfiltered({{1, 2, 3, 4, 5, 6}}), {Chunk("tRNS", {0, 7, 0, 8, 0, 9})}),
                         {1, 2, 3, 4, 5, 6}},
        TransparencyCase{"RgbColourUsed",
                         MakePng({2, 1, 8, 2}, Unfiltered({{1, 2, 3, 4, 5, 6}}), {Chunk("tRNS", {0, 4, 0, 5, 0, 6})}),
                         {}},
        TransparencyCase{"GreyValueUnused",
                         MakePng({2, 1, 4, 0}, Unfiltered({{0x3C}}), {Chunk("tRNS", {0, 5})}),
                         {0x33, 0x33, 0x33, 0xCC, 0xCC, 0xCC}},
        TransparencyCase{"GreyValueUsed", MakePng({2, 1, 4, 0}, Unfiltered({{0x3C}}), {Chunk("tRNS", {0, 12})}), {}},
        // Entries past the tRNS list are opaque.
        TransparencyCase{"PaletteOpaqueEntries",
                         MakePng({4, 2, 2, 3}, kIndexRows, {Chunk("PLTE", kPalette), Chunk("tRNS", {255, 255})}),
                         kIndexRgb},
        TransparencyCase{"PaletteEntryUnused",
                         MakePng({3, 1, 8, 3}, Unfiltered({{0, 1, 0}}),
                                 {Chunk("PLTE", kPalette), Chunk("tRNS", {255, 255, 0, 0})}),
                         {255, 0, 0, 0, 255, 0, 255, 0, 0}},
        TransparencyCase{"PaletteEntryUsed",
                         MakePng({4, 2, 2, 3}, kIndexRows, {Chunk("PLTE", kPalette), Chunk("tRNS", {255, 254})}),
                         {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two rows of three RGB pixels, each row led by filter 0: 20 bytes in all, exactly a 3x2 8-bit RGB
// image.
const Bytes kSmallRgb = Unfiltered({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}});

Bytes WithCorruptIhdrCrc() {
  Bytes file = MakePng({3, 2, 8, 2}, kSmallRgb);
  // The IHDR CRC occupies bytes 29 to 32 (8 + 4 + 4 + 13 = 29), so one bit of that CRC is flipped.
  file[29] ^= 1;
  return file;
}

struct CorruptCase {
  const char* name;
  Bytes file;
  // The first part is a prefix of the whole message; the others are checked as substrings of
  // libpng's own text.
  std::vector<std::string> parts;  // the message starts with the first and contains the others
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class PngCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(PngCorrupt, IsRefusedWithLibpngsReason) {
  const CorruptCase& c = GetParam();
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    // Only EImageFileCorrupt counts here, so a corrupt file reported as unsupported fails the
    // case.
    const std::string message = RefusalOf<EImageFileCorrupt>(c.file, seekable);
    EXPECT_TRUE(StartsWith(message, c.parts[0])) << message;
    for (size_t i = 1; i < c.parts.size(); ++i) EXPECT_TRUE(Contains(message, c.parts[i])) << message;
  }
}

// TooLittleImageData claims three rows but holds two. BadFilterType leads its row with filter byte
// 7. RgbAtFourBits pairs colour type 2 with depth 4. WidthOverLimit's width is 2^28 + 1.
INSTANTIATE_TEST_SUITE_P(
    HandMade, PngCorrupt,
    ::testing::Values(
        CorruptCase{"NotAPng", test::ToBytes("BM\x36\x01\0\0"), {msg::kPngNotAPngFile}},
        CorruptCase{"Empty", {}, {msg::kPngNotAPngFile}},
        CorruptCase{"IhdrCrc", WithCorruptIhdrCrc(), {msg::kPngReadError, "CRC"}},
        CorruptCase{"ZeroWidth", MakePng({0, 2, 8, 2}, kSmallRgb), {msg::kPngReadError, "IHDR", "zero"}},
        CorruptCase{"WidthOverLimit", MakePng({(1u << 28) + 1, 1, 8, 0}, Unfiltered({{0}})),
                    {msg::kPngReadError, "exceeds user limit"}},
        CorruptCase{"RgbAtFourBits", MakePng({3, 2, 4, 2}, kSmallRgb), {msg::kPngReadError}},
        CorruptCase{"PaletteWithoutPlte", MakePng({3, 2, 8, 3}, Unfiltered({{0, 0, 0}, {0, 0, 0}})),
                    {msg::kPngReadError, "PLTE"}},
        CorruptCase{"TooLittleImageData", MakePng({3, 3, 8, 2}, kSmallRgb), {msg::kPngReadError}},
        CorruptCase{"BadFilterType", MakePng({3, 1, 8, 2}, {7, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                    {msg::kPngReadError, "filter"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Metadata can be large (profiles, text, camera data); it is skipped unread, so
// no chunk size limit refuses a file for it.
TEST(PngFile, SkipsLargeAncillaryChunks) {
  // A tEXt keyword and its null separator, then padding with 'x' up to 300000 bytes.
  Bytes text = test::ToBytes(std::string("Comment") + '\0');
  text.resize(300000, 'x');
  const Bytes file = MakePng({2, 1, 8, 2}, Unfiltered({{1, 2, 3, 4, 5, 6}}),
                             {Chunk("tEXt", text), Chunk("iCCP", Bytes(200000, 1)), Chunk("gAMA", {0, 0, 0, 1})});
  for (bool seekable : {true, false}) {
    BitmapImage image;
    ReadInto(image, file, seekable);
    EXPECT_EQ(test::RgbOf(image), (Bytes{1, 2, 3, 4, 5, 6}));
  }
}

TEST(PngFile, RefusesSizesBeforeShapingTheImage) {
  // 2^28 + 2^15 pixels: each dimension is within the limit, their product is not.
  for (bool seekable : {true, false}) {
    BitmapImage image;
    // 32768 × 8193 = 2^15 × (2^13 + 1) = 2^28 + 2^15, so only the product passes the limit. It is
    // refused as unsupported, not as corrupt.
    EXPECT_EQ(RefusalOf<EImageFileNotSupported>(MakePng({32768, 8193, 8, 2}, Unfiltered({{0}})), seekable),
              msg::kImageFileTooLarge);
  }
  // A file that claims 16384 x 16384 pixels in a few hundred bytes cannot hold
  // them deflated, which a file (unlike a pipe) tells before anything is allocated.
  const Bytes bomb = MakePng({16384, 16384, 8, 2}, Bytes(16384 * 3 + 1, 0));
  ASSERT_LT(bomb.size(), 1000u);
  BitmapImage image;
  try {
    // Seekable, so the reader can compare the claimed size with the bytes the file has.
    ReadInto(image, bomb, true);
    ADD_FAILURE() << "read without error";
  } catch (const EImageFileCorrupt& e) {
    EXPECT_STREQ(e.what(), msg::kPngTooShort);
  }
  // The image is still 1x1, so the refusal came before the image was shaped to 16384 x 16384.
  EXPECT_EQ(image.Width(), 1u);
  EXPECT_EQ(image.Height(), 1u);
  // From a pipe the data run out after the first row.
  const std::string fromPipe = RefusalOf<EImageFileCorrupt>(bomb, false);
  EXPECT_TRUE(StartsWith(fromPipe, msg::kPngReadError)) << fromPipe;
}

TEST(PngFile, EveryTruncationIsAnError) {
  BitmapImage source;
  test::MakeImage24(source, 5, 3, "noise");
  // The three rows are the non-empty Adam7 passes of a 2x2 image: one pixel in pass 6, and in pass
  // 7 the two-pixel row at y = 1. Passes 2 to 5 are empty. The tEXt chunk puts cuts inside an
  // ancillary chunk as well.
  const Bytes interlaced =
      MakePng({2, 2, 8, 2, 1}, Unfiltered({{1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, 11, 12}}), {Chunk("tEXt", {'a', 0, 'b'})});
  for (const Bytes& file : {PngOf(source), interlaced}) {
    // Every proper prefix, from empty to one byte short, is tried.
    for (size_t n = 0; n < file.size(); ++n) {
      const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
      SCOPED_TRACE(std::to_string(n) + " bytes");
      // A pipe reads on until the bytes run out; a file may be seen to be too short first.
      EXPECT_EQ(RefusalOf<EImageFileCorrupt>(cut, false), n == 0 ? msg::kPngNotAPngFile : msg::kPngTruncated);
      const std::string fromFile = RefusalOf<EImageFileCorrupt>(cut, true);
      // From a file, either message is accepted; the empty prefix is left to the pipe check.
      if (n != 0 && fromFile != msg::kPngTruncated) {
        EXPECT_EQ(fromFile, msg::kPngTooShort);
      }
    }
  }
}

// Reading stops after IEND, so files can follow each other on one stream.
TEST(PngFile, LeavesWhatFollowsTheEnd) {
  BitmapImage first, second;
  test::MakeImage24(first, 6, 4, "noise", 1);
  test::MakeImage24(second, 3, 7, "noise", 2);
  Bytes both = PngOf(first);
  const Bytes more = PngOf(second);
  both.insert(both.end(), more.begin(), more.end());
  for (bool seekable : {true, false}) {
    test::InputOver in(both, seekable);
    BitmapImage image;
    ReadPngFile(*in.stream, image);
    EXPECT_TRUE(test::SamePixels(image, first));
    // The second read starts where the first stopped, so the first must consume its file exactly
    // through IEND, even from a pipe.
    ReadPngFile(*in.stream, image);
    EXPECT_TRUE(test::SamePixels(image, second));
  }
}

// Serves `good` bytes, then throws, as a failing device would through a stream buffer.
class FailingInput : public std::streambuf {
 public:
  // Keeps only the first `good` bytes; `good` must not exceed bytes.size().
  FailingInput(const Bytes& bytes, size_t good) : bytes_(bytes.begin(), bytes.begin() + static_cast<long>(good)) {}

 protected:
  int_type underflow() override {
    // Every call after the first throws, as a device failing after some data would.
    if (served_) throw std::runtime_error("device failed");
    served_ = true;
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    // With no bytes to serve, the second call is made at once, so the very first read throws.
    return bytes_.empty() ? underflow() : traits_type::to_int_type(bytes_[0]);
  }

 private:
  std::string bytes_;
  bool served_ = false;
};

// Whether or not the stream passes the failure on as an exception, it never
// crosses libpng and arrives as the reader's own error.
TEST(PngFile, AFailingInputIsAnErrorOfItsOwn) {
  BitmapImage image;
  test::MakeImage24(image, 20, 20, "noise");
  const Bytes png = PngOf(image);
  for (bool exceptions : {false, true}) {
    // 60 bytes pass the signature and the 33-byte header, so the failure strikes inside the image
    // data.
    FailingInput failing(png, 60);
    std::istream in(&failing);
    // With badbit in exceptions(), the istream rethrows the buffer's exception. Without it, the
    // istream sets badbit and reading just fails. Both must end as the same reader error.
    if (exceptions) in.exceptions(std::ios::badbit);
    BitmapImage back;
    try {
      ReadPngFile(in, back);
      ADD_FAILURE() << "read without error";
    } catch (const EImageFileCorrupt& e) {
      EXPECT_STREQ(e.what(), msg::kPngInputFailed);
    }
  }
}

// Accepts `capacity` bytes, then fails like a full disk; or throws, if asked to.
class FullOutput : public std::streambuf {
 public:
  FullOutput(size_t capacity, bool throws) : capacity_(capacity), throws_(throws) {}

 protected:
  // No put area is ever set, so the ostream calls overflow for each byte and written_ counts bytes
  // exactly.
  int_type overflow(int_type c) override {
    if (written_ == capacity_) {
      if (throws_) throw std::runtime_error("disk full");
      // Returning eof tells the ostream the write failed, which sets badbit.
      return traits_type::eof();
    }
    ++written_;
    // not_eof reports success even for a byte value that compares equal to eof.
    return traits_type::not_eof(c);
  }

 private:
  size_t capacity_;
  bool throws_;
  size_t written_ = 0;
};

TEST(PngFile, WriterRefusalsAndFailures) {
  struct Refusal {
    uint32_t colors, bits, width, height;
    const char* message;
  };
  // An 8-bit palette image is refused as not 24-bit, and a zero width or height is refused as
  // empty.
  for (const Refusal& r : {Refusal{256, 8, 4, 4, msg::kPngWriteNot24Bit}, Refusal{0, 24, 0, 5, msg::kPngWriteEmpty},
                           Refusal{0, 24, 5, 0, msg::kPngWriteEmpty}}) {
    BitmapImage image;
    image.SetSize(r.colors, r.bits, r.width, r.height);
    std::ostringstream out;
    try {
      WritePngFile(out, image);
      ADD_FAILURE() << "wrote " << r.message;
    } catch (const EImageFileWriteError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
    // A refusal must come before any byte reaches the stream.
    EXPECT_TRUE(out.str().empty());
  }

  BitmapImage image;
  test::MakeImage24(image, 300, 200, "noise");
  for (bool throws : {false, true}) {
    // Capacity 0 fails on the first byte, 8 right after the signature, 40 inside the first chunks,
    // and 5000 partway through the image data.
    for (size_t capacity : {0, 8, 40, 5000}) {
      FullOutput full(capacity, throws);
      std::ostream out(&full);
      if (throws) out.exceptions(std::ios::badbit);
      try {
        WritePngFile(out, image);
        ADD_FAILURE() << "no error after " << capacity << " bytes";
      } catch (const EImageFileWriteError& e) {
        // The message is the same whether the stream reported eof or threw, so the writer turns
        // both into one EImageFileWriteError.
        EXPECT_EQ(e.what(), std::string(msg::kPngWriteError) + "the output stream failed");
      }
    }
  }
}

}  // namespace
}  // namespace rvk
