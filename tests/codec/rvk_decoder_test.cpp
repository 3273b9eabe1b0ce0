/*
 * Exercises RvkDecoder end to end by building files in memory with the test builders, reading them
 * back and checking pixels, refusal messages and the verbose listing printed to standard output.
 * Every read goes through Read, which redirects std::cout into a string and turns an
 * EGraphicsException into its message text. Most tests decode the same bytes with one, two and
 * three threads. They require identical pixels, messages and listings across those counts once
 * WithoutTimes has masked the timing figures. A few tests pass one decoder to several reads to
 * check what state survives from one read to the next.
 */
#include "codec/rvk_decoder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "container/messages.h"
#include "entropy/messages.h"
#include "image/checked_size.h"
#include "image/exceptions.h"
#include "model/color_model.h"
#include "container/rvk_test_streams.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::Bytes;
using test::FileBuilder;
using test::FlatStream;
using test::Header;
using test::StreamBuilder;
using test::Token;

// Outcome of one read: the exception text and everything printed meanwhile. Tests compare the
// message with the msg constants, and a successful read leaves it empty.
struct ReadResult {
  std::string message;  // empty when ReadImage returned normally
  std::string out;      // standard output during the read
};

// Verbosity and thread count are set on every call, so a reused decoder always takes this call's
// values. Passing reuse lets a test see what one decoder carries from one file to the next. Only
// EGraphicsException is caught and turned into a message.
ReadResult Read(const Bytes& file, BitmapImage& image, bool verbose = false, RvkDecoder* reuse = nullptr,
                unsigned threads = 1) {
  RvkDecoder own;
  // Without a reused decoder the local one is used, so each such call starts from a freshly
  // constructed decoder.
  RvkDecoder& decoder = reuse ? *reuse : own;
  decoder.SetVerboseOutput(verbose);
  decoder.SetThreads(threads);
  std::istringstream input(std::string(file.begin(), file.end()));
  std::ostringstream captured;
  // Swaps the stream buffer so anything the decoder prints lands in captured. The previous buffer
  // is kept so it can be put back before the text is read.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  ReadResult result;
  try {
    decoder.ReadImage(input, image);
  } catch (const EGraphicsException& e) {
    result.message = e.what();
  }
  // Restored before taking the text, so output after this call goes to the console again.
  std::cout.rdbuf(old);
  result.out = captured.str();
  return result;
}

// One thread decodes and predicts in one pass; more split the two into a
// pipeline of token batches. Both must give the same pixels, messages and lines.
constexpr unsigned kThreadCounts[] = {1, 2, 3};

// Timing figures differ from run to run and between thread counts, so each one, negative ones
// included, is replaced. For example "12 milliseconds" becomes "T milliseconds", and listings can
// then be compared as plain strings.
std::string WithoutTimes(const std::string& out) {
  return std::regex_replace(out, std::regex("-?[0-9]+ milliseconds"), "T milliseconds");
}

// A minimal accepted file: signature, 13-byte header chunk, image stream and empty end chunk. The
// corruption cases below compute their byte offsets from this layout: 11 signature bytes, then 4
// length bytes and 4 type bytes per chunk.
Bytes FlatFile(uint32_t width, uint32_t height) {
  FileBuilder f;
  f.Add("IHDR", Header(width, height)).AddStream(FlatStream(width, height)).Add("IEND", {});
  return f.bytes();
}

// ---------------------------------------------------------------------------
// Exact pixels back from every construct of the format.

struct RoundTripCase {
  uint32_t width, height;
  // Pattern name handed to MakeImage24. The fields after it go unchanged to BuildFile.
  const char* pattern;
  bool paeth;
  bool copies, runs;
  size_t perBlock, chunkSize;
};

class DecoderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The image seed is width * 31 + height, so 30x30 gets 960 and different sizes get different
// noise. Each thread count must restore the exact pixels and print the same listing.
TEST_P(DecoderRoundTrip, RestoresThePixels) {
  const RoundTripCase& c = GetParam();
  BitmapImage original;
  test::MakeImage24(original, c.width, c.height, c.pattern, c.width * 31 + c.height);
  Bytes file = test::BuildFile(original, c.paeth, test::CyclingModes, c.copies, c.runs, c.perBlock, c.chunkSize);
  std::string listing;
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    BitmapImage decoded;
    ReadResult r = Read(file, decoded, /*verbose=*/true, nullptr, threads);
    ASSERT_EQ(r.message, "");
    EXPECT_TRUE(test::SamePixels(original, decoded));
    // Block headers and chunks are listed where they fall among the timing lines.
    if (threads == 1) listing = WithoutTimes(r.out);
    // kThreadCounts starts with 1, so the reference listing is set before any comparison. On the
    // first pass this compares the listing with itself, and later passes must match it.
    EXPECT_EQ(WithoutTimes(r.out), listing);
  }
}

// Builds the test name from every field. {31, 31, "noise", false, true, true, 100, 7} gives
// "31x31_noise_raw_copies_runs_b100_c7".
std::string CaseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  const RoundTripCase& c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" + c.pattern + (c.paeth ? "_paeth" : "_raw") +
         (c.copies ? "_copies" : "") + (c.runs ? "_runs" : "") + "_b" + std::to_string(c.perBlock) + "_c" +
         std::to_string(c.chunkSize);
}

// Sizes run from 1x1 through odd and very unequal shapes such as 250x9 and 9x250. Most cases use
// 60000 and 65536 for the last two fields, and a few use small values such as 100 and 7.
INSTANTIATE_TEST_SUITE_P(
    Images, DecoderRoundTrip,
    ::testing::Values(RoundTripCase{1, 1, "noise", false, false, false, 60000, 65536},
                      RoundTripCase{2, 2, "gradient", true, true, true, 60000, 65536},
                      RoundTripCase{30, 30, "gradient", true, true, true, 60000, 65536},
                      RoundTripCase{31, 31, "grey", true, true, true, 60000, 65536},
                      RoundTripCase{31, 31, "noise", false, true, true, 100, 7},
                      RoundTripCase{61, 61, "stripes", true, true, true, 60000, 65536},
                      RoundTripCase{61, 47, "gradient", false, false, false, 500, 1000},
                      RoundTripCase{130, 67, "flat", true, true, true, 60000, 65536},
                      RoundTripCase{250, 9, "noise", true, true, true, 60000, 65536},
                      RoundTripCase{9, 250, "stripes", true, true, true, 333, 4096},
                      RoundTripCase{257, 243, "gradient", true, true, true, 60000, 65536},
                      RoundTripCase{257, 243, "grey", true, false, true, 20000, 65536}),
    CaseName);

// Every centre mode, cross modes 1 and 2 and the raw field 3 in every lattice,
// on an image deep enough for the four-layer timing line.
TEST(DecoderReconstruction, DeepLatticeWithEveryModePrintsBothTimingLines) {
  BitmapImage original;
  test::MakeImage24(original, 260, 250, "grey");
  BitmapImage decoded;
  // Verbose is off, so the captured output holds only the timing lines.
  ReadResult r = Read(test::BuildFile(original, true, test::CyclingModes), decoded);
  ASSERT_EQ(r.message, "");
  EXPECT_TRUE(test::SamePixels(original, decoded));
  // ^ and $ anchor the whole output, so nothing but the leading empty line, the two decode-predict
  // lines and the final DCM line may be printed, in that order.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^\ndecode predict 4 shar -?[0-9]+ milliseconds \ndecode predict -?[0-9]+ "
                                                  "milliseconds \n-?[0-9]+ milliseconds DCM\n$")))
      << r.out;
}

TEST(DecoderReconstruction, ShallowLatticePrintsOnlyTheFinalTimingLine) {
  BitmapImage original;
  test::MakeImage24(original, 100, 70, "gradient");  // two levels
  BitmapImage decoded;
  ReadResult r = Read(test::BuildFile(original, false, test::CyclingModes), decoded);
  ASSERT_EQ(r.message, "");
  EXPECT_TRUE(test::SamePixels(original, decoded));
  // The smaller image gets no "4 shar" line: only one decode-predict line before the DCM line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^\ndecode predict -?[0-9]+ milliseconds \n-?[0-9]+ milliseconds DCM\n$")))
      << r.out;
}

// Neighbour runs in the coarse grid arrive as 0 and take the Paeth prediction.
TEST(DecoderReconstruction, RunInCoarseGridIsAResidualOfZero) {
  // 2x2, raw coarse grid except that row 0's filter byte asks for Paeth.
  Bytes filters = {4, 0};
  // The first two tokens are the filter bytes, and 4 on row 0 asks for Paeth.
  std::vector<Token> tokens = {Token::Literal(4), Token::Literal(0)};
  // Pixel (0,0): residuals 10 20 30; pixel (1,0): a run of 3 zero residuals (Paeth: left).
  for (uint8_t b : {10, 20, 30}) tokens.push_back(Token::Literal(b));
  // A match standing for the three zero residuals of the second pixel.
  tokens.push_back(Token::Match(3, 2));
  for (int i = 0; i < 6; ++i) tokens.push_back(Token::Literal(0));
  // The two filter bytes followed by 10 20 30 for all four pixels. The stream's checksum is
  // computed over this, not over the token bytes, so the check passes only if the decoder
  // reconstructs exactly these values.
  Bytes finals = {4, 0, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30};
  StreamBuilder s;
  s.Block(tokens, true);
  s.Checksum(StreamBuilder::Adler(finals));
  FileBuilder f;
  f.Add("IHDR", Header(2, 2)).AddStream(s.bytes()).Add("IEND", {});
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    BitmapImage image;
    ASSERT_EQ(Read(f.bytes(), image, false, nullptr, threads).message, "");
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x) {
        // Pixels are stored blue, green, red, so the stream's first sample, red, is at offset 2
        // and the third, 30, is at offset 0.
        EXPECT_EQ(image.Row(y)[3 * x + 2], 10);  // red first in the stream
        EXPECT_EQ(image.Row(y)[3 * x + 0], 30);
      }
  }
}

// ---------------------------------------------------------------------------
// The colour model chunk.

TEST(DecoderColorModel, UndoesTheChosenSubtractionsInOrder) {
  // Each byte selects two target and source pairs through UnpackColorModel, and 0x00 through 0x91
  // vary which channels are paired.
  for (uint8_t byte : {0x00, 0x10, 0x16, 0x24, 0x91, 0x55}) {
    BitmapImage original, transformed;
    // The same seed makes original and transformed identical before the subtractions.
    test::MakeImage24(original, 33, 35, "noise", byte);
    test::MakeImage24(transformed, 33, 35, "noise", byte);
    ColorModelParams p = UnpackColorModel(byte);
    // The encoder's transform (target -= source, first pair then second).
    for (uint32_t y = 0; y < 35; ++y)
      for (uint32_t x = 0; x < 33; ++x) {
        uint8_t* px = transformed.Row(y) + 3 * x;
        // The uint8_t cast makes the subtraction wrap modulo 256. For example 5 - 9 is stored as
        // 252, and the decoder must add 9 back to get 5.
        if (p.target1 != p.source1) px[p.target1] = static_cast<uint8_t>(px[p.target1] - px[p.source1]);
      }
    // The second pair is applied in a separate pass after the whole first pass, so a second pair
    // that reads the first pair's target sees already changed values.
    for (uint32_t y = 0; y < 35; ++y)
      for (uint32_t x = 0; x < 33; ++x) {
        uint8_t* px = transformed.Row(y) + 3 * x;
        if (p.target2 != p.source2) px[p.target2] = static_cast<uint8_t>(px[p.target2] - px[p.source2]);
      }
    test::LatticeLayout layout = test::LayOut(transformed, true, test::CyclingModes);
    Bytes stream = test::BuildStream(test::Tokenize(layout, true, true), layout.samples);
    FileBuilder f;
    // The colour model chunk holds the single byte and sits between the header and the image data.
    f.Add("IHDR", Header(33, 35)).Add("cmOd", {byte}).AddStream(stream).Add("IEND", {});
    BitmapImage decoded;
    ASSERT_EQ(Read(f.bytes(), decoded).message, "") << int{byte};
    // 0x55 names equal pairs: no transform; 0x24 and friends are undone second pair first.
    EXPECT_TRUE(test::SamePixels(original, decoded)) << int{byte};
  }
}

// One decoder reads three files in turn, checking that a colour model from an earlier file never
// leaks into a later read.
TEST(DecoderColorModel, TheLastChunkWinsAndAReusedDecoderStartsClean) {
  BitmapImage original;
  test::MakeImage24(original, 4, 3, "noise");
  BitmapImage transformed;
  test::MakeImage24(transformed, 4, 3, "noise");
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) transformed.Row(y)[3 * x] -= transformed.Row(y)[3 * x + 1];  // blue -= green
  test::LatticeLayout layout = test::LayOut(transformed, false, test::CyclingModes);
  Bytes stream = test::BuildStream(test::Tokenize(layout, false, false), layout.samples);

  RvkDecoder decoder;
  // A failed read after its "cmOd" chunk must not leave the transform behind.
  FileBuilder broken;
  // After the colour model chunk comes a length of 1 and only two type bytes, so the file ends
  // inside that chunk and the read fails on the CRC.
  broken.Add("IHDR", Header(4, 3)).Add("cmOd", {0x92}).Raw({0, 0, 0, 1, 'I', 'D'});
  BitmapImage scratch;
  EXPECT_EQ(Read(broken.bytes(), scratch, false, &decoder).message, msg::kInvalidCrc);

  FileBuilder plain;
  plain.Add("IHDR", Header(4, 3)).AddStream(stream).Add("IEND", {});
  BitmapImage untouched;
  ASSERT_EQ(Read(plain.bytes(), untouched, false, &decoder).message, "");
  // The plain file has no colour model chunk, so the pixels must come back still transformed: the
  // 0x92 from the failed read was dropped.
  EXPECT_TRUE(test::SamePixels(transformed, untouched));

  FileBuilder f;
  // Two colour model chunks, one before the stream and one after it. Getting the original back
  // means the later 0x10 is the one applied, even though it follows the image data.
  f.Add("IHDR", Header(4, 3)).Add("cmOd", {0x92}).AddStream(stream).Add("cmOd", {0x10}).Add("IEND", {});
  BitmapImage decoded;
  ASSERT_EQ(Read(f.bytes(), decoded, false, &decoder).message, "");
  EXPECT_TRUE(test::SamePixels(original, decoded));
}

// ---------------------------------------------------------------------------
// Files the reader refuses, each with its message.

struct FileCase {
  const char* name;
  std::function<Bytes()> build;
  // Expected text from Read: an msg constant, or empty when the file must be accepted.
  const char* message;  // "" = accepted
};

// The first 11 bytes of the signature table, the prefix of every file built here.
Bytes Signature() { return Bytes(test::kRvkSignature, test::kRvkSignature + 11); }

Bytes Replace(Bytes file, size_t at, const Bytes& with) {
  // at() bounds-checks, so an offset past the end throws std::out_of_range instead of writing.
  for (size_t i = 0; i < with.size(); ++i) file.at(at + i) = with[i];
  return file;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Palette file up to (not including) its image data.
FileBuilder PaletteStart(uint8_t depth, uint32_t entries) {
  // A 4x4 header with colour type 3 and the given depth, then a palette of entries * 3 bytes, all
  // 7. Callers add the rest of the file to the returned builder.
  FileBuilder f;
  f.Add("IHDR", Header(4, 4, depth, 3)).Add("PLTE", Bytes(3 * entries, 7));
  return f;
}

std::vector<FileCase> FileCases() {
  const Bytes stream = FlatStream(3, 2);
  const Bytes header = Header(3, 2);
  // Starts every file with the 3x2 header. It adds no end chunk, so each case decides whether its
  // file has one.
  auto file = [stream, header](std::function<void(FileBuilder&)> middle) {
    FileBuilder f;
    f.Add("IHDR", header);
    middle(f);
    return f.bytes();
  };
  std::vector<FileCase> c;
  // Signature and framing.
  c.push_back({"short_signature", [] { return Bytes(test::kRvkSignature, test::kRvkSignature + 10); }, msg::kNotRvkLsFile});
  c.push_back({"png_signature", [] { return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0}; },
               msg::kNotRvkLsFile});
  c.push_back({"signature_only", [] { return Signature(); }, msg::kMissingIhdrBlock});
  c.push_back({"first_chunk_not_header", [] { FileBuilder f; f.Add("tEXt", {'a', 0}).Add("IHDR", Header(1, 1)); return f.bytes(); },
               msg::kMissingIhdrBlock});
  // A length of 0x80000000 is refused before any data is read.
  c.push_back({"length_above_limit", [] { return Cat(Signature(), {0x80, 0, 0, 0, 'I', 'H', 'D', 'R'}); },
               msg::kBlockLengthTooLarge});
  // 0x7FFFFFFF is still taken as a length. The file then ends two bytes in, and the failure is
  // reported as a CRC error.
  c.push_back({"length_at_limit_in_tiny_file", [] { return Cat(Signature(), {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'H', 'D', 'R', 1, 2}); },
               msg::kInvalidCrc});
  // Offset 11 + 4 is the first type byte of the header chunk. Flipping one bit changes the type,
  // and the CRC, which covers the type, no longer matches.
  c.push_back({"flipped_bit_in_type", [] { return Replace(FlatFile(3, 2), 11 + 4, {'I' ^ 0x01}); }, msg::kInvalidCrc});
  c.push_back({"flipped_bit_in_data", [] { return Replace(FlatFile(3, 2), 11 + 8, {0x80}); }, msg::kInvalidCrc});
  // 11 + 8 + 13 is the first CRC byte, right after the 13 header bytes.
  c.push_back({"flipped_bit_in_crc", [] { Bytes f = FlatFile(3, 2); f[11 + 8 + 13] ^= 0x10; return f; }, msg::kInvalidCrc});
  // The end chunk is 12 bytes, so cutting 10 leaves only half its length field. The image data is
  // already complete, and the file is accepted.
  c.push_back({"cut_inside_length_after_data", [] { Bytes f = FlatFile(3, 2); f.resize(f.size() - 10); return f; }, ""});
  // 11 + 25 + 8 skips the signature, the whole 25-byte header chunk and the data chunk's length
  // and type, so the file ends halfway through the stream bytes.
  c.push_back({"cut_inside_stream_chunk", [stream] { Bytes f = FlatFile(3, 2); f.resize(11 + 25 + 8 + stream.size() / 2); return f; },
               msg::kInvalidCrc});
  c.push_back({"stream_ends_at_chunk_boundary",
               [stream, file] {
                 // Only the first 20 stream bytes, in one complete chunk, after which the file
                 // ends.
                 return file([&](FileBuilder& f) { f.Add("IDAT", Bytes(stream.begin(), stream.begin() + 20)); });
               },
               msg::kPrematureEndOfFile});
  c.push_back({"text_between_data_chunks",
               [stream, file] {
                 return file([&](FileBuilder& f) {
                   // A non-data chunk between two data chunks ends the run before the stream is
                   // finished.
                   f.Add("IDAT", Bytes(stream.begin(), stream.begin() + 20)).Add("tEXt", {'k', 0});
                   f.Add("IDAT", Bytes(stream.begin() + 20, stream.end()));
                 });
               },
               msg::kIdatBlockExpected});
  c.push_back({"empty_data_chunks_inside_the_run",
               [stream, file] {
                 return file([&](FileBuilder& f) {
                   // Empty data chunks are skipped, even when the two-byte stream header is split
                   // across chunks.
                   f.Add("IDAT", {}).Add("IDAT", {stream[0]}).Add("IDAT", {}).Add("IDAT", Bytes(stream.begin() + 1, stream.end()));
                   f.Add("IEND", {});
                 });
               },
               ""});
  // A missing end chunk is accepted once the stream is complete.
  c.push_back({"no_end_chunk", [stream, file] { return file([&](FileBuilder& f) { f.AddStream(stream); }); }, ""});
  c.push_back({"bytes_after_end_chunk", [] { return Cat(FlatFile(3, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9}); }, ""});
  // The header alone, with no data chunk, gives no pixels.
  c.push_back({"header_and_end_only", [header] { FileBuilder f; f.Add("IHDR", header).Add("IEND", {}); return f.bytes(); },
               msg::kNoPixelData});
  c.push_back({"second_data_run", [stream, file] {
                 // A data chunk after another chunk that follows a finished stream is a second
                 // data run, even when empty.
                 return file([&](FileBuilder& f) { f.AddStream(stream).Add("tIME", Bytes(7, 1)).Add("IDAT", {}); });
               },
               msg::kMultipleDataSegments});
  // A lowercase first letter marks the chunk as ancillary, as in PNG naming, so it is skipped.
  c.push_back({"unknown_ancillary_chunk", [stream, file] {
                 return file([&](FileBuilder& f) { f.Add("abCd", {1, 2}).AddStream(stream).Add("IEND", {}); });
               },
               ""});
  // An uppercase first letter makes it critical, and the unknown chunk is refused.
  c.push_back({"unknown_critical_chunk", [stream, file] {
                 return file([&](FileBuilder& f) { f.Add("AbCd", {1, 2}).AddStream(stream).Add("IEND", {}); });
               },
               msg::kUnknownCriticalChunk});
  // Header chunk.
  auto headerFile = [](const Bytes& ihdr) {
    FileBuilder f;
    f.Add("IHDR", ihdr).Add("IEND", {});
    return f.bytes();
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // The header chunk must be exactly 13 bytes: 12 and 14 both fail.
  c.push_back({"header_12_bytes", [=] { return headerFile(cut(Header(3, 2), 12)); }, msg::kInvalidHeaderLength});
  c.push_back({"header_14_bytes", [=] { return headerFile(Cat(Header(3, 2), {0})); }, msg::kInvalidHeaderLength});
  c.push_back({"duplicate_header_before_length", [=] {
                 FileBuilder f;
                 // The second header chunk is refused for being a duplicate, although its single
                 // byte would also fail the length check.
                 f.Add("IHDR", header).Add("IHDR", {1});
                 return f.bytes();
               },
               msg::kDuplicateIhdrBlock});
  // Depth 3 is also invalid here, yet the compression method is what gets reported.
  c.push_back({"compression_method_1", [=] { return headerFile(Header(3, 2, 3, 2, 1)); }, msg::kInvalidCompressionMethod});
  c.push_back({"filter_method_1", [=] { return headerFile(Header(3, 2, 8, 2, 0, 1)); }, msg::kInvalidFilterMethod});
  c.push_back({"interlace_method_2", [=] { return headerFile(Header(3, 2, 8, 2, 0, 0, 2)); }, msg::kInvalidInterlaceMethod});
  c.push_back({"depth_3", [=] { return headerFile(Header(3, 2, 3, 3)); }, msg::kInvalidBitDepth});
  c.push_back({"rgb_depth_4", [=] { return headerFile(Header(3, 2, 4, 2)); }, msg::kInvalidBitDepthForColorType});
  c.push_back({"palette_depth_16", [=] { return headerFile(Header(3, 2, 16, 3)); }, msg::kInvalidBitDepthForColorType});
  c.push_back({"color_type_5", [=] { return headerFile(Header(3, 2, 8, 5)); }, msg::kInvalidColorType});
  c.push_back({"color_type_0x80", [=] { return headerFile(Header(3, 2, 8, 0x80)); }, msg::kInvalidColorType});
  // 32768 x 8193 is 268,468,224 pixels, one 32768-pixel row beyond 2^28.
  c.push_back({"more_pixels_than_the_limit", [=] { return headerFile(Header(1u << 15, (1u << 13) + 1)); }, msg::kImageTooLarge});
  // A zero height does not save an enormous width: the size is refused even though width times
  // height is 0.
  c.push_back({"huge_width_no_rows", [=] { return headerFile(Header(0xFFFFFFFF, 0)); }, msg::kImageTooLarge});
  // Zero-width and zero-height images decode from their flat streams without error.
  c.push_back({"zero_width", [] {
                 FileBuilder f;
                 f.Add("IHDR", Header(0, 3)).AddStream(FlatStream(0, 3)).Add("IEND", {});
                 return f.bytes();
               },
               ""});
  c.push_back({"zero_height", [] {
                 FileBuilder f;
                 f.Add("IHDR", Header(5, 0)).AddStream(FlatStream(5, 0)).Add("IEND", {});
                 return f.bytes();
               },
               ""});
  // These header combinations pass validation, but the decoder stops at their image data.
  c.push_back({"grey_pixels_are_not_decoded", [stream] {
                 FileBuilder f;
                 f.Add("IHDR", Header(3, 2, 8, 0)).AddStream(stream);
                 return f.bytes();
               },
               msg::kUnsupportedImageType});
  c.push_back({"interlaced_rgb_is_not_decoded", [stream] {
                 FileBuilder f;
                 f.Add("IHDR", Header(3, 2, 8, 2, 0, 0, 1)).AddStream(stream);
                 return f.bytes();
               },
               msg::kUnsupportedImageType});
  c.push_back({"rgb_16_bits_is_not_decoded", [stream] {
                 FileBuilder f;
                 f.Add("IHDR", Header(3, 2, 16, 2)).AddStream(stream);
                 return f.bytes();
               },
               msg::kUnsupportedImageType});
  // Palette chunk.
  c.push_back({"duplicate_palette", [] { return PaletteStart(4, 2).Add("PLTE", Bytes(6, 1)).bytes(); }, msg::kDuplicatePlteBlock});
  // A palette chunk in a colour type 0 image is refused.
  c.push_back({"palette_in_grey_image", [] {
                 FileBuilder f;
                 f.Add("IHDR", Header(4, 4, 8, 0)).Add("PLTE", Bytes(6, 1));
                 return f.bytes();
               },
               msg::kGrayscaleWithPlte});
  // 771 bytes is 257 entries, one more than 256.
  c.push_back({"palette_771_bytes", [] {
                 FileBuilder f;
                 f.Add("IHDR", Header(4, 4, 8, 3)).Add("PLTE", Bytes(771, 1));
                 return f.bytes();
               },
               msg::kPlteLengthTooLarge});
  // 769 is not a multiple of 3.
  c.push_back({"palette_not_divisible", [] {
                 FileBuilder f;
                 f.Add("IHDR", Header(4, 4, 8, 3)).Add("PLTE", Bytes(769, 1));
                 return f.bytes();
               },
               msg::kPlteLengthNotDivisible});
  // A depth of 4 allows 16 entries, and the 17th overflows.
  c.push_back({"palette_17_entries_for_4_bits", [] { return PaletteStart(4, 17).bytes(); }, msg::kSubscriptOutOfRange});
  // In an RGB image a 100-entry palette is ignored.
  c.push_back({"palette_in_rgb_image", [stream, file] {
                 return file([&](FileBuilder& f) { f.Add("PLTE", Bytes(300, 9)).AddStream(stream).Add("IEND", {}); });
               },
               ""});
  c.push_back({"palette_after_data", [stream] {
                 FileBuilder f;
                 f.Add("IHDR", Header(4, 4, 8, 3)).AddStream(stream).Add("PLTE", Bytes(6, 1));
                 return f.bytes();
               },
               msg::kPlteBeforeIdat});
  // A valid 256-entry, 8-bit palette file is read up to its image data and then refused as an
  // unsupported image type.
  c.push_back({"palette_image_stops_at_its_data", [stream] { return PaletteStart(8, 256).AddStream(stream).bytes(); },
               msg::kUnsupportedImageType});
  // Stream header.
  auto streamHeader = [file](Bytes two) {
    // A data chunk holding only the two zlib header bytes, with no end chunk.
    return file([&](FileBuilder& f) { f.Add("IDAT", two); });
  };
  // 0x789D is 30877, which leaves remainder 1 when divided by 31, so the zlib check value fails.
  c.push_back({"stream_header_check_value", [=] { return streamHeader({0x78, 0x9D}); }, msg::kInvalidIdatFlags});
  // The low four bits of 0x79 give method 9 instead of deflate's 8.
  c.push_back({"stream_header_method_9", [=] { return streamHeader({0x79, 0x99}); }, msg::kNotDeflateMethod});
  // 0x8898 is a multiple of 31, but the high four bits of 0x88 give 8, meaning a 2^16 = 65536
  // window, which is larger than deflate's 32768.
  c.push_back({"stream_header_window_65536", [=] { return streamHeader({0x88, 0x98}); }, msg::kInvalidCompressionWindow});
  // 0x78BB passes the check (31 x 997) and has the preset dictionary bit 0x20 set in its flag
  // byte.
  c.push_back({"stream_header_preset_dictionary", [=] { return streamHeader({0x78, 0xBB}); }, msg::kPresetDictionary});
  c.push_back({"stream_header_across_chunks", [stream, file] {
                 // The stream is added with a second argument of 1. The case name says the stream
                 // header falls across chunks, and the file is accepted.
                 return file([&](FileBuilder& f) { f.AddStream(stream, 1).Add("IEND", {}); });
               },
               ""});
  // Colour model chunk.
  c.push_back({"color_model_without_data", [stream, file] {
                 // A colour model chunk must carry its parameter byte.
                 return file([&](FileBuilder& f) { f.Add("cmOd", {}).AddStream(stream); });
               },
               msg::kColorModelChunkEmpty});
  c.push_back({"color_model_channel_3", [stream, file] {
                 // Channels are 0 to 2 (three bytes per pixel), so a parameter naming channel 3 is
                 // refused.
                 return file([&](FileBuilder& f) { f.Add("cmOd", {0x34}).AddStream(stream); });
               },
               msg::kInvalidColorModelParameter});
  // The colour model applies only to 24-bit images, so a palette image refuses it.
  c.push_back({"color_model_on_palette_image", [] { return PaletteStart(8, 4).Add("cmOd", {0x10}).Add("IEND", {}).bytes(); },
               msg::kColorModelNeeds24Bits});
  return c;
}

class DecoderFiles : public ::testing::TestWithParam<FileCase> {};

// Even for refused files, each thread count must give the same message and the same masked
// listing.
TEST_P(DecoderFiles, GiveTheirMessage) {
  const Bytes file = GetParam().build();
  std::string listing;
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    BitmapImage image;
    ReadResult r = Read(file, image, /*verbose=*/true, nullptr, threads);
    EXPECT_EQ(r.message, GetParam().message);
    if (threads == 1) listing = WithoutTimes(r.out);
    EXPECT_EQ(WithoutTimes(r.out), listing);
  }
}

// Each case name becomes the test name, so every name in FileCases must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Cases, DecoderFiles, ::testing::ValuesIn(FileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Image shaping and state left behind.

TEST(DecoderHeader, ShapesGreyAndPaletteImages) {
  struct Case {
    uint8_t depth, colorType, interlace;
    uint32_t bitCount, colorCount;
    // Each grey entry's red and blue must equal the level. For depth 2 the levels are i * 255 / 3,
    // that is 0, 85, 170 and 255, and for depth 4 they step by 17.
    std::vector<uint8_t> levels;  // expected grey map (empty: not a grey image)
  };
  // Depth 2 grey and 2-bit interlaced palette images still get 8 bits per pixel, 16-bit grey
  // becomes 8-bit with 256 entries, and 16-bit colour type 6 becomes 24-bit with no colour map.
  const Case cases[] = {
      {1, 0, 0, 1, 2, {0, 255}},
      {2, 0, 0, 8, 4, {0, 85, 170, 255}},
      {4, 0, 0, 4, 16, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
      {16, 0, 0, 8, 256, {}},
      {8, 4, 0, 8, 256, {}},
      {4, 3, 0, 4, 16, {}},
      {2, 3, 1, 8, 4, {}},
      {16, 6, 0, 24, 0, {}},
  };
  for (const Case& c : cases) {
    FileBuilder f;
    f.Add("IHDR", Header(9, 5, c.depth, c.colorType, 0, 0, c.interlace)).Add("IEND", {});
    BitmapImage image;
    // No file has a data chunk, so every read fails with kNoPixelData. The image must already have
    // been shaped from the header by then.
    EXPECT_EQ(Read(f.bytes(), image).message, msg::kNoPixelData);
    EXPECT_EQ(image.BitCount(), c.bitCount) << int{c.depth} << " " << int{c.colorType};
    EXPECT_EQ(image.ColorCount(), c.colorCount);
    EXPECT_EQ(image.Width(), 9u);
    EXPECT_EQ(image.Height(), 5u);
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_EQ(image.ColorMap(static_cast<uint32_t>(i)).red, c.levels[i]);
      EXPECT_EQ(image.ColorMap(static_cast<uint32_t>(i)).blue, c.levels[i]);
    }
    if (c.depth == 16 && c.colorType == 0) {
      // The 16-bit grey map is the identity: entry 200 holds 200.
      EXPECT_EQ(image.ColorMap(200).green, 200);
    }
  }
}

TEST(DecoderHeader, PaletteEntriesSetBeforeTheOverflow) {
  Bytes entries;
  // Entry i holds i, i + 1 and i + 2, so entry 15 is 15, 16 and 17.
  for (uint8_t i = 0; i < 17; ++i) entries.insert(entries.end(), {i, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2)});
  FileBuilder g;
  g.Add("IHDR", Header(4, 4, 4, 3)).Add("PLTE", entries);
  BitmapImage image;
  EXPECT_EQ(Read(g.bytes(), image).message, msg::kSubscriptOutOfRange);
  // The first 16 entries are stored before the 17th fails. Checking red = 15 and blue = 17 also
  // shows that the palette's first byte goes to red and its third to blue.
  EXPECT_EQ(image.ColorMap(15).red, 15);
  EXPECT_EQ(image.ColorMap(15).blue, 17);
}

TEST(DecoderHeader, DamagedPixelDataLeavesTheImageShapedAndPartlyFilled) {
  BitmapImage original;
  test::MakeImage24(original, 40, 40, "noise");
  // Every mode is 3, the raw field, so each pixel depends only on its own residuals.
  test::LatticeLayout layout = test::LayOut(original, false, [](uint32_t, uint32_t, uint32_t) { return 3u; });
  std::vector<Token> tokens = test::Tokenize(layout, false, false);
  StreamBuilder s;
  // Only the first 1000 tokens, in a block not marked final, so the stream continues past them.
  s.Block(std::vector<Token>(tokens.begin(), tokens.begin() + 1000), false);
  // Next comes a final block whose type is 3, which deflate reserves, so the read fails there.
  s.BareHeader(true, 3);
  FileBuilder f;
  f.Add("IHDR", Header(40, 40)).AddStream(s.bytes());
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    BitmapImage image;
    EXPECT_EQ(Read(f.bytes(), image, false, nullptr, threads).message, msg::kInvalidCompressionType);
    ASSERT_EQ(image.Width(), 40u);
    // The coarse grid of a 40x40 image (step 2) comes first: its first row is complete.
    for (uint32_t x = 0; x < 40; x += 2) EXPECT_EQ(original.Row(0)[3 * x + 1], image.Row(0)[3 * x + 1]) << x;
    // The last pixel was never reached and keeps its initial zero.
    EXPECT_EQ(image.Row(39)[3 * 39], 0);
  }
}

TEST(DecoderProgress, ReportsZeroForPassOneOfOne) {
  struct Seen {
    std::vector<uint32_t> percents;
    uint32_t pass = 0, count = 0;
  } seen;
  RvkDecoder decoder;
  // The callback records each call through the data pointer. Setting cancel has no effect here:
  // the read still succeeds.
  decoder.SetProgressFunction(
      [](BitmapImageCoder&, void* data, uint32_t pass, uint32_t count, uint32_t percent, bool& cancel) {
        auto* s = static_cast<Seen*>(data);
        s->percents.push_back(percent);
        s->pass = pass;
        s->count = count;
        cancel = true;  // ignored
      },
      &seen);
  BitmapImage image;
  EXPECT_EQ(Read(FlatFile(5, 5), image, false, &decoder).message, "");
  // A single report, percent 0 for pass 1 of 1.
  EXPECT_EQ(seen.percents, std::vector<uint32_t>{0});
  EXPECT_EQ(seen.pass, 1u);
  EXPECT_EQ(seen.count, 1u);
}

// Chunk listing: braces, nested data chunks, CRCs in hexadecimal, and the
// listing of a damaged chunk before its failure.
TEST(DecoderListing, ChunkFramesNestAndShowBothCrcs) {
  Bytes stream = FlatStream(1, 1, 5);
  FileBuilder f;
  // The first data chunk holds only three stream bytes, so the stream runs on into the second
  // chunk.
  f.Add("IHDR", Header(1, 1)).Add("IDAT", Bytes(stream.begin(), stream.begin() + 3));
  f.Add("IDAT", Bytes(stream.begin() + 3, stream.end())).Add("IEND", {});
  BitmapImage image;
  ReadResult r = Read(f.bytes(), image, true);
  ASSERT_EQ(r.message, "");
  std::string out = std::regex_replace(r.out, std::regex("-?[0-9]+ milliseconds"), "T milliseconds");
  // Only the frame lines: drop the block listings between them.
  std::istringstream lines(out);
  std::string line, frames;
  // Keeps only the braces and the type, length, dimension and window lines, dropping block
  // listings and CRC lines.
  for (; std::getline(lines, line);)
    if (line == "{" || line == "}" || line.rfind(" Block Type: ", 0) == 0 || line.rfind(" Length: ", 0) == 0 ||
        line.rfind(" Image Dimensions", 0) == 0 || line.rfind(" WindowSize", 0) == 0)
      frames += line + "\n";
  // The second data chunk's braces open and close inside the first's, and the first closes only
  // after the stream ends. The header and end chunks are not nested.
  EXPECT_EQ(frames,
            "{\n Block Type: IHDR\n Length: 13\n Image Dimensions: 1 x 1\n}\n"
            "{\n Block Type: IDAT\n Length: 3\n WindowSize: 32768\n"
            "{\n Block Type: IDAT\n Length: " + std::to_string(stream.size() - 3) + "\n}\n}\n"
            "{\n Block Type: IEND\n Length: 0\n}\n");
  EXPECT_NE(r.out.find(" Block CRC: 907753de\n Calculated CRC: 907753de\n"), std::string::npos);
  // ae426082 is the CRC of the bare type "IEND", the same for every empty end chunk.
  EXPECT_NE(r.out.find(" Block CRC: ae426082\n"), std::string::npos);

  Bytes damaged = FlatFile(1, 1);
  // 11 + 8 + 12 is the last of the 13 header bytes. The stored CRC stays 907753de while the
  // calculated one changes.
  damaged[11 + 8 + 12] ^= 0x01;  // last header byte
  r = Read(damaged, image, true);
  EXPECT_EQ(r.message, msg::kInvalidCrc);
  EXPECT_NE(r.out.find(" Block Type: IHDR\n Length: 13\n Block CRC: 907753de\n Calculated CRC: "), std::string::npos);
  // The chunk is listed up to its CRCs and then fails, so neither its fields nor a closing brace
  // appear.
  EXPECT_EQ(r.out.find(" Image Dimensions"), std::string::npos);
  EXPECT_EQ(r.out.find("}"), std::string::npos);
}

TEST(DecoderListing, HeaderFieldsAreListedBeforeValidation) {
  FileBuilder f;
  // No end chunk is needed: validation fails first. Both the colour type 0x80 and the interlace
  // value 5 are invalid, yet the interlace method is what gets reported.
  f.Add("IHDR", Header(7, 3, 8, 0x80, 0, 0, 5));
  BitmapImage image;
  ReadResult r = Read(f.bytes(), image, true);
  EXPECT_EQ(r.message, msg::kInvalidInterlaceMethod);
  // The header was built with width 7 and height 3, and the listing prints "3 x 7". Colour type
  // 0x80 shows as the signed byte -128.
  EXPECT_NE(r.out.find(" Image Dimensions: 3 x 7\n Bit Depth: 8\n Color Type: (-128) invalid\n Compression Method: 0\n"
                       " Filter Method: 0\n Interlace Method: (5) unknown\n"),
            std::string::npos)
      << r.out;
}

TEST(DecoderListing, StreamHeaderFields) {
  BitmapImage image;
  // A flat 2x1 file, listed so the stream header's decoded fields can be checked.
  ReadResult r = Read(FlatFile(2, 1), image, true);
  ASSERT_EQ(r.message, "");
  EXPECT_NE(r.out.find(" Compression Method: 8\n WindowSize: 32768\n Preset Dictionary: false\n Compression Level: 2\n"),
            std::string::npos);
}

}  // namespace
}  // namespace rvk
