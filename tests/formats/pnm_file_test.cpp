// Binary PNM files: round trips, every header form read, every refusal with
// its message, truncation anywhere, hostile sizes, and files ImageMagick wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/messages.h"
#include "formats/pnm_file.h"
#include "formats/formats_test_support.h"

namespace rvk {
namespace {

using test::Bytes;

Bytes Pnm(const std::string& header, const Bytes& raster) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), raster.begin(), raster.end());
  return out;
}

// A header of P7 lines, ENDHDR added.
std::string Pam(const std::string& lines) { return "P7\n" + lines + "ENDHDR\n"; }

// Reads the bytes into a 1x1 image, so a refusal before shaping leaves it 1x1.
void ReadInto(BitmapImage& image, const Bytes& bytes, bool seekable) {
  // Setting a known 1x1 24-bit shape first lets a test tell whether the reader reshaped the image
  // before it threw: after an early refusal, Width and Height are still 1.
  image.SetSize(0, 24, 1, 1);
  // The seekable flag picks a stream that can report its size ("file") or one that can only be
  // read forward ("pipe"). Tests that read run both, so the reader's size check and its streaming
  // path are both exercised.
  test::InputOver in(bytes, seekable);
  ReadPnmFile(*in.stream, image);
}

// Each written PPM is read back through both kinds of stream and compared pixel by pixel. The
// shapes include zero width and zero height, whose rasters are empty.
TEST(PnmFile, RoundTripsThroughPpmExactly) {
  struct Shape {
    uint32_t width, height;
    const char* pattern;
  };
  // A width of 37 makes a 111-byte row that the image pads to 112. A match therefore shows the
  // padding is neither written nor expected back.
  for (const Shape& s : {Shape{1, 1, "flat"}, Shape{3, 2, "noise"}, Shape{37, 23, "gradient"},
                         Shape{64, 5, "stripes"}, Shape{0, 5, "flat"}, Shape{6, 0, "flat"}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    BitmapImage image;
    test::MakeImage24(image, s.width, s.height, s.pattern);
    std::ostringstream out(std::ios::binary);
    WritePpmFile(out, image);
    // Stops this shape if the writer left the stream failed, since reading a partial file would
    // only add misleading pixel mismatches.
    ASSERT_TRUE(out.good());
    for (bool seekable : {true, false}) {
      BitmapImage back;
      ReadInto(back, test::ToBytes(out.str()), seekable);
      EXPECT_TRUE(test::SamePixels(image, back));
    }
  }
}

// Pixel memory holds blue, green, red per pixel, and the writer reverses each triple: bytes 1,2,3
// come out as 3,2,1.
TEST(PnmFile, WritesRedGreenBlueAfterAMinimalHeader) {
  BitmapImage image;
  image.SetSize(0, 24, 2, 1);
  const uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
  std::copy(bgr, bgr + 6, image.Row(0));
  std::ostringstream out(std::ios::binary);
  WritePpmFile(out, image);
  // The header "P6\n2 1\n255\n" is 3+4+4 = 11 bytes. Only the 6 pixel bytes follow, not the 8-byte
  // padded row, which gives 17 in all.
  EXPECT_EQ(out.str(), std::string("P6\n2 1\n255\n\x03\x02\x01\x06\x05\x04", 17));
}

// One well-formed file, with the size and pixels it must decode to, whatever its depth, grey or
// alpha form.
struct FormCase {
  const char* name;
  Bytes file;
  uint32_t width, height;
  Bytes rgb;  // expected red, green, blue, top row first
};

// Google Test prints parameters through PrintTo. Printing only the name keeps failure output from
// dumping the byte vectors.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class PnmForms : public ::testing::TestWithParam<FormCase> {};

// Every accepted form must come out as a 24-bit image, whether the source held one, two, three or
// four samples per pixel.
TEST_P(PnmForms, ReadAsTheSamePixels) {
  const FormCase& c = GetParam();
  for (bool seekable : {true, false}) {
    BitmapImage image;
    ReadInto(image, c.file, seekable);
    EXPECT_EQ(image.BitCount(), 24u);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    EXPECT_EQ(test::RgbOf(image), c.rgb) << (seekable ? "file" : "pipe");
  }
}

// Three by two pixels at three samples each is 18 bytes. kGrey3x2 has one sample per pixel, and
// kGreyAsRgb3x2 repeats each one into red, green and blue, so 128 becomes 128,128,128.
const Bytes kRgb3x2 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const Bytes kGrey3x2 = {0, 128, 255, 7, 8, 9};
const Bytes kGreyAsRgb3x2 = {0, 0, 0, 128, 128, 128, 255, 255, 255, 7, 7, 7, 8, 8, 8, 9, 9, 9};

// Appends one alpha byte after each group of channels samples. For example, channels 1 on {0,128}
// with alpha 255 gives {0,255,128,255}. Each call here passes whole tuples.
Bytes WithAlpha(const Bytes& samples, size_t channels, uint8_t alpha) {
  Bytes out;
  for (size_t i = 0; i < samples.size(); i += channels) {
    out.insert(out.end(), samples.begin() + static_cast<long>(i), samples.begin() + static_cast<long>(i + channels));
    out.push_back(alpha);
  }
  return out;
}

// Alpha cases expect the same RGB as their opaque sources, because a fully opaque alpha channel is
// dropped. In P6RasterStartsWithWhiteSpaceAndHash, only the single space after 255 belongs to the
// header, so '\n', ' ' and '#' are pixel data. Test names come from the name field, so each must
// be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Forms, PnmForms,
    ::testing::Values(
        FormCase{"P6", Pnm("P6\n3 2\n255\n", kRgb3x2), 3, 2, kRgb3x2},
        FormCase{"P6CommentsEverywhere", Pnm("P6# after the magic\n#\n3# width\n 2 # height\r255\n", kRgb3x2), 3, 2,
                 kRgb3x2},
        FormCase{"P6OtherWhiteSpace", Pnm("P6\t3\r\n2\v\f 255\r", kRgb3x2), 3, 2, kRgb3x2},
        // One white-space byte ends the header; the raster may start with bytes that look like more.
        FormCase{"P6RasterStartsWithWhiteSpaceAndHash", Pnm("P6 1 1 255\n", {'\n', ' ', '#'}), 1, 1,
                 {'\n', ' ', '#'}},
        FormCase{"P5", Pnm("P5\n3 2\n255\n", kGrey3x2), 3, 2, kGreyAsRgb3x2},
        FormCase{"P7Rgb", Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), kRgb3x2), 3, 2, kRgb3x2},
        FormCase{"P7Grey", Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"), kGrey3x2), 3, 2,
                 kGreyAsRgb3x2},
        FormCase{"P7RgbAlphaOpaque",
                 Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"), WithAlpha(kRgb3x2, 3, 255)), 3,
                 2, kRgb3x2},
        FormCase{"P7GreyAlphaOpaque",
                 Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"),
                     WithAlpha(kGrey3x2, 1, 255)),
                 3, 2, kGreyAsRgb3x2},
        FormCase{"P7CommentsBlankLinesAnyOrder",
                 Pnm(Pam("# made by hand\n  TUPLTYPE RGB\n\nMAXVAL\t255  \n   # indented comment\nDEPTH 3\n"
                         "HEIGHT 2\nWIDTH 3\n"),
                     kRgb3x2),
                 3, 2, kRgb3x2}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed data must throw EImageFileCorrupt. A well-formed file outside the subset the reader
// handles must throw EImageFileNotSupported.
enum class Kind { kCorrupt, kNotSupported };

struct RefusalCase {
  const char* name;
  Bytes file;
  Kind kind;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PnmRefusals : public ::testing::TestWithParam<RefusalCase> {};

// An unexpected exception type escapes both catch clauses and is reported by Google Test. A read
// that succeeds is flagged by ADD_FAILURE. Messages must match exactly.
TEST_P(PnmRefusals, ThrowTheirMessage) {
  const RefusalCase& c = GetParam();
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    BitmapImage image;
    try {
      ReadInto(image, c.file, seekable);
      ADD_FAILURE() << "read without error";
    } catch (const EImageFileCorrupt& e) {
      EXPECT_EQ(c.kind, Kind::kCorrupt);
      EXPECT_EQ(e.what(), c.message);
    } catch (const EImageFileNotSupported& e) {
      EXPECT_EQ(c.kind, Kind::kNotSupported);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Shared prefix of header-syntax messages. Cases append the detail, as in kCorrupt + "HEIGHT is
// missing".
const std::string kCorrupt = msg::kPnmCorruptHeader;
// Tail of the tuple-type refusal. It follows the kPamTupleType prefix and either the offending
// TUPLTYPE or "(none)" when the line is absent.
const std::string kTypes = " is not supported: only RGB, GRAYSCALE, RGB_ALPHA and GRAYSCALE_ALPHA are read";

// Maxval 256 to 65535 means two bytes per sample, hence 2 raster bytes for a 1x1 grey image and 6
// for RGB. Maxval 1 to 254 is refused as below 255, while 0 and 65536 are corrupt. 32768 by 8192
// is 2^28 pixels, so one more row in OverPixelLimit is too many. A width of 2^28+1 is refused
// alone, even with no rows. HugeInTinyFile stays within the limit but holds 100 of 805,306,368
// raster bytes. In PamTranslucent, b[4*5+3] is the alpha of the sixth pixel, and one value of 254
// is enough.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PnmRefusals,
    ::testing::Values(
        RefusalCase{"Empty", {}, Kind::kCorrupt, msg::kPnmNotAPnmFile},
        RefusalCase{"Bitmap", test::ToBytes("BM\x10\0\0\0"), Kind::kCorrupt, msg::kPnmNotAPnmFile},
        RefusalCase{"P8", test::ToBytes("P8\n1 1\n255\n"), Kind::kCorrupt, msg::kPnmNotAPnmFile},
        RefusalCase{"PlainP3", test::ToBytes("P3\n1 1\n255\n0 0 0\n"), Kind::kNotSupported,
                    "PNM form P3 is not supported: only P5, P6 and P7 are read"},
        RefusalCase{"BitmapP4", test::ToBytes("P4\n8 1\n\xff"), Kind::kNotSupported,
                    "PNM form P4 is not supported: only P5, P6 and P7 are read"},
        RefusalCase{"Maxval65535", Pnm("P6\n1 1\n65535\n", Bytes(6, 0)), Kind::kNotSupported, msg::kPnmSixteenBit},
        RefusalCase{"Maxval256", Pnm("P5\n1 1\n256\n", Bytes(2, 0)), Kind::kNotSupported, msg::kPnmSixteenBit},
        RefusalCase{"Maxval15", Pnm("P6\n1 1\n15\n", Bytes(3, 0)), Kind::kNotSupported, msg::kPnmMaxvalBelow255},
        RefusalCase{"Maxval0", Pnm("P6\n1 1\n0\n", Bytes(3, 0)), Kind::kCorrupt, kCorrupt + "maxval must be 1 to 65535"},
        RefusalCase{"Maxval65536", Pnm("P6\n1 1\n65536\n", Bytes(6, 0)), Kind::kCorrupt,
                    kCorrupt + "maxval must be 1 to 65535"},
        RefusalCase{"WidthNotANumber", test::ToBytes("P6\nx 1\n255\n"), Kind::kCorrupt,
                    kCorrupt + "width is not a decimal number"},
        RefusalCase{"NegativeHeight", test::ToBytes("P6\n1 -1\n255\n"), Kind::kCorrupt,
                    kCorrupt + "height is not a decimal number"},
        RefusalCase{"WidthRunsIntoLetters", test::ToBytes("P6\n3x1 255\n"), Kind::kCorrupt,
                    kCorrupt + "width is not followed by white space"},
        RefusalCase{"MagicRunsIntoWidth", test::ToBytes("P63 1 255\n"), Kind::kCorrupt,
                    kCorrupt + "the magic number is not followed by white space"},
        RefusalCase{"CommentAfterMaxval", test::ToBytes("P6 1 1 255#\n\1\2\3"), Kind::kCorrupt,
                    kCorrupt + "maxval is not followed by white space"},
        RefusalCase{"HugeInTinyFile", Pnm("P6\n16384 16384\n255\n", Bytes(100, 7)), Kind::kCorrupt,
                    msg::kPnmTruncated},
        RefusalCase{"OverPixelLimit", test::ToBytes("P6\n32768 8193\n255\n"), Kind::kNotSupported,
                    msg::kImageFileTooLarge},
        RefusalCase{"WidthOverLimitAlone", test::ToBytes("P5\n268435457 0\n255\n"), Kind::kNotSupported,
                    msg::kImageFileTooLarge},
        RefusalCase{"DigitsBeyond64Bits", test::ToBytes("P6\n1 99999999999999999999999999\n255\n"),
                    Kind::kNotSupported, msg::kImageFileTooLarge},
        RefusalCase{"PamTranslucent",
                    Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"),
                        [] { Bytes b = WithAlpha(kRgb3x2, 3, 255); b[4 * 5 + 3] = 254; return b; }()),
                    Kind::kNotSupported, msg::kPamTransparent},
        RefusalCase{"PamGreyTransparent",
                    Pnm(Pam("WIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"),
                        WithAlpha(kGrey3x2, 1, 0)),
                    Kind::kNotSupported, msg::kPamTransparent},
        RefusalCase{"PamBlackAndWhite",
                    Pnm(Pam("WIDTH 8\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"), Bytes(8, 1)),
                    Kind::kNotSupported, std::string(msg::kPamTupleType) + "BLACKANDWHITE" + kTypes},
        RefusalCase{"PamWithoutTupleType", Pnm(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n"), Bytes(3, 1)),
                    Kind::kNotSupported, std::string(msg::kPamTupleType) + "(none)" + kTypes},
        RefusalCase{"PamSixteenBit",
                    Pnm(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\n"), Bytes(6, 1)),
                    Kind::kNotSupported, msg::kPnmSixteenBit},
        RefusalCase{"PamDepthMismatch", Pnm(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\n"), Bytes(4, 1)),
                    Kind::kCorrupt, kCorrupt + "DEPTH 4 does not match TUPLTYPE RGB"},
        RefusalCase{"PamMissingHeight", Pnm(Pam("WIDTH 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), Bytes(3, 1)),
                    Kind::kCorrupt, kCorrupt + "HEIGHT is missing"},
        RefusalCase{"PamWidthTwice",
                    Pnm(Pam("WIDTH 1\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), Bytes(3, 1)),
                    Kind::kCorrupt, kCorrupt + "WIDTH appears twice"},
        RefusalCase{"PamUnknownLine", Pnm(Pam("WIDTH 1\nHEIGHT 1\nFOO 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), {}),
                    Kind::kCorrupt, kCorrupt + "unknown header line \"FOO\""},
        RefusalCase{"PamWidthNotANumber", Pnm(Pam("WIDTH 3x\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"), {}),
                    Kind::kCorrupt, kCorrupt + "WIDTH is not a decimal number"},
        RefusalCase{"PamHugeInTinyFile",
                    Pnm(Pam("WIDTH 16384\nHEIGHT 16384\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"), Bytes(64, 255)),
                    Kind::kCorrupt, msg::kPnmTruncated},
        RefusalCase{"PamLineTooLong", test::ToBytes("P7\nTUPLTYPE " + std::string(5000, 'A') + "\n"), Kind::kCorrupt,
                    kCorrupt + "line too long"},
        RefusalCase{"OtherFormatAfterP7", test::ToBytes("P7 332\n#comment\n"), Kind::kCorrupt,
                    kCorrupt + "P7 is not followed by a line end"}),
    [](const auto& info) { return std::string(info.param.name); });

// An image without columns has no bytes to read or write, however many rows it claims.
TEST(PnmFile, WidthZeroWithManyRowsCostsNothing) {
  // The height is 2^28-1, but zero columns make every row zero bytes long. The header alone is
  // therefore a complete file, and writing the image gives back exactly that header.
  const std::string header = "P6\n0 268435455\n255\n";
  for (bool seekable : {true, false}) {
    BitmapImage image;
    ReadInto(image, test::ToBytes(header), seekable);
    EXPECT_EQ(image.Width(), 0u);
    EXPECT_EQ(image.Height(), 268435455u);
    std::ostringstream out(std::ios::binary);
    WritePpmFile(out, image);
    EXPECT_EQ(out.str(), header);
  }
}

// A header claiming far more than the file holds is refused before the image
// is shaped when the stream can tell its size.
TEST(PnmFile, RefusesAHugeClaimBeforeShapingTheImage) {
  BitmapImage image;
  // The header claims 16384*16384*3 = 805,306,368 raster bytes against 1000 present. A seekable
  // stream lets the reader see this before SetSize, which the unchanged 1x1 shape confirms.
  EXPECT_THROW(ReadInto(image, Pnm("P6\n16384 16384\n255\n", Bytes(1000, 1)), true), EImageFileCorrupt);
  EXPECT_EQ(image.Width(), 1u);
  EXPECT_EQ(image.Height(), 1u);
}

TEST(PnmFile, EveryTruncationIsAnError) {
  // The three files cover a comment in a P6 header, a grey raster, and a PAM header with a comment
  // line and an alpha raster.
  const std::vector<Bytes> files = {
      Pnm("P6 # c\n3 2\n255\n", kRgb3x2), Pnm("P5\n3 2\n255\n", kGrey3x2),
      Pnm(Pam("WIDTH 3\nHEIGHT 2\n# c\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"), WithAlpha(kRgb3x2, 3, 255))};
  for (const Bytes& file : files) {
    // Each prefix from 0 to size-1 bytes is read, so cuts fall inside the magic number, comments,
    // numbers, header lines and raster alike.
    for (size_t n = 0; n < file.size(); ++n) {
      for (bool seekable : {true, false}) {
        SCOPED_TRACE(std::to_string(n) + (seekable ? " bytes of a file" : " bytes from a pipe"));
        BitmapImage image;
        try {
          ReadInto(image, Bytes(file.begin(), file.begin() + static_cast<long>(n)), seekable);
          ADD_FAILURE() << "read without error";
        } catch (const EImageFileCorrupt& e) {
          // Only the empty prefix is "not a PNM file". A lone "P" at n = 1 already counts as
          // truncated.
          EXPECT_STREQ(e.what(), n == 0 ? msg::kPnmNotAPnmFile : msg::kPnmTruncated);
        }
      }
    }
  }
}

// Nothing past the raster is read, so files can follow each other on one stream.
TEST(PnmFile, LeavesWhatFollowsTheRaster) {
  // The second file starts right after the first raster. The second ReadPnmFile on the same stream
  // finds "P5" only if the first read consumed no extra byte. Reusing image also checks that a
  // second read reshapes it.
  Bytes both = Pnm("P6\n3 2\n255\n", kRgb3x2);
  const Bytes second = Pnm("P5\n3 2\n255\n", kGrey3x2);
  both.insert(both.end(), second.begin(), second.end());
  for (bool seekable : {true, false}) {
    test::InputOver in(both, seekable);
    BitmapImage image;
    ReadPnmFile(*in.stream, image);
    EXPECT_EQ(test::RgbOf(image), kRgb3x2);
    ReadPnmFile(*in.stream, image);
    EXPECT_EQ(test::RgbOf(image), kGreyAsRgb3x2);
  }
}

// Accepts `capacity` bytes, then fails like a full disk.
class FullBuffer : public std::streambuf {
 public:
  // No put area is ever set, so every written character reaches overflow. Once capacity characters
  // are counted, it returns eof, which makes the ostream set badbit.
  explicit FullBuffer(size_t capacity) : capacity_(capacity) {}

 protected:
  int_type overflow(int_type c) override {
    // not_eof returns a non-eof value even when c itself is eof, so an accepted character is never
    // mistaken for a failure.
    if (written_ == capacity_) return traits_type::eof();
    ++written_;
    return traits_type::not_eof(c);
  }

 private:
  size_t capacity_;
  size_t written_ = 0;
};

// An 8-bit palette image must be refused with kPpmWriteNot24Bit. The empty sink shows the refusal
// comes before any header byte.
TEST(PnmFile, WriterRefusalsAndFailures) {
  BitmapImage palette;
  palette.SetSize(256, 8, 4, 4);
  std::ostringstream sink;
  try {
    WritePpmFile(sink, palette);
    ADD_FAILURE() << "wrote an 8-bit image";
  } catch (const EImageFileWriteError& e) {
    EXPECT_STREQ(e.what(), msg::kPpmWriteNot24Bit);
  }
  EXPECT_TRUE(sink.str().empty());

  BitmapImage image;
  test::MakeImage24(image, 40, 30, "noise");
  // The header "P6\n40 30\n255\n" is 13 bytes and the raster 3600. Capacities 0 and 5 fail inside
  // the header, and 100 and 3000 inside the raster, and each must surface as kPpmWriteError.
  for (size_t capacity : {0, 5, 100, 3000}) {
    FullBuffer full(capacity);
    std::ostream out(&full);
    try {
      WritePpmFile(out, image);
      ADD_FAILURE() << "no error after " << capacity << " bytes";
    } catch (const EImageFileWriteError& e) {
      EXPECT_STREQ(e.what(), msg::kPpmWriteError);
    }
  }
}

struct MagickCase {
  const char* name;
  // The last entry is a format prefix such as "pam:", joined to the output path so convert writes
  // that format.
  std::vector<std::string> options;  // convert options, then the output coder prefix
  std::string magic;                 // how the written file must start
  // A non-empty value is the exact EImageFileNotSupported message the read must throw.
  std::string refusal;               // empty: read as ImageMagick reads it
};

void PrintTo(const MagickCase& c, std::ostream* os) { *os << c.name; }

class ImageMagickPnm : public ::testing::TestWithParam<MagickCase> {
 protected:
  void SetUp() override {
    // These cases depend on an external convert tool, so they are skipped rather than failed where
    // it is absent.
    if (!test::FileExists(test::kConvert)) GTEST_SKIP() << test::kConvert << " is not installed";
  }
};

TEST_P(ImageMagickPnm, ReadsWhatImageMagickReads) {
  const MagickCase& c = GetParam();
  BitmapImage source;
  test::MakeImage24(source, 37, 23, "gradient");
  const std::string sourcePath = test::TempPath(std::string(c.name) + "_source.ppm");
  const std::string path = test::TempPath(std::string(c.name) + ".pnm");
  {
    std::ofstream out(sourcePath, std::ios::binary);
    WritePpmFile(out, source);
  }
  std::vector<std::string> args = {sourcePath};
  // Passes every option except the last, which is joined to the output path below.
  args.insert(args.end(), c.options.begin(), c.options.end() - 1);
  args.push_back(c.options.back() + path);
  test::Convert(args);
  const Bytes file = test::ReadFileBytes(path);
  // The magic check confirms convert wrote the intended form and depth before the reader's verdict
  // is trusted.
  ASSERT_GE(file.size(), c.magic.size());
  ASSERT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(c.magic.size())), c.magic);

  BitmapImage image;
  if (!c.refusal.empty()) {
    try {
      ReadInto(image, file, true);
      ADD_FAILURE() << "read without error";
    } catch (const EImageFileNotSupported& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    return;
  }
  ReadInto(image, file, true);
  EXPECT_EQ(image.Width(), 37u);
  EXPECT_EQ(image.Height(), 23u);
  // Expected pixels come from test::ConvertRgb on the same file, not from the source image, since
  // convert may change colours, as in the grey cases.
  EXPECT_EQ(test::RgbOf(image), test::ConvertRgb(path));
}

// Ppm16 writes maxval 65535 and Pgm4 writes maxval 15, matching the 16-bit and below-255 refusals.
// PamTranslucent sets alpha to 50% so its RGB_ALPHA raster is not opaque.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageMagickPnm,
    ::testing::Values(MagickCase{"Ppm", {"ppm:"}, "P6\n", ""},
                      MagickCase{"Pgm", {"-colorspace", "gray", "pgm:"}, "P5\n", ""},
                      MagickCase{"PamRgb", {"pam:"}, "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 3\n", ""},
                      MagickCase{"PamGrey", {"-colorspace", "gray", "pam:"}, "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 1\n", ""},
                      MagickCase{"PamRgbAlphaOpaque", {"-alpha", "set", "pam:"}, "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 4\n",
                                 ""},
                      MagickCase{"PamGreyAlphaOpaque",
                                 {"-colorspace", "gray", "-alpha", "set", "pam:"},
                                 "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 2\n",
                                 ""},
                      MagickCase{"Ppm16", {"-depth", "16", "ppm:"}, "P6\n37 23\n65535\n", msg::kPnmSixteenBit},
                      MagickCase{"Pgm4", {"-colorspace", "gray", "-depth", "4", "pgm:"}, "P5\n37 23\n15\n",
                                 msg::kPnmMaxvalBelow255},
                      MagickCase{"PamTranslucent",
                                 {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel", "pam:"},
                                 "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 4\n",
                                 msg::kPamTransparent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rvk
