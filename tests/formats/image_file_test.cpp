// Telling image files apart: by content for inputs, by extension for outputs,
// and handing a sniffed input, first bytes included, to the reader that fits.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "bmp/bmp_writer.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "formats/formats_test_support.h"

namespace rvk {
namespace {

using test::Bytes;

// Detection needs all eight bytes: the PngSignatureCut case, with seven of them, is unknown.
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// All eleven bytes are needed: RvkSignatureCut, with ten, is unknown.
const Bytes kRvkSignature = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};

// Copies the first n bytes. n must not exceed b.size().
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// Takes b by value, so the shared signature constants are never changed. It appends the characters
// of `more` as a std::string holds them after construction from a C string.
Bytes Plus(Bytes b, const std::string& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// One sniffing case: the first bytes of an input and the kind expected from them.
struct DetectCase {
  const char* name;
  Bytes head;
  ImageFileKind kind;
};

// Lets gtest print only the case name instead of the whole struct when a case fails.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class Detect : public ::testing::TestWithParam<DetectCase> {};

// For the Empty case the vector's data() may be null while the size is zero.
TEST_P(Detect, TellsTheKindByContent) {
  const DetectCase& c = GetParam();
  EXPECT_EQ(DetectImageFile(c.head.data(), c.head.size()), c.kind);
}

// The cases bound how few bytes decide a kind. Two bytes are enough for "BM" and for "P" followed
// by a digit. "P" followed by a letter, "P8" and "P0" are unknown, as are signatures cut short by
// one byte. The lambda turns each case name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Heads, Detect,
    ::testing::Values(DetectCase{"Bmp", test::ToBytes("BM6\x01"), ImageFileKind::kBmp},
                      DetectCase{"BmpTwoBytes", test::ToBytes("BM"), ImageFileKind::kBmp},
                      DetectCase{"Png", Plus(kPngSignature, "\0\0\0\x0dIHDR"), ImageFileKind::kPng},
                      DetectCase{"PngSignatureAlone", kPngSignature, ImageFileKind::kPng},
                      DetectCase{"PngSignatureCut", Prefix(kPngSignature, 7), ImageFileKind::kUnknown},
                      DetectCase{"Rvk", Plus(kRvkSignature, "\0\0\0\x0d"), ImageFileKind::kRvk},
                      DetectCase{"RvkSignatureCut", Prefix(kRvkSignature, 10), ImageFileKind::kUnknown},
                      DetectCase{"P5", test::ToBytes("P5\n3 2\n255\n"), ImageFileKind::kPnm},
                      DetectCase{"P6", test::ToBytes("P6 3 2 255 "), ImageFileKind::kPnm},
                      DetectCase{"P6Comment", test::ToBytes("P6#x\n"), ImageFileKind::kPnm},
                      DetectCase{"P7", test::ToBytes("P7\nWIDTH 3\n"), ImageFileKind::kPnm},
                      DetectCase{"P3ForItsRefusal", test::ToBytes("P3\n1 1\n"), ImageFileKind::kPnm},
                      DetectCase{"P6TwoBytes", test::ToBytes("P6"), ImageFileKind::kPnm},
                      DetectCase{"P6Letter", test::ToBytes("P6x"), ImageFileKind::kUnknown},
                      DetectCase{"P8", test::ToBytes("P8\n"), ImageFileKind::kUnknown},
                      DetectCase{"P0", test::ToBytes("P0\n"), ImageFileKind::kUnknown},
                      DetectCase{"Gif", test::ToBytes("GIF89a"), ImageFileKind::kUnknown},
                      DetectCase{"OneByte", test::ToBytes("B"), ImageFileKind::kUnknown},
                      DetectCase{"Empty", {}, ImageFileKind::kUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

// An explicit null pointer with zero length must also give kUnknown, not touch memory.
TEST(DetectImageFile, NoBytesAtAllIsUnknown) { EXPECT_EQ(DetectImageFile(nullptr, 0), ImageFileKind::kUnknown); }

// Only the last extension counts ("x.png.bmp" is BMP), and a dot in a directory name is ignored.
// Upper and lower case are treated alike. Any path without a known extension, including "-", "x."
// and "x.jpg", falls back to BMP.
TEST(KindFromExtension, ChoosesByExtensionIgnoringCase) {
  const std::vector<std::pair<std::string, ImageFileKind>> cases = {
      {"out.png", ImageFileKind::kPng},      {"OUT.PNG", ImageFileKind::kPng},
      {"dir/a.b.Png", ImageFileKind::kPng},  {"x.ppm", ImageFileKind::kPnm},
      {"x.PNM", ImageFileKind::kPnm},        {"x.pgm", ImageFileKind::kPnm},
      {"x.Pam", ImageFileKind::kPnm},        {"x.bmp", ImageFileKind::kBmp},
      {"x.DIB", ImageFileKind::kBmp},        {"x", ImageFileKind::kBmp},
      {"-", ImageFileKind::kBmp},            {"x.", ImageFileKind::kBmp},
      {"x.png.bmp", ImageFileKind::kBmp},    {"x.jpg", ImageFileKind::kBmp},
      {"dir.png/file", ImageFileKind::kBmp}, {"x.pngx", ImageFileKind::kBmp}};
  // The path is streamed into the failure message so a failing case can be told apart.
  for (const auto& [path, kind] : cases) EXPECT_EQ(KindFromExtension(path), kind) << path;
}

// Reads through the stream buffer until end of file, so it sees whatever the sniffed stream
// replays followed by the rest of the input.
Bytes Drain(std::istream& in) {
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of every kind, and inputs shorter than any signature, come back whole
// from the sniffed stream, from a file and from a pipe alike.
TEST(SniffedInput, ReplaysTheWholeInputAfterTellingItsKind) {
  BitmapImage image;
  test::MakeImage24(image, 9, 4, "noise");
  std::ostringstream png(std::ios::binary), ppm(std::ios::binary), bmp(std::ios::binary);
  WritePngFile(png, image);
  WritePpmFile(ppm, image);
  BmpEncoder().WriteImage(bmp, image);
  // The last three inputs are shorter than any signature, so sniffing runs out of bytes before
  // deciding.
  const std::vector<std::pair<Bytes, ImageFileKind>> inputs = {
      {test::ToBytes(png.str()), ImageFileKind::kPng}, {test::ToBytes(ppm.str()), ImageFileKind::kPnm},
      {test::ToBytes(bmp.str()), ImageFileKind::kBmp}, {Plus(kRvkSignature, "rest"), ImageFileKind::kRvk},
      {test::ToBytes("BM"), ImageFileKind::kBmp},      {test::ToBytes("x"), ImageFileKind::kUnknown},
      {{}, ImageFileKind::kUnknown}};
  for (const auto& [bytes, kind] : inputs) {
    // Each input is tried once as a seekable file and once as a pipe that serves seven bytes at a
    // time.
    for (bool seekable : {true, false}) {
      test::InputOver in(bytes, seekable);
      SniffedInput sniffed(*in.stream);
      EXPECT_EQ(sniffed.Kind(), kind);
      // The drained bytes must equal the input exactly: the bytes read to tell the kind must not
      // be lost or doubled.
      EXPECT_EQ(Drain(sniffed.Stream()), bytes) << ImageFileKindName(kind) << (seekable ? " file" : " pipe");
      // A seekable stream is handed back itself, so readers can still ask its size.
      if (seekable) {
        // Pointer identity, not just equal contents: the sniffed stream is the caller's own
        // stream.
        EXPECT_EQ(&sniffed.Stream(), in.stream);
      }
    }
  }
}

// The readers get the sniffed stream from a pipe and read the same pixels.
TEST(SniffedInput, FeedsEachReaderFromAPipe) {
  BitmapImage image;
  test::MakeImage24(image, 33, 7, "gradient");
  std::ostringstream png(std::ios::binary), ppm(std::ios::binary), bmp(std::ios::binary);
  WritePngFile(png, image);
  WritePpmFile(ppm, image);
  BmpEncoder().WriteImage(bmp, image);
  // Pipe only, since replaying the sniffed bytes is the hard case. Each reader must accept the
  // replaying stream in place of the original.
  for (const std::string& file : {png.str(), ppm.str(), bmp.str()}) {
    test::InputOver in(test::ToBytes(file), false);
    SniffedInput sniffed(*in.stream);
    BitmapImage back;
    // The reader is chosen only by the sniffed kind, as a program taking standard input would
    // choose it.
    switch (sniffed.Kind()) {
      case ImageFileKind::kPng: ReadPngFile(sniffed.Stream(), back); break;
      case ImageFileKind::kPnm: ReadPnmFile(sniffed.Stream(), back); break;
      case ImageFileKind::kBmp: BmpDecoder().ReadImage(sniffed.Stream(), back); break;
      // FAIL() returns from the whole test body, so the remaining files are not tried after an
      // unexpected kind.
      default: FAIL() << "kind " << ImageFileKindName(sniffed.Kind());
    }
    EXPECT_TRUE(test::SamePixels(image, back)) << ImageFileKindName(sniffed.Kind());
  }
}

// kUnknown also has a name, so messages can print the kind of any input.
TEST(ImageFileKindName, NamesEveryKind) {
  EXPECT_STREQ(ImageFileKindName(ImageFileKind::kBmp), "BMP");
  EXPECT_STREQ(ImageFileKindName(ImageFileKind::kPng), "PNG");
  EXPECT_STREQ(ImageFileKindName(ImageFileKind::kPnm), "PNM");
  EXPECT_STREQ(ImageFileKindName(ImageFileKind::kRvk), "RVK-LS");
  EXPECT_STREQ(ImageFileKindName(ImageFileKind::kUnknown), "unknown");
}

}  // namespace
}  // namespace rvk
