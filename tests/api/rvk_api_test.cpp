// The C interface: round trips, the encoder's exact bytes, options and
// cancellation, every error path with its code and message, and silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/status_table.h"
#include "codec/rvk_encoder.h"
#include "container/byte_order.h"
#include "container/checksums.h"
#include "rvk/rvk.h"
#include "test_support.h"

// The roundtrip check is compiled as C; declaring it with C linkage lets this C++ file link to its
// unmangled name.
extern "C" int rvk_c_roundtrip_check(void);

namespace rvk {
namespace {

// Buffers that the library hands out go back through rvk_free, not delete. Owned holds them so
// that each early return frees them, and a null pointer left by a failed call is never passed to
// the deleter.
struct FreeBytes {
  void operator()(uint8_t* p) const { rvk_free(p); }
};
using Owned = std::unique_ptr<uint8_t, FreeBytes>;

// Top-down R,G,B rows `stride` bytes apart; the padding holds a marker the
// encoder must never read into the image.
std::vector<uint8_t> ToRgb(const BitmapImage& image, size_t stride) {
  // The whole buffer starts as 0xA5, so each row's padding after width * 3 bytes keeps that
  // marker. RoundTripsEverySize later swaps the marker for 0x11 and expects identical output.
  std::vector<uint8_t> rgb(stride * image.Height(), 0xA5);
  for (uint32_t y = 0; y < image.Height(); ++y)
    for (uint32_t x = 0; x < image.Width(); ++x) {
      // The bitmap keeps each pixel's three bytes in the reverse of the interface's R,G,B order,
      // so bytes 0 and 2 are swapped below.
      const uint8_t* p = image.Row(y) + 3 * x;
      uint8_t* q = rgb.data() + y * stride + 3 * x;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  return rgb;
}

// The seed defaults to 3, the same seed ReferenceEncoding passes, so both build identical pixels
// for a given pattern and size.
std::vector<uint8_t> MakeRgb(uint32_t width, uint32_t height, const char* pattern, size_t stride, uint32_t seed = 3) {
  BitmapImage image;
  test::MakeImage24(image, width, height, pattern, seed);
  return ToRgb(image, stride);
}

// On failure `bytes` stays empty and only `status` carries the outcome.
struct Encoded {
  int status;
  std::vector<uint8_t> bytes;
};

Encoded EncodeRgb(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, size_t stride,
                  const rvk_encode_options* options = nullptr) {
  // Both outputs start as values the library would never return (pointer 1, size 1234). The checks
  // below can then tell whether a failing call reset them to null and 0.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);  // must be reset on every path
  size_t size = 1234;
  // An empty buffer is passed as a null pointer, so zero-pixel cases with stride 0 (such as 0x5 or
  // 5x0) check that the encoder needs no pixel pointer.
  const int status = rvk_encode_rgb(rgb.empty() ? nullptr : rgb.data(), width, height, stride, options, &out, &size);
  // Ownership is taken before any check, so the library's buffer is freed on both return paths.
  Owned owned(out);
  if (status != RVK_OK) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    return {status, {}};
  }
  EXPECT_NE(out, nullptr);
  // The bytes are copied out here; Owned frees the library's buffer when the function returns.
  return {status, std::vector<uint8_t>(out, out + size)};
}

struct Decoded {
  int status;
  uint32_t width, height;
  std::vector<uint8_t> rgb;
};

// Uses the same sentinel scheme as EncodeRgb: 77 for the size and pointer 1, so a failed decode
// must be seen to clear all three outputs.
Decoded DecodeBytes(const std::vector<uint8_t>& file) {
  uint8_t* rgb = reinterpret_cast<uint8_t*>(1);
  uint32_t width = 77, height = 77;
  const int status = rvk_decode_rgb(file.data(), file.size(), &rgb, &width, &height);
  Owned owned(rgb);
  if (status != RVK_OK) {
    EXPECT_EQ(rgb, nullptr);
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    return {status, 0, 0, {}};
  }
  EXPECT_NE(rgb, nullptr);  // even for an empty image
  // The length is computed in size_t so the product cannot wrap at 32 bits; a 161x150 image gives
  // 161 * 3 * 150 = 72450 bytes.
  return {status, width, height, std::vector<uint8_t>(rgb, rgb + size_t{width} * 3 * height)};
}

// The outputs are preset to 77, so the callers that expect 0 after a failure see whether
// rvk_read_info cleared them.
int ReadInfo(const std::vector<uint8_t>& file, uint32_t& width, uint32_t& height) {
  width = height = 77;
  return rvk_read_info(file.data(), file.size(), &width, &height);
}

// The rows without their padding.
std::vector<uint8_t> Packed(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, size_t stride) {
  std::vector<uint8_t> packed;
  // Each row contributes width * 3 bytes starting at y * stride. For width 17 and stride 52, this
  // copies 51 bytes per row and drops the one padding byte.
  for (uint32_t y = 0; y < height; ++y)
    packed.insert(packed.end(), rgb.begin() + y * stride, rgb.begin() + y * stride + size_t{width} * 3);
  return packed;
}

// What the encoder itself writes for the same pixels and settings.
std::vector<uint8_t> ReferenceEncoding(uint32_t width, uint32_t height, const char* pattern,
                                       const rvk_encode_options& options) {
  BitmapImage image;
  // Seed 3 matches MakeRgb's default, so the interface tests that compare against this must build
  // their pixels with the default seed.
  test::MakeImage24(image, width, height, pattern, 3);
  RvkEncoder encoder;
  // The encoder's statistics go to `console` and are never printed; only `out` holds the file.
  std::ostringstream console, out;
  encoder.SetStatisticsStream(console);
  encoder.SetCompressionLevel(static_cast<int8_t>(options.level));
  // The interface's `no_` flags are the negations of the encoder's switches. `statistical_split`
  // maps directly.
  encoder.lzReplacementAnalysis = !options.no_replacement_analysis;
  encoder.lzStatistics = options.statistical_split;
  encoder.colorModelPass = !options.no_color_model;
  encoder.WriteImage(out, image);
  const std::string s = out.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Starting from rvk_encode_options_init sets struct_size, the progress fields and all other fields
// before the four fields below are overwritten.
rvk_encode_options Options(int level, bool noReplacement, bool statistics, bool noColorModel) {
  rvk_encode_options o;
  rvk_encode_options_init(&o);
  o.level = level;
  o.no_replacement_analysis = noReplacement;
  o.statistical_split = statistics;
  o.no_color_model = noColorModel;
  return o;
}

// The stride is exactly width * 3 bytes. A failed encode is only EXPECTed, so it yields empty
// bytes, and the tests that then parse the file fail on it.
std::vector<uint8_t> SampleFile(uint32_t width = 40, uint32_t height = 30, const char* pattern = "gradient") {
  const auto rgb = MakeRgb(width, height, pattern, size_t{width} * 3);
  Encoded e = EncodeRgb(rgb, width, height, size_t{width} * 3);
  EXPECT_EQ(e.status, RVK_OK);
  return e.bytes;
}

// Offsets in a file: signature, then the header chunk's length, type, fields and CRC.
constexpr size_t kHeaderChunk = 11;
// The header chunk's fields follow its 4-byte length and 4-byte type: 11 + 8 = 19.
constexpr size_t kHeaderFields = kHeaderChunk + 8;
// After the 13 header field bytes and the 4-byte CRC comes the next chunk: 19 + 13 + 4 = 36.
constexpr size_t kAfterHeader = kHeaderFields + 13 + 4;

// Recomputes the header chunk's CRC over its type and fields using the stored length. Damage to a
// field then reaches the field checks instead of failing as a CRC error; for 13 field bytes, the
// CRC sits at offset 19 + 13 = 32.
void FixHeaderCrc(std::vector<uint8_t>& file) {
  const uint32_t length = GetBigEndian32(&file[kHeaderChunk]);
  PutBigEndian32(&file[kHeaderFields + length], ChunkCrc(&file[kHeaderChunk + 4], &file[kHeaderFields], length));
}

// Walks chunk by chunk from the first one. Each chunk occupies 12 bytes of framing (length, type,
// CRC) plus its data, and each chunk's CRC is rewritten to match its current contents.
void FixAllCrcs(std::vector<uint8_t>& file) {
  for (size_t at = kHeaderChunk; at + 12 <= file.size();) {
    const uint32_t length = GetBigEndian32(&file[at]);
    // A length that runs past the end, for example one just damaged, stops the walk. A CRC is
    // therefore never written outside the buffer, and `at + 12 <= size` keeps the subtraction from
    // wrapping.
    if (length > file.size() - at - 12) return;
    PutBigEndian32(&file[at + 8 + length], ChunkCrc(&file[at + 4], &file[at + 8], length));
    at += size_t{length} + 12;
  }
}

std::string Message(int status) { return rvk_status_string(status); }

// ---------------------------------------------------------------- basics

TEST(RvkApi, VersionIsTheHeaders) {
  // The expected text is "MAJOR.MINOR.PATCH", built from the header's macros.
  const std::string expected = std::to_string(RVK_VERSION_MAJOR) + "." + std::to_string(RVK_VERSION_MINOR) + "." +
                               std::to_string(RVK_VERSION_PATCH);
  EXPECT_EQ(rvk_version(), expected);
}

// The status table must pair each code with exactly one message and each message with exactly one
// code. RVK_OK is not in the table but still has its own string.
TEST(RvkApi, StatusStringsAreTheLibrarysMessages) {
  std::set<int> codes;
  std::set<std::string> messages;
  for (const api::StatusMessage& entry : api::kStatusMessages) {
    // insert(...).second is false when the value was already present, which flags the duplicate.
    EXPECT_TRUE(codes.insert(entry.status).second) << "code used twice: " << entry.status;
    EXPECT_TRUE(messages.insert(entry.message).second) << "message used twice: " << entry.message;
    EXPECT_EQ(Message(entry.status), entry.message);
    EXPECT_NE(entry.status, RVK_OK);
  }
  EXPECT_EQ(Message(RVK_OK), "OK");
  // Codes outside the table, whether negative or far above the declared range, all give the same
  // fallback text.
  EXPECT_EQ(Message(-1), "Unknown status");
  EXPECT_EQ(Message(9999), "Unknown status");
  EXPECT_EQ(Message(RVK_ERROR_ABORT), "Abort");
  EXPECT_EQ(Message(RVK_ERROR_OUT_OF_MEMORY), "std::bad_alloc");
  EXPECT_EQ(Message(RVK_ERROR_PREMATURE_END_OF_FILE), "Premature End-Of-File");
}

// A message added to the codec without a status code would come out as
// RVK_ERROR_INTERNAL; this reads the message headers to catch that.
TEST(RvkApi, EveryCodecMessageHasItsOwnCode) {
  // The bitmap reader's messages: the interface reads no bitmaps.
  const std::set<std::string> unreachable = {"kBmpFileReadError", "kBmpNotABmpFile", "kBmpCorruptFile",
                                             "kBmpNotSupported"};
  // Matches `inline constexpr const char* kName = "text"` and captures the name and the text. A
  // text containing an escaped quote would not match.
  const std::regex constant(R"(inline\s+constexpr\s+const\s+char\s*\*\s*(k\w+)\s*=\s*\"([^\"]*)\")");
  size_t seen = 0;
  // These message headers are read from the source tree, so the check follows whatever messages
  // the codec currently declares.
  for (const char* header : {"image/exceptions.h", "container/messages.h", "entropy/messages.h", "model/messages.h"}) {
    std::ifstream in(std::string(RVK_SOURCE_DIR) + "/" + header);
    ASSERT_TRUE(in) << header;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), constant), end; it != end; ++it) {
      ++seen;
      if (unreachable.count((*it)[1].str())) continue;
      // A message text that StatusOfMessage does not know maps to RVK_ERROR_INTERNAL, and that is
      // the outcome this test rejects.
      EXPECT_NE(api::StatusOfMessage((*it)[2].str().c_str()), RVK_ERROR_INTERNAL)
          << header << ": " << (*it)[1] << " has no status code";
    }
  }
  // Requiring more than 100 matches keeps the test from passing trivially if the regex stops
  // matching the headers' layout.
  EXPECT_GT(seen, 100u);
}

// The other direction: each code the header declares has its message.
TEST(RvkApi, EveryDeclaredCodeHasAMessage) {
  std::ifstream in(std::string(RVK_SOURCE_DIR) + "/include/rvk/rvk.h");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Captures each `RVK_ERROR_NAME = number` declaration together with its value.
  const std::regex declared(R"((RVK_ERROR_\w+) = (\d+))");
  size_t count = 0;
  for (std::sregex_iterator it(s.begin(), s.end(), declared), end; it != end; ++it, ++count)
    EXPECT_NE(Message(std::stoi((*it)[2].str())), "Unknown status") << (*it)[1];
  // Each declared code has a message, the table's codes are unique, and the counts are equal.
  // Together this leaves no table entry without a declaration, unless the header declares a code
  // twice.
  EXPECT_EQ(count, std::size(api::kStatusMessages));
}

// A nonzero result names the step of the C check that failed, from 1 to 7.
TEST(RvkApi, UsableFromC) { EXPECT_EQ(rvk_c_roundtrip_check(), 0); }

// ---------------------------------------------------------------- round trips

struct SizeCase {
  uint32_t width, height;
  // The bytes of padding added after width * 3 in each row.
  size_t extraStride;
  const char* pattern;
};

TEST(RvkApi, RoundTripsEverySize) {
  // The cases cover 1x1, odd sizes, one very wide and one very tall image, and zero in either
  // dimension. {0, 4, 9} is four rows of nine padding bytes with no pixel in them.
  const SizeCase cases[] = {
      {1, 1, 0, "noise"},    {1, 1, 7, "flat"},      {2, 3, 0, "gradient"}, {17, 5, 1, "noise"},
      {64, 64, 0, "grey"},   {130, 9, 13, "stripes"}, {301, 3, 2, "gradient"}, {3, 200, 0, "noise"},
      {0, 5, 0, "flat"},     {5, 0, 0, "flat"},      {0, 0, 0, "flat"},     {0, 4, 9, "flat"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride +" +
                 std::to_string(c.extraStride));
    // For example, {17, 5, 1} gives a stride of 17 * 3 + 1 = 52.
    const size_t stride = size_t{c.width} * 3 + c.extraStride;
    const auto rgb = MakeRgb(c.width, c.height, c.pattern, stride);
    const Encoded e = EncodeRgb(rgb, c.width, c.height, stride);
    ASSERT_EQ(e.status, RVK_OK) << Message(e.status);

    uint32_t w, h;
    EXPECT_EQ(ReadInfo(e.bytes, w, h), RVK_OK);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);

    const Decoded d = DecodeBytes(e.bytes);
    ASSERT_EQ(d.status, RVK_OK) << Message(d.status);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // The decoder returns packed rows, so the comparison is made against the input with its
    // padding removed.
    EXPECT_EQ(d.rgb, Packed(rgb, c.width, c.height, stride));

    // The padding is not part of the image: other padding, same file.
    if (c.extraStride > 0) {
      auto repadded = rgb;
      for (uint32_t y = 0; y < c.height; ++y)
        std::fill(repadded.begin() + y * stride + c.width * 3, repadded.begin() + (y + 1) * stride, 0x11);
      EXPECT_EQ(EncodeRgb(repadded, c.width, c.height, stride).bytes, e.bytes);
    }
  }
}

TEST(RvkApi, EmptyImageNeedsNoPixelPointer) {
  uint8_t* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(rvk_encode_rgb(nullptr, 0, 9, 0, nullptr, &out, &size), RVK_OK);
  Owned owned(out);
  const Decoded d = DecodeBytes(std::vector<uint8_t>(out, out + size));
  EXPECT_EQ(d.status, RVK_OK);
  EXPECT_EQ(d.width, 0u);
  EXPECT_EQ(d.height, 9u);
}

// ---------------------------------------------------------------- the encoder's bytes

struct OptionCase {
  int level;
  bool noReplacement, statistics, noColorModel;
};

// Level 2 with no flags is the default. Each flag is also tried alone, all three together at level
// 3, and two together at level 0. PrintsNothing reuses the same list.
constexpr OptionCase kOptionCases[] = {
    {2, false, false, false}, {0, false, false, false}, {1, false, false, false}, {3, false, false, false},
    {2, true, false, false},  {2, false, true, false},  {2, false, false, true},  {3, true, true, true},
    {0, true, true, false},
};

TEST(RvkApi, SameBytesAsTheEncoderForEveryOption) {
  struct ImageCase {
    uint32_t width, height;
    const char* pattern;
  };
  for (const ImageCase& image : {ImageCase{97, 61, "gradient"}, ImageCase{50, 40, "noise"},
                                 ImageCase{130, 90, "stripes"}, ImageCase{64, 64, "grey"}}) {
    // Four bytes of padding per row check that the interface reads rows at the given stride, while
    // the reference encodes from the bitmap directly.
    const size_t stride = size_t{image.width} * 3 + 4;
    const auto rgb = MakeRgb(image.width, image.height, image.pattern, stride);
    std::set<std::string> distinct;
    for (const OptionCase& c : kOptionCases) {
      SCOPED_TRACE(std::string(image.pattern) + " level " + std::to_string(c.level) + " R" +
                   std::to_string(c.noReplacement) + " S" + std::to_string(c.statistics) + " C" +
                   std::to_string(c.noColorModel));
      const rvk_encode_options options = Options(c.level, c.noReplacement, c.statistics, c.noColorModel);
      const Encoded e = EncodeRgb(rgb, image.width, image.height, stride, &options);
      ASSERT_EQ(e.status, RVK_OK) << Message(e.status);
      EXPECT_EQ(e.bytes, ReferenceEncoding(image.width, image.height, image.pattern, options));
      // Outputs are collected as strings so that identical files count once.
      distinct.insert(std::string(e.bytes.begin(), e.bytes.end()));
    }
    // The options reach the encoder: they do change the output.
    EXPECT_GT(distinct.size(), 3u) << image.pattern;
  }
}

// The program reads a PPM of the same pixels; its file must be ours byte for byte.
TEST(RvkApi, SameBytesAsTheEncoderProgram) {
  // Seed 11 is allowed here because this test never compares against ReferenceEncoding.
  const uint32_t width = 45, height = 38;
  const auto rgb = MakeRgb(width, height, "noise", size_t{width} * 3, 11);
  std::vector<uint8_t> ppm;
  // A binary PPM header: magic, width and height, maximum value 255. The packed R,G,B rows follow,
  // since the stride here is exactly width * 3.
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.insert(ppm.end(), header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  const std::string input = test::TempPath("api_program.ppm"), output = test::TempPath("api_program.rvk");
  test::WriteFileBytes(input, ppm);

  struct ProgramCase {
    std::vector<std::string> flags;
    OptionCase options;
  };
  // Each flag set is paired with the options it should match: none is level 2, -F level 0, -M
  // level 3, -S the statistical split, -R no replacement analysis, -C no colour model.
  const ProgramCase cases[] = {
      {{}, {2, false, false, false}},
      {{"-F", "-S"}, {0, false, true, false}},
      {{"-M", "-R", "-C"}, {3, true, false, true}},
  };
  for (const ProgramCase& c : cases) {
    // The program is run as program, flags, input, output, which is the argument order it reads.
    std::vector<std::string> argv = {RVK_ENCODER_PATH};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(input);
    argv.push_back(output);
    const test::RunResult run = test::RunProgram(argv);
    // The program's standard error is shown if it exits with a nonzero status.
    ASSERT_EQ(run.status, 0) << run.err;
    const rvk_encode_options options =
        Options(c.options.level, c.options.noReplacement, c.options.statistics, c.options.noColorModel);
    EXPECT_EQ(EncodeRgb(rgb, width, height, size_t{width} * 3, &options).bytes, test::ReadFileBytes(output))
        << "flags " << c.flags.size();
  }
}

// ---------------------------------------------------------------- options

TEST(RvkApi, DefaultOptionsThreeWays) {
  // Stride 99 is exactly 33 * 3, so the rows carry no padding.
  const auto rgb = MakeRgb(33, 21, "gradient", 99);
  rvk_encode_options initialised;
  // Filling the struct with 0xFF first means a field that init left untouched would show up as a
  // difference from the other two defaults.
  std::memset(&initialised, 0xFF, sizeof initialised);
  rvk_encode_options_init(&initialised);
  const rvk_encode_options macro = RVK_ENCODE_OPTIONS_INIT;
  EXPECT_EQ(initialised.struct_size, sizeof(rvk_encode_options));
  EXPECT_EQ(initialised.level, 2);
  EXPECT_EQ(initialised.progress, nullptr);
  // A null options pointer is the third way to ask for the defaults, and it serves as the
  // reference for the other two.
  const auto byNull = EncodeRgb(rgb, 33, 21, 99).bytes;
  ASSERT_FALSE(byNull.empty());
  EXPECT_EQ(EncodeRgb(rgb, 33, 21, 99, &initialised).bytes, byNull);
  EXPECT_EQ(EncodeRgb(rgb, 33, 21, 99, &macro).bytes, byNull);
}

TEST(RvkApi, OptionsStructSize) {
  const auto rgb = MakeRgb(20, 20, "noise", 60);
  // Level 0 with no flags; it is the baseline both the longer and the shorter structs are measured
  // against.
  rvk_encode_options fast = Options(0, false, false, false);
  const auto expected = EncodeRgb(rgb, 20, 20, 60, &fast).bytes;

  // A newer caller's larger struct: the known fields count, the rest is ignored.
  struct Larger {
    rvk_encode_options known;
    uint64_t future[4];
  } larger{fast, {~0ull, ~0ull, ~0ull, ~0ull}};
  // struct_size covers the trailing all-ones fields. The encoder must read only the fields it
  // knows and give the same bytes as with `fast`.
  larger.known.struct_size = sizeof larger;
  EXPECT_EQ(EncodeRgb(rgb, 20, 20, 60, &larger.known).bytes, expected);

  // Zero, the width of a size_t, and one byte short of the full struct are each too small and are
  // refused.
  for (size_t size : {size_t{0}, sizeof(size_t), sizeof(rvk_encode_options) - 1}) {
    rvk_encode_options shorter = fast;
    shorter.struct_size = size;
    const Encoded e = EncodeRgb(rgb, 20, 20, 60, &shorter);
    EXPECT_EQ(e.status, RVK_ERROR_INVALID_ARGUMENT) << size;
  }
}

TEST(RvkApi, LevelOutsideTheRange) {
  const auto rgb = MakeRgb(4, 4, "flat", 12);
  // Valid levels are 0 to 3. Cast to int8_t as ReferenceEncoding does, 256 and -256 would both
  // become 0, so these two cases catch a range check made after narrowing.
  for (int level : {-1, 4, 256, -256}) {
    const rvk_encode_options options = Options(level, false, false, false);
    const Encoded e = EncodeRgb(rgb, 4, 4, 12, &options);
    EXPECT_EQ(e.status, RVK_ERROR_INVALID_COMPRESSION_LEVEL) << level;
    EXPECT_EQ(Message(e.status), "Invalid Compression Level");
  }
}

// ---------------------------------------------------------------- progress and cancellation

struct ProgressLog {
  std::vector<unsigned> percents;
  // Defaults to SIZE_MAX, which no call index reaches, so without a setting the encode is never
  // cancelled.
  size_t cancelAtCall = SIZE_MAX;  // 0-based call that returns non-zero
};

// Records each percent and returns 1 exactly on the call whose 0-based index equals cancelAtCall;
// every other call returns 0.
int LogProgress(void* user, unsigned percent) {
  ProgressLog* log = static_cast<ProgressLog*>(user);
  log->percents.push_back(percent);
  // After the push, size() - 1 is the index of the call just made; for the first call it is 0.
  return log->percents.size() - 1 == log->cancelAtCall ? 1 : 0;
}

TEST(RvkApi, ProgressFromZeroToHundred) {
  // A 300x200 noise image is large enough to draw several progress reports; its stride of 900
  // equals 300 * 3.
  const auto rgb = MakeRgb(300, 200, "noise", 900);
  ProgressLog log;
  rvk_encode_options options = Options(2, false, false, false);
  options.progress = LogProgress;
  options.progress_user = &log;
  const Encoded e = EncodeRgb(rgb, 300, 200, 900, &options);
  ASSERT_EQ(e.status, RVK_OK);
  // At least three reports are required, so that a 0 and a 100 alone do not pass.
  ASSERT_GE(log.percents.size(), 3u);
  EXPECT_EQ(log.percents.front(), 0u);
  EXPECT_EQ(log.percents.back(), 100u);
  for (unsigned p : log.percents) EXPECT_LE(p, 100u);
  // Reporting changes nothing in the file.
  EXPECT_EQ(e.bytes, EncodeRgb(rgb, 300, 200, 900).bytes);
}

// Cancelling at the first report and in the middle; the leak checker of the
// sanitizer build sees that every buffer went.
TEST(RvkApi, CancelFromTheCallbackIsAbort) {
  const auto rgb = MakeRgb(300, 200, "noise", 900);
  // Cancels on the very first report and on the third one.
  for (size_t at : {size_t{0}, size_t{2}}) {
    ProgressLog log;
    log.cancelAtCall = at;
    rvk_encode_options options = Options(2, false, false, false);
    options.progress = LogProgress;
    options.progress_user = &log;
    const Encoded e = EncodeRgb(rgb, 300, 200, 900, &options);
    EXPECT_EQ(e.status, RVK_ERROR_ABORT) << at;
    EXPECT_EQ(Message(e.status), "Abort");
    // Exactly at + 1 reports: the one that returned nonzero and none after it.
    EXPECT_EQ(log.percents.size(), at + 1) << "no report after the cancel";
  }
}

// ---------------------------------------------------------------- argument errors

TEST(RvkApi, NullArguments) {
  const auto rgb = MakeRgb(4, 4, "flat", 12);
  const auto file = SampleFile();
  // The sentinels show which outputs each refusal resets, even when another output pointer is
  // null.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t size = 5;
  uint32_t w = 5, h = 5;

  // With no place to put the buffer, the size is still cleared.
  EXPECT_EQ(rvk_encode_rgb(rgb.data(), 4, 4, 12, nullptr, nullptr, &size), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(rvk_encode_rgb(rgb.data(), 4, 4, 12, nullptr, &out, nullptr), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // Unlike the empty image, a 4x4 image with no pixel pointer is refused.
  EXPECT_EQ(rvk_encode_rgb(nullptr, 4, 4, 12, nullptr, &out, &size), RVK_ERROR_INVALID_ARGUMENT);

  EXPECT_EQ(rvk_decode_rgb(file.data(), file.size(), nullptr, &w, &h), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(rvk_decode_rgb(file.data(), file.size(), &out, nullptr, &h), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_rgb(file.data(), file.size(), &out, &w, nullptr), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_rgb(nullptr, file.size(), &out, &w, &h), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // No bytes at all is simply not a file.
  EXPECT_EQ(rvk_decode_rgb(nullptr, 0, &out, &w, &h), RVK_ERROR_NOT_RVK_LS_FILE);

  EXPECT_EQ(rvk_read_info(file.data(), file.size(), nullptr, &h), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_read_info(file.data(), file.size(), &w, nullptr), RVK_ERROR_INVALID_ARGUMENT);
  // A null pointer with a nonzero size is a bad argument. A null pointer with size 0 is read as
  // empty input, which is not a file.
  EXPECT_EQ(rvk_read_info(nullptr, 10, &w, &h), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_read_info(nullptr, 0, &w, &h), RVK_ERROR_NOT_RVK_LS_FILE);
  EXPECT_EQ(Message(RVK_ERROR_INVALID_ARGUMENT), "Invalid argument");

  // Both calls must accept null without effect; the test only checks that they return.
  rvk_free(nullptr);
  rvk_encode_options_init(nullptr);
}

TEST(RvkApi, StrideTooSmall) {
  // The buffer uses stride 40, so a stride of 30 is within bounds. A 10-pixel row needs at least
  // 10 * 3 = 30 bytes, so 0 and 29 are too small.
  const auto rgb = MakeRgb(10, 3, "flat", 40);
  for (size_t stride : {size_t{0}, size_t{29}}) {
    const Encoded e = EncodeRgb(rgb, 10, 3, stride);
    EXPECT_EQ(e.status, RVK_ERROR_STRIDE_TOO_SMALL) << stride;
    EXPECT_EQ(Message(e.status), "Row stride smaller than three bytes per pixel");
  }
  EXPECT_EQ(EncodeRgb(rgb, 10, 3, 30).status, RVK_OK);
}

// Refused from the dimensions alone, so the pixel pointer is never read: what
// the decoder would refuse is never written.
TEST(RvkApi, EncodingTooLargeAnImage) {
  // Only three bytes exist. An encoder that read pixels for any of these sizes would go far past
  // the buffer.
  const std::vector<uint8_t> one(3);
  struct Case {
    uint32_t width, height;
  };
  // The cases reject a single dimension above 2^28 even with a product of zero, and reject 2^16 x
  // 2^16 although the product wraps to 0 in 32 bits.
  for (const Case& c : {Case{(1u << 28) + 1, 1}, Case{1u << 16, 1u << 16}, Case{1, (1u << 28) + 1},
                        Case{(1u << 28) + 1, 0}, Case{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    uint8_t* out = nullptr;
    size_t size = 0;
    // The stride is computed in size_t at exactly width * 3, so on a 64-bit size_t the stride
    // check passes and only the size check can refuse.
    EXPECT_EQ(rvk_encode_rgb(one.data(), c.width, c.height, size_t{c.width} * 3, nullptr, &out, &size),
              RVK_ERROR_IMAGE_TOO_LARGE)
        << c.width << "x" << c.height;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(Message(RVK_ERROR_IMAGE_TOO_LARGE), "Image dimensions too large");
}

// ---------------------------------------------------------------- previews and thumbnails

struct Progressive {
  int status;
  uint32_t width, height;
  std::vector<uint8_t> rgb;
  rvk_preview_info info;
};

// scaleLog2 < 0: rvk_decode_prefix; otherwise rvk_decode_thumbnail.
Progressive DecodeProgressive(const std::vector<uint8_t>& file, int scaleLog2) {
  // `info` is set from RVK_PREVIEW_INFO_INIT, so struct_size is valid. `levels` then gets a
  // sentinel, along with the size and pointer.
  Progressive p{};
  p.info = rvk_preview_info RVK_PREVIEW_INFO_INIT;
  p.info.levels = 77;  // must be cleared on every path
  uint8_t* rgb = reinterpret_cast<uint8_t*>(1);
  p.width = p.height = 77;
  // An empty file is passed as a null pointer with size 0, so the "nothing" case tests that
  // combination.
  const uint8_t* data = file.empty() ? nullptr : file.data();
  // The thumbnail's scale is the log2 of its step: 2 means every fourth pixel in each direction.
  p.status = scaleLog2 < 0 ? rvk_decode_prefix(data, file.size(), &rgb, &p.width, &p.height, &p.info)
                           : rvk_decode_thumbnail(data, file.size(), static_cast<uint32_t>(scaleLog2), &rgb, &p.width,
                                                  &p.height, &p.info);
  Owned owned(rgb);
  if (p.status != RVK_OK) {
    EXPECT_EQ(rgb, nullptr);
    EXPECT_EQ(p.width, 0u);
    // On failure the info must come back cleared too, which the sentinel 77 in `levels` reveals.
    EXPECT_EQ(p.info.levels, 0u);
    return p;
  }
  EXPECT_NE(rgb, nullptr);
  p.rgb.assign(rgb, rgb + size_t{p.width} * 3 * p.height);
  return p;
}

std::vector<uint8_t> Cut(const std::vector<uint8_t>& file, size_t n) {
  // Asking for more bytes than the file has returns the whole file.
  return std::vector<uint8_t>(file.begin(), file.begin() + std::min(n, file.size()));
}

// The chunks of a file: offset of each one's length field.
std::vector<size_t> ChunkOffsets(const std::vector<uint8_t>& file) {
  std::vector<size_t> offsets;
  // Each chunk takes 12 bytes of framing plus its data length. The walk stops once fewer than 12
  // bytes remain, and a chunk whose data runs past the end is still listed.
  for (size_t at = kHeaderChunk; at + 12 <= file.size(); at += 12 + size_t{GetBigEndian32(&file[at])})
    offsets.push_back(at);
  return offsets;
}

TEST(RvkApi, PrefixAndThumbnailStatusCodes) {
  // 161 x 150 noise: four levels over several "IDAT" chunks.
  const auto file = SampleFile(161, 150, "noise");
  const std::vector<size_t> chunks = ChunkOffsets(file);
  size_t firstData = 0;
  while (std::memcmp(&file[chunks[firstData] + 4], "IDAT", 4) != 0) ++firstData;
  std::vector<uint8_t> damaged = file;
  // The +8 skips the length and type fields, so a bit 700 bytes into the first data chunk's data
  // flips. The cut below keeps 100 bytes of the next chunk, so the damaged chunk and its CRC
  // arrive complete and the CRC check fails.
  damaged[chunks[firstData] + 8 + 700] ^= 0x10;  // inside the first "IDAT", which arrives whole below
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int prefix, thumbnail;  // status of the preview, and of the thumbnail at 1/4
  };
  // A cut signature or header counts as an early end for these calls, while rvk_decode_rgb reports
  // the same cuts as no file of ours or a missing header block.
  const Case cases[] = {
      {"nothing", {}, RVK_ERROR_PREMATURE_END_OF_FILE, RVK_ERROR_PREMATURE_END_OF_FILE},
      {"cut in the signature", Cut(file, 10), RVK_ERROR_PREMATURE_END_OF_FILE, RVK_ERROR_PREMATURE_END_OF_FILE},
      {"only the signature", Cut(file, 11), RVK_ERROR_PREMATURE_END_OF_FILE, RVK_ERROR_PREMATURE_END_OF_FILE},
      {"cut in the header's CRC", Cut(file, kAfterHeader - 1), RVK_ERROR_PREMATURE_END_OF_FILE,
       RVK_ERROR_PREMATURE_END_OF_FILE},
      {"not a file of ours", {'B', 'M', 6, 0}, RVK_ERROR_NOT_RVK_LS_FILE, RVK_ERROR_NOT_RVK_LS_FILE},
      // A header and no pixel yet: a preview, but no thumbnail.
      {"header only", Cut(file, kAfterHeader), RVK_OK, RVK_ERROR_PREMATURE_END_OF_FILE},
      {"damaged whole chunk", Cut(damaged, chunks[firstData + 1] + 100), RVK_ERROR_INVALID_CRC, RVK_ERROR_INVALID_CRC},
      {"half", Cut(file, file.size() / 2), RVK_OK, RVK_OK},
      {"whole", file, RVK_OK, RVK_OK},
  };
  // A scale of 2 asks for the thumbnail at one quarter of the size in each direction.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeProgressive(c.bytes, -1).status, c.prefix) << c.what;
    EXPECT_EQ(DecodeProgressive(c.bytes, 2).status, c.thumbnail) << c.what;
  }
  EXPECT_EQ(Message(RVK_ERROR_PREMATURE_END_OF_FILE), "Premature End-Of-File");
}

TEST(RvkApi, PrefixIsFullSizeAndExactOnTheCompleteGrid) {
  const uint32_t width = 161, height = 150;
  const auto rgb = MakeRgb(width, height, "gradient", size_t{width} * 3);
  const auto file = EncodeRgb(rgb, width, height, size_t{width} * 3).bytes;

  const Progressive whole = DecodeProgressive(file, -1);
  ASSERT_EQ(whole.status, RVK_OK);
  // Given the whole file, the preview matches a full decode byte for byte.
  EXPECT_EQ(whole.rgb, DecodeBytes(file).rgb);
  EXPECT_EQ(whole.info.width, width);
  EXPECT_EQ(whole.info.height, height);
  // A 161x150 image has four levels; with all of them complete, the grid step is 1.
  EXPECT_EQ(whole.info.levels, 4u);
  EXPECT_EQ(whole.info.levels_complete, 4u);
  EXPECT_EQ(whole.info.grid_step, 1u);
  EXPECT_EQ(whole.info.pixels_decoded, uint64_t{width} * height);
  EXPECT_EQ(whole.info.complete, 1);
  EXPECT_EQ(whole.info.verified, 1);

  uint32_t lastLevels = 0;
  // Cuts start right after the header and advance by a seventh of the file. They never reach the
  // full size, so no preview is verified.
  for (size_t cut = kAfterHeader; cut < file.size(); cut += file.size() / 7) {
    const Progressive p = DecodeProgressive(Cut(file, cut), -1);
    ASSERT_EQ(p.status, RVK_OK) << cut;
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    // `complete` is set exactly when every level has arrived.
    EXPECT_EQ(p.info.complete, p.info.levels_complete == p.info.levels ? 1 : 0);
    EXPECT_EQ(p.info.verified, 0);
    EXPECT_GE(p.info.levels_complete, lastLevels);
    lastLevels = p.info.levels_complete;
    if (p.info.levels_complete == 0) {
      // Until the coarse grid is complete, the step is reported as 0.
      EXPECT_EQ(p.info.grid_step, 0u);
      continue;
    }
    const uint32_t step = p.info.grid_step;
    // The step halves with each finished level: with 4 levels and 1 complete it is 8, and with all
    // 4 complete it is 1.
    EXPECT_EQ(step, 1u << (p.info.levels - p.info.levels_complete)) << cut;
    // At least the grid points must be decoded: at step 8 that is 21 * 19 = 399 pixels, from
    // ceil(161/8) and ceil(150/8).
    EXPECT_GE(p.info.pixels_decoded, uint64_t{(width + step - 1) / step} * ((height + step - 1) / step));
    // Only the pixels on multiples of the step must equal the source; the rest of the full-size
    // preview is not checked.
    for (uint32_t y = 0; y < height; y += step)
      for (uint32_t x = 0; x < width; x += step)
        ASSERT_EQ(std::memcmp(&p.rgb[(size_t{y} * width + x) * 3], &rgb[(size_t{y} * width + x) * 3], 3), 0)
            << cut << ": " << x << "," << y;
  }
  // At least one cut must reach a complete level, or the loop above would have checked no pixels.
  EXPECT_GE(lastLevels, 1u);
}

TEST(RvkApi, ThumbnailIsTheImageAtMultiplesOfTheStep) {
  const uint32_t width = 161, height = 150;
  const auto rgb = MakeRgb(width, height, "noise", size_t{width} * 3);
  const auto file = EncodeRgb(rgb, width, height, size_t{width} * 3).bytes;
  // The list includes scales of 9 and 40, whose step exceeds the image and leaves a single pixel.
  for (uint32_t k : {0u, 1u, 2u, 3u, 4u, 9u, 40u}) {
    const Progressive t = DecodeProgressive(file, static_cast<int>(k));
    ASSERT_EQ(t.status, RVK_OK) << k;
    // Shifting a uint32_t by 32 or more is undefined, so the shift is capped at 31. Any such shift
    // still leaves ((w - 1) >> shift) + 1 = 1.
    const uint32_t shift = std::min(k, 31u);
    // The thumbnail's width is ceil(width / 2^k): for k = 2, (160 >> 2) + 1 = 41, and the height
    // is (149 >> 2) + 1 = 38.
    ASSERT_EQ(t.width, ((width - 1) >> shift) + 1) << k;
    ASSERT_EQ(t.height, ((height - 1) >> shift) + 1) << k;
    EXPECT_EQ(t.info.width, width);
    // Only scale 0, the full image, is reported as verified.
    EXPECT_EQ(t.info.verified, k == 0 ? 1 : 0);
    for (uint32_t j = 0; j < t.height; ++j)
      for (uint32_t i = 0; i < t.width; ++i)
        ASSERT_EQ(std::memcmp(&t.rgb[(size_t{j} * t.width + i) * 3], &rgb[((size_t{j} << shift) * width + (size_t{i} << shift)) * 3], 3), 0)
            << k << ": " << i << "," << j;
  }
}

TEST(RvkApi, PreviewInfoStructSizeAndNullArguments) {
  const auto file = SampleFile(64, 40, "gradient");
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  uint32_t w = 5, h = 5;
  // No info at all is fine.
  EXPECT_EQ(rvk_decode_prefix(file.data(), file.size(), &out, &w, &h, nullptr), RVK_OK);
  rvk_free(out);
  EXPECT_EQ(rvk_decode_thumbnail(file.data(), file.size(), 1, &out, &w, &h, nullptr), RVK_OK);
  rvk_free(out);
  // At scale 1 the width is ((64 - 1) >> 1) + 1 = 32.
  EXPECT_EQ(w, 32u);

  // A struct smaller than the first version is refused; a later, longer one
  // keeps what lies beyond the fields this library knows.
  rvk_preview_info small = RVK_PREVIEW_INFO_INIT;
  // A struct_size ending before `verified` is shorter than the fields this library fills.
  small.struct_size = offsetof(rvk_preview_info, verified);
  EXPECT_EQ(rvk_decode_prefix(file.data(), file.size(), &out, &w, &h, &small), RVK_ERROR_INVALID_ARGUMENT);
  // A refused call leaves no buffer behind.
  EXPECT_EQ(out, nullptr);
  struct Longer {
    rvk_preview_info info;
    uint64_t later;
  } longer{};
  longer.info.struct_size = sizeof longer;
  longer.later = 0x1234;
  EXPECT_EQ(rvk_decode_thumbnail(file.data(), file.size(), 2, &out, &w, &h, &longer.info), RVK_OK);
  rvk_free(out);
  // The field beyond those the library knows keeps its value, so nothing was written past them.
  EXPECT_EQ(longer.later, 0x1234u);
  EXPECT_EQ(longer.info.levels, 2u);  // 40 rows: the coarse grid and one level
  EXPECT_EQ(longer.info.width, 64u);

  rvk_preview_info info = RVK_PREVIEW_INFO_INIT;
  EXPECT_EQ(rvk_decode_prefix(file.data(), file.size(), nullptr, &w, &h, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_prefix(file.data(), file.size(), &out, nullptr, &h, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_prefix(file.data(), file.size(), &out, &w, nullptr, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_prefix(nullptr, 10, &out, &w, &h, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_thumbnail(file.data(), file.size(), 1, nullptr, &w, &h, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rvk_decode_thumbnail(nullptr, 10, 1, &out, &w, &h, &info), RVK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // After the refusals, the pointer and width are cleared as on every other failure.
  EXPECT_EQ(w, 0u);
}

// ---------------------------------------------------------------- damaged files

TEST(RvkApi, EveryTruncationFailsWithItsOwnCode) {
  const auto file = SampleFile(60, 50, "noise");
  std::set<int> statuses;
  // Every byte is cut through the header region and 16 bytes beyond it; after that, every 37th
  // byte.
  for (size_t cut = 0; cut < file.size(); cut += (cut < kAfterHeader + 16 ? 1 : 37)) {
    const std::vector<uint8_t> part(file.begin(), file.begin() + cut);
    const Decoded d = DecodeBytes(part);
    // Cut after the last "IDAT" the image is complete; only "IEND" is missing.
    if (d.status == RVK_OK) {
      // Success is allowed only within the last 12 bytes, the framing of the final chunk.
      EXPECT_GE(cut, file.size() - 12) << cut;
      continue;
    }
    EXPECT_NE(d.status, RVK_ERROR_INTERNAL) << cut << ": " << Message(d.status);
    statuses.insert(d.status);
  }
  EXPECT_TRUE(statuses.count(RVK_ERROR_NOT_RVK_LS_FILE));
  EXPECT_TRUE(statuses.count(RVK_ERROR_MISSING_IHDR_BLOCK));
  EXPECT_TRUE(statuses.count(RVK_ERROR_INVALID_CRC));
  EXPECT_TRUE(statuses.count(RVK_ERROR_NO_PIXEL_DATA));

  struct Cut {
    size_t size;
    int decode, info;
  };
  // At 10 bytes the signature is incomplete. From 11 to 14 bytes the header's length field is
  // incomplete. From 15 bytes the chunk is incomplete and its CRC fails. At 36 bytes the header is
  // whole: rvk_read_info succeeds, while decoding finds no pixel data.
  for (const Cut& c : {Cut{0, RVK_ERROR_NOT_RVK_LS_FILE, RVK_ERROR_NOT_RVK_LS_FILE},
                       Cut{10, RVK_ERROR_NOT_RVK_LS_FILE, RVK_ERROR_NOT_RVK_LS_FILE},
                       Cut{11, RVK_ERROR_MISSING_IHDR_BLOCK, RVK_ERROR_MISSING_IHDR_BLOCK},
                       Cut{14, RVK_ERROR_MISSING_IHDR_BLOCK, RVK_ERROR_MISSING_IHDR_BLOCK},
                       Cut{15, RVK_ERROR_INVALID_CRC, RVK_ERROR_INVALID_CRC},
                       Cut{kAfterHeader - 1, RVK_ERROR_INVALID_CRC, RVK_ERROR_INVALID_CRC},
                       Cut{kAfterHeader, RVK_ERROR_NO_PIXEL_DATA, RVK_OK}}) {
    const std::vector<uint8_t> part(file.begin(), file.begin() + c.size);
    uint32_t w, h;
    EXPECT_EQ(DecodeBytes(part).status, c.decode) << c.size;
    EXPECT_EQ(ReadInfo(part, w, h), c.info) << c.size;
  }
  EXPECT_EQ(Message(RVK_ERROR_NO_PIXEL_DATA), "Image Contains no Pixel Data");
  EXPECT_EQ(Message(RVK_ERROR_INVALID_CRC), "Invalid CRC");
}

// The header checks of rvk_read_info are the decoder's: same code for the same damage.
TEST(RvkApi, DamagedHeaderSameCodeFromInfoAndDecode) {
  struct Damage {
    const char* what;
    size_t offset;  // from the start of the file
    std::vector<uint8_t> bytes;
    bool fixCrc;
    int status;
  };
  const Damage cases[] = {
      {"signature", 1, {'X'}, false, RVK_ERROR_NOT_RVK_LS_FILE},
      {"last signature byte", 10, {0}, false, RVK_ERROR_NOT_RVK_LS_FILE},
      {"header CRC", kAfterHeader - 1, {0x5A}, false, RVK_ERROR_INVALID_CRC},
      {"header field, CRC kept", kHeaderFields + 3, {0x7F}, false, RVK_ERROR_INVALID_CRC},
      {"length above 2^31 - 1", kHeaderChunk, {0x80, 0, 0, 13}, false, RVK_ERROR_BLOCK_LENGTH_TOO_LARGE},
      {"length beyond the file", kHeaderChunk, {0x7F, 0, 0, 0}, false, RVK_ERROR_INVALID_CRC},
      {"first chunk not IHDR", kHeaderChunk + 4, {'I', 'D', 'A', 'T'}, true, RVK_ERROR_MISSING_IHDR_BLOCK},
      {"compression method", kHeaderFields + 10, {1}, true, RVK_ERROR_INVALID_COMPRESSION_METHOD},
      {"filter method", kHeaderFields + 11, {1}, true, RVK_ERROR_INVALID_FILTER_METHOD},
      {"interlace method", kHeaderFields + 12, {2}, true, RVK_ERROR_INVALID_INTERLACE_METHOD},
      {"bit depth 3", kHeaderFields + 8, {3}, true, RVK_ERROR_INVALID_BIT_DEPTH},
      {"RGB at 4 bits", kHeaderFields + 8, {4}, true, RVK_ERROR_INVALID_BIT_DEPTH_FOR_COLOR_TYPE},
      {"palette at 16 bits", kHeaderFields + 8, {16, 3}, true, RVK_ERROR_INVALID_BIT_DEPTH_FOR_COLOR_TYPE},
      {"colour type 5", kHeaderFields + 9, {5}, true, RVK_ERROR_INVALID_COLOR_TYPE},
      {"2^28 + 1 pixels", kHeaderFields, {0x10, 0, 0, 1, 0, 0, 0, 1}, true, RVK_ERROR_IMAGE_TOO_LARGE},
      {"2^32 pixels", kHeaderFields, {0, 1, 0, 0, 0, 1, 0, 0}, true, RVK_ERROR_IMAGE_TOO_LARGE},
      {"empty but 2^28 + 1 wide", kHeaderFields, {0x10, 0, 0, 1, 0, 0, 0, 0}, true, RVK_ERROR_IMAGE_TOO_LARGE},
      {"grey", kHeaderFields + 9, {0}, true, RVK_ERROR_UNSUPPORTED_IMAGE_TYPE},
      {"RGB at 16 bits", kHeaderFields + 8, {16}, true, RVK_ERROR_UNSUPPORTED_IMAGE_TYPE},
      {"interlaced", kHeaderFields + 12, {1}, true, RVK_ERROR_UNSUPPORTED_IMAGE_TYPE},
  };
  const auto file = SampleFile();
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = file;
    // The replacement bytes overwrite the file starting at `offset`.
    std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + c.offset);
    // Only cases marked fixCrc get a matching CRC, so their damage reaches the field checks.
    if (c.fixCrc) FixHeaderCrc(damaged);
    uint32_t w, h;
    // The second ReadInfo call only supplies the message printed on failure.
    EXPECT_EQ(ReadInfo(damaged, w, h), c.status) << Message(ReadInfo(damaged, w, h));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(DecodeBytes(damaged).status, c.status) << Message(DecodeBytes(damaged).status);
  }
}

// With every chunk's CRC made right again, damage reaches the data-stream
// decoder, whose failures must all have codes of their own.
TEST(RvkApi, DamagedDataFailsWithItsOwnCode) {
  const auto file = SampleFile(60, 50, "gradient");
  std::set<int> statuses;
  // Every third byte after the header is damaged, one at a time, each in a fresh copy.
  for (size_t i = kAfterHeader; i < file.size(); i += 3) {
    auto damaged = file;
    damaged[i] ^= 0x24;
    // With the CRCs rewritten, the damage passes the chunk check and reaches the data decoder,
    // unless it hit a length field.
    FixAllCrcs(damaged);
    const Decoded d = DecodeBytes(damaged);
    if (d.status == RVK_OK) continue;  // e.g. a chunk type turned ancillary
    statuses.insert(d.status);
    EXPECT_NE(d.status, RVK_ERROR_INTERNAL) << i << ": " << Message(d.status);
  }
  EXPECT_GT(statuses.size(), 3u);
}

// rvk_read_info looks at the header only: a header claiming the largest image
// allowed is fine for it, while decoding the same file fails on the data that
// cannot fill it, without handing out pixels.
TEST(RvkApi, LargeHeaderWithinInfoAndDecode) {
  auto file = SampleFile();
  // 8192 x 8192 is 2^26 pixels, within the limit the header checks allow.
  PutBigEndian32(&file[kHeaderFields], 8192);
  PutBigEndian32(&file[kHeaderFields + 4], 8192);
  FixHeaderCrc(file);
  uint32_t w, h;
  ASSERT_EQ(ReadInfo(file, w, h), RVK_OK);
  EXPECT_EQ(w, 8192u);
  EXPECT_EQ(h, 8192u);
  // The header alone is enough for rvk_read_info.
  const std::vector<uint8_t> headerOnly(file.begin(), file.begin() + kAfterHeader);
  EXPECT_EQ(ReadInfo(headerOnly, w, h), RVK_OK);
  EXPECT_EQ(w, 8192u);
  const Decoded d = DecodeBytes(file);
  // The sample's data cover only 40x30 pixels, so decoding cannot fill the claimed image and must
  // fail.
  EXPECT_NE(d.status, RVK_OK);
  EXPECT_NE(d.status, RVK_ERROR_INTERNAL) << Message(d.status);
}

// ---------------------------------------------------------------- silence and threads

// The library's console output would land in these descriptors.
class CapturedOutput {
 public:
  // Buffered C and C++ output is flushed first, so text written before the capture stays out of
  // the file.
  CapturedOutput() : path_(test::TempPath("api_console.txt")) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    // Descriptors 1 and 2 are saved with dup, then pointed at the file; after the dup2 calls, the
    // file's own descriptor is closed.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes everything written during the capture into the file before the original descriptors
  // are restored and the text is read back.
  std::string Finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    const auto bytes = test::ReadFileBytes(path_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  std::string path_;
  // The original standard output and error, saved for Finish.
  int savedOut_ = -1, savedErr_ = -1;
};

// Every option case is run through encode, decode and info. A decode of a damaged copy also runs,
// so its error path is tried, and its status is not checked.
TEST(RvkApi, PrintsNothing) {
  const auto rgb = MakeRgb(80, 60, "gradient", 240);
  CapturedOutput capture;
  std::vector<int> statuses;
  for (const OptionCase& c : kOptionCases) {
    const rvk_encode_options options = Options(c.level, c.noReplacement, c.statistics, c.noColorModel);
    const Encoded e = EncodeRgb(rgb, 80, 60, 240, &options);
    statuses.push_back(e.status);
    statuses.push_back(DecodeBytes(e.bytes).status);
    uint32_t w, h;
    statuses.push_back(ReadInfo(e.bytes, w, h));
    auto damaged = e.bytes;
    // Inverts the middle byte, which is likely inside pixel data.
    damaged[damaged.size() / 2] ^= 0xFF;
    DecodeBytes(damaged);
  }
  const std::string printed = capture.Finish();
  EXPECT_EQ(printed, "");
  // All statuses come from undamaged files and must be RVK_OK.
  for (int s : statuses) EXPECT_EQ(s, RVK_OK);
}

TEST(RvkApi, ConcurrentCallsAgree) {
  const auto rgb = MakeRgb(120, 80, "stripes", 360);
  // A single-threaded encode gives the expected bytes for all four threads.
  const auto expected = EncodeRgb(rgb, 120, 80, 360).bytes;
  // Each thread writes only its own slot, so the vectors need no lock.
  std::vector<std::vector<uint8_t>> encoded(4), decoded(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      uint8_t* out = nullptr;
      size_t size = 0;
      // On failure the thread leaves its slot empty, which the comparison after the join reports.
      if (rvk_encode_rgb(rgb.data(), 120, 80, 360, nullptr, &out, &size) != RVK_OK) return;
      encoded[i].assign(out, out + size);
      rvk_free(out);
      uint8_t* pixels = nullptr;
      uint32_t w = 0, h = 0;
      if (rvk_decode_rgb(encoded[i].data(), encoded[i].size(), &pixels, &w, &h) != RVK_OK) return;
      decoded[i].assign(pixels, pixels + size_t{w} * 3 * h);
      rvk_free(pixels);
    });
  // All threads are joined before any slot is read.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(encoded[i], expected) << i;
    // The stride of 360 is exactly 120 * 3, so the decoded packed pixels equal the input
    // unchanged.
    EXPECT_EQ(decoded[i], rgb) << i;
  }
}

}  // namespace
}  // namespace rvk
