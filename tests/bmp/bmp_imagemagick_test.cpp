// Real files: bitmaps written by ImageMagick from a synthetic image, read by
// our reader and compared with ImageMagick's own reading of the same file.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "bmp/messages.h"
#include "image/exceptions.h"
#include "test_support.h"

namespace rvk {
namespace {

// Absolute path of ImageMagick's convert; every test here is skipped when it is absent.
const char* const kConvert = "/usr/bin/convert";
using Bytes = std::vector<uint8_t>;

// A decoded image in one plain form, so that our reading and ImageMagick's can be compared with
// ==.
struct Rgb {
  uint32_t width = 0, height = 0;
  Bytes pixels;  // red, green, blue, top row first
};

// Reads a little-endian 32-bit value at byte offset at, used for header fields such as the pixel
// offset at 10, header size at 14, height at 22 and compression at 30.
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// Builds a binary P6 file with maximum value 255 so that ImageMagick can read the synthetic image.
Bytes PpmBytes(const Rgb& image) {
  std::string head = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

// Accepts only P6 with maximum 255 and exactly width * height * 3 sample bytes, returning false
// otherwise; comments starting with # are skipped between tokens.
bool ParsePpm(const Bytes& b, Rgb& image) {
  size_t at = 0;
  auto token = [&]() {
    std::string t;
    while (at < b.size()) {
      if (b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
      } else if (std::isspace(b[at])) {
        ++at;
      } else {
        break;
      }
    }
    while (at < b.size() && !std::isspace(b[at])) t += static_cast<char>(b[at++]);
    return t;
  };
  if (token() != "P6") return false;
  // std::stoul throws on a token that is not a number instead of returning false.
  image.width = static_cast<uint32_t>(std::stoul(token()));
  image.height = static_cast<uint32_t>(std::stoul(token()));
  if (token() != "255") return false;
  ++at;  // the single whitespace byte before the samples
  // For 37 by 23 pixels, exactly 2553 bytes must follow the header.
  if (b.size() - at != size_t{image.width} * image.height * 3) return false;
  image.pixels.assign(b.begin() + static_cast<long>(at), b.end());
  return true;
}

// Long constant runs in the top rows, ever-changing colours below, at most
// 200 colours: run-length coders then write both encoded and absolute runs.
Rgb SyntheticImage(uint32_t width) {
  Rgb image{width, 23, {}};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      // Above row 9 the index changes every 6 pixels, giving runs of six; x = 0 to 5 on row 0 all
      // have index 0. Below, it changes from pixel to pixel.
      const uint32_t index = y < 9 ? (x / 6 + y) % 200 : (x * 7 + y * 3 + (x * y) % 5) % 200;
      // All three channels come from the index alone, so the image has at most 200 colours.
      image.pixels.push_back(static_cast<uint8_t>(index * 37 + 11));
      image.pixels.push_back(static_cast<uint8_t>(index * 91 + 50));
      image.pixels.push_back(static_cast<uint8_t>(255 - index));
    }
  }
  return image;
}

// Our reading of the file, expanded to red, green, blue.
Rgb Expand(const BitmapImage& image) {
  Rgb out{image.Width(), image.Height(), {}};
  for (uint32_t r = 0; r < image.Height(); ++r) {
    const uint8_t* row = image.Row(r);
    for (uint32_t x = 0; x < image.Width(); ++x) {
      // 24-bit rows hold blue, green, red, reversed here into red, green, blue.
      if (image.BitCount() == 24) {
        out.pixels.insert(out.pixels.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
        continue;
      }
      const uint32_t bits = image.BitCount();
      // Palette indices are packed from the most significant bit; for 4 bits and x = 3, bit 12 is
      // in byte 1 with shift 8 - 4 - 4 = 0, the low nibble.
      const uint32_t bit = x * bits;
      const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      const ColorMapEntry& c = image.ColorMap(index);
      out.pixels.insert(out.pixels.end(), {c.red, c.green, c.blue});
    }
  }
  return out;
}

// Rewrites an uncompressed bottom-up file with a 40-byte or longer header as top-down.
Bytes TopDown(const Bytes& file) {
  const uint32_t offset = Le32(file, 10);
  const int32_t height = static_cast<int32_t>(Le32(file, 22));
  // The pixel data is split evenly over the rows, so each 24-bit row of width 37 gives 112 bytes:
  // 111 padded to a multiple of 4, when nothing follows the pixels.
  const size_t rowSize = (file.size() - offset) / static_cast<size_t>(height);
  Bytes out(file.begin(), file.begin() + offset);
  // Copies the rows in reverse order, so the stored bottom row comes first.
  for (int32_t k = height - 1; k >= 0; --k) {
    const auto row = file.begin() + static_cast<long>(offset + rowSize * static_cast<size_t>(k));
    out.insert(out.end(), row, row + static_cast<long>(rowSize));
  }
  // A negative height marks top-down rows; it is written back little-endian at offset 22.
  const uint32_t negative = static_cast<uint32_t>(-height);
  for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<uint8_t>(negative >> (8 * i));
  return out;
}

// One bitmap form, with the header size, bit count and compression the file ImageMagick writes is
// expected to carry.
struct FileCase {
  const char* name;
  uint32_t width;
  std::vector<std::string> options;  // ImageMagick options, then the output coder prefix
  uint32_t headerSize;
  uint32_t bitCount;
  uint32_t compression;
  bool topDown;  // rewrite ImageMagick's file as top-down before reading it
  std::array<uint32_t, 3> fieldBits = {8, 8, 8};  // red, green, blue bits per pixel in the file
};

// ImageMagick's 8-bit reading of an n-bit field keeps the field in its top n
// bits but fills the rest its own way; we round v * 255 / (2^n - 1) exactly.
Rgb AsWeExpand(Rgb reference, const std::array<uint32_t, 3>& fieldBits) {
  for (size_t i = 0; i < reference.pixels.size(); ++i) {
    // Samples cycle red, green, blue, so i % 3 picks the field width of each.
    const uint32_t bits = fieldBits[i % 3];
    const uint32_t max = (1u << bits) - 1;
    const uint32_t v = reference.pixels[i] >> (8 - bits);
    reference.pixels[i] = static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
  return reference;
}

Rgb ImageMagickReading(const std::string& bmpPath, const std::string& refPath) {
  // ImageMagick's own reading, written as an 8-bit PPM.
  const test::RunResult dumped = test::RunProgram({kConvert, bmpPath, "-depth", "8", "ppm:" + refPath});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  Rgb reference;
  EXPECT_TRUE(ParsePpm(test::ReadFileBytes(refPath), reference));
  return reference;
}

// Writes the synthetic image through ImageMagick with the given options and
// output coder prefix (the last element).
Bytes MadeByImageMagick(const std::string& name, uint32_t width, const std::vector<std::string>& options) {
  const std::string source = test::TempPath(name + ".ppm");
  const std::string bmpPath = test::TempPath(name + ".bmp");
  test::WriteFileBytes(source, PpmBytes(SyntheticImage(width)));
  std::vector<std::string> argv = {kConvert, source};
  // Every option but the last goes in as its own argument; the last, a coder prefix such as
  // "BMP3:", is joined to the output path.
  argv.insert(argv.end(), options.begin(), options.end() - 1);
  argv.push_back(options.back() + bmpPath);
  const test::RunResult made = test::RunProgram(argv);
  EXPECT_EQ(made.status, 0) << made.err;
  return test::ReadFileBytes(bmpPath);
}

class ImageMagickFiles : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    if (!test::FileExists(kConvert)) GTEST_SKIP() << kConvert << " is not installed";
  }
};

TEST_P(ImageMagickFiles, ReadsTheSamePixelsAsImageMagick) {
  const FileCase& c = GetParam();
  const std::string bmpPath = test::TempPath(std::string(c.name) + ".bmp");
  const std::string refPath = test::TempPath(std::string(c.name) + "_ref.ppm");
  // Written to bmpPath by ImageMagick; in top-down cases the rewritten file replaces it, so
  // ImageMagick reads the same bytes as our reader.
  Bytes file = MadeByImageMagick(c.name, c.width, c.options);
  ASSERT_GE(file.size(), 30u);
  // The case covers the form it names.
  ASSERT_EQ(Le32(file, 14), c.headerSize);
  // The 12-byte core header has a 16-bit bit count at offset 24; longer headers have it at 28,
  // with the compression at 30.
  if (c.headerSize == 12) {
    ASSERT_EQ(file[24] | (file[25] << 8), static_cast<int>(c.bitCount));
  }
  if (c.headerSize != 12) {
    ASSERT_EQ(file[28] | (file[29] << 8), static_cast<int>(c.bitCount));
    ASSERT_EQ(Le32(file, 30), c.compression);
  }
  if (c.topDown) {
    file = TopDown(file);
    test::WriteFileBytes(bmpPath, file);
  }
  // The reference is first rounded to the field widths, as our reader expands them, so the
  // comparison is exact.
  const Rgb reference = AsWeExpand(ImageMagickReading(bmpPath, refPath), c.fieldBits);

  BitmapImage image;
  std::istringstream in(std::string(file.begin(), file.end()), std::ios::binary);
  // Reads from a memory stream holding the possibly rewritten bytes, not from the file on disk.
  BmpDecoder().ReadImage(in, image);
  // Palette forms keep their bit count, while 16-bit and 32-bit pixels come out as 24-bit.
  EXPECT_EQ(image.BitCount(), c.bitCount <= 8 ? c.bitCount : 24);
  const Rgb ours = Expand(image);
  ASSERT_EQ(ours.width, reference.width);
  ASSERT_EQ(ours.height, reference.height);
  EXPECT_TRUE(ours.pixels == reference.pixels);
  // With 8-bit fields nothing is rounded, so our pixels must also equal the synthetic source
  // exactly.
  if (c.bitCount >= 24) {
    EXPECT_TRUE(ours.pixels == SyntheticImage(c.width).pixels);
  }
}

// Each case's name becomes the name of its test.
INSTANTIATE_TEST_SUITE_P(
    Forms, ImageMagickFiles,
    ::testing::Values(
        FileCase{"Info24", 37, {"BMP3:"}, 40, 24, 0, false},
        FileCase{"Info24TopDown", 37, {"BMP3:"}, 40, 24, 0, true},
        FileCase{"V5Header24", 37, {"-type", "truecolor", "BMP:"}, 124, 24, 0, false},
        FileCase{"V5Header24TopDown", 37, {"-type", "truecolor", "BMP:"}, 124, 24, 0, true},
        FileCase{"Core24", 37, {"BMP2:"}, 12, 24, 0, false},
        FileCase{"Info8Rle", 36, {"-type", "palette", "BMP3:"}, 40, 8, 1, false},
        FileCase{"V5Header8Rle", 36, {"-type", "palette", "BMP:"}, 124, 8, 1, false},
        FileCase{"Info8", 37, {"-type", "palette", "-compress", "none", "BMP3:"}, 40, 8, 0, false},
        FileCase{"Info8TopDown", 37, {"-type", "palette", "-compress", "none", "BMP3:"}, 40, 8, 0, true},
        FileCase{"Core8", 37, {"-type", "palette", "BMP2:"}, 12, 8, 0, false},
        FileCase{"Info4", 37, {"-colors", "16", "-type", "palette", "BMP3:"}, 40, 4, 0, false},
        FileCase{"V5Header4", 37, {"-colors", "16", "-type", "palette", "BMP:"}, 124, 4, 0, false},
        FileCase{"Core4", 37, {"-colors", "16", "-type", "palette", "BMP2:"}, 12, 4, 0, false},
        FileCase{"Info1", 37, {"-monochrome", "BMP3:"}, 40, 1, 0, false},
        FileCase{"Info1TopDown", 37, {"-monochrome", "BMP3:"}, 40, 1, 0, true},
        FileCase{"Core1", 37, {"-monochrome", "BMP2:"}, 12, 1, 0, false},
        // Run-length rows coded over the whole padded row, runs past the width included.
        FileCase{"Info8RleWidth37", 37, {"-type", "palette", "BMP3:"}, 40, 8, 1, false},
        FileCase{"V5Header8RleWidth37", 37, {"-type", "palette", "BMP:"}, 124, 8, 1, false},
        FileCase{"V5Header16Rgb565", 37, {"-define", "bmp:subtype=RGB565", "BMP:"}, 124, 16, 3, false, {5, 6, 5}},
        FileCase{"V5Header16Rgb565TopDown", 37, {"-define", "bmp:subtype=RGB565", "BMP:"}, 124, 16, 3, true, {5, 6, 5}},
        FileCase{"V5Header16Rgb555", 37, {"-define", "bmp:subtype=RGB555", "BMP:"}, 124, 16, 3, false, {5, 5, 5}},
        FileCase{"V5Header16Argb1555Opaque", 37, {"-alpha", "set", "-define", "bmp:subtype=ARGB1555", "BMP:"}, 124, 16,
                 3, false, {5, 5, 5}},
        FileCase{"V5Header16Argb4444Opaque", 37, {"-alpha", "set", "-define", "bmp:subtype=ARGB4444", "BMP:"}, 124, 16,
                 3, false, {4, 4, 4}},
        FileCase{"V5Header32Argb8888Opaque", 37, {"-alpha", "set", "-define", "bmp:subtype=ARGB8888", "BMP:"}, 124, 32,
                 3, false},
        FileCase{"V5Header32Argb8888OpaqueTopDown", 37, {"-alpha", "set", "-define", "bmp:subtype=ARGB8888", "BMP:"},
                 124, 32, 3, true},
        // Alpha kept in the unused byte of a plain 32-bit file.
        FileCase{"Info32OpaqueAlphaInUnusedByte", 37, {"-alpha", "set", "-define", "bmp3:alpha=true", "BMP3:"}, 40, 32,
                 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Transparency that 24-bit pixels would lose, wherever the file keeps it.
TEST(ImageMagickRefusals, TransparentBitmaps) {
  if (!test::FileExists(kConvert)) GTEST_SKIP() << kConvert << " is not installed";
  // half makes every pixel half transparent; onePixel makes only the pixel at column 30, row 20
  // half transparent.
  const std::vector<std::string> half = {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"};
  const std::vector<std::string> onePixel = {"-alpha", "set", "-channel", "A", "-fx", "i==30&&j==20?0.5:1", "+channel"};
  // Returns a copy of the options with more appended, leaving half and onePixel unchanged for the
  // next form.
  const auto with = [](std::vector<std::string> options, std::initializer_list<std::string> more) {
    options.insert(options.end(), more);
    return options;
  };
  // Alpha in ARGB8888 and in the unused byte of a plain 32-bit file, each with both patterns, plus
  // ARGB1555 with half alpha.
  const std::vector<std::vector<std::string>> forms = {
      with(half, {"-define", "bmp:subtype=ARGB8888", "BMP:"}),
      with(onePixel, {"-define", "bmp:subtype=ARGB8888", "BMP:"}),
      with(half, {"-define", "bmp:subtype=ARGB1555", "BMP:"}),
      with(half, {"-define", "bmp3:alpha=true", "BMP3:"}),
      with(onePixel, {"-define", "bmp3:alpha=true", "BMP3:"}),
  };
  for (size_t i = 0; i < forms.size(); ++i) {
    const Bytes file = MadeByImageMagick("transparent" + std::to_string(i), 37, forms[i]);
    BitmapImage image;
    std::istringstream in(std::string(file.begin(), file.end()), std::ios::binary);
    // Each form must throw EBmpNotSupported with the alpha channel message; any other exception
    // type escapes the loop and fails the test.
    try {
      BmpDecoder().ReadImage(in, image);
      ADD_FAILURE() << "form " << i << " accepted";
    } catch (const EBmpNotSupported& e) {
      EXPECT_STREQ(e.what(), msg::kBmpAlphaChannel) << "form " << i;
    }
  }
}

}  // namespace
}  // namespace rvk
