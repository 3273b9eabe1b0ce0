/*
 * Encodes small generated 24-bit images with RvkEncoder and checks its option defaults and
 * setters, how progress reports are clamped and cancelled, the chunk layout of the files it
 * writes, and that output bytes stay the same across reporting, predictor masks, thread counts and
 * reuse of one encoder. Encode sends the statistics to a string stream and returns the written
 * file as a string. ParseFile checks the signature and every chunk's CRC, then splits the file
 * into typed chunks so the layout tests can compare types and payloads. Encoding changes the
 * image's pixels in place, so each comparison encodes its own freshly made image.
 */
#include "codec/rvk_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "image/exceptions.h"
#include "model/messages.h"
#include "test_support.h"

namespace rvk {
namespace {

// One chunk as ParseFile returns it: the four-character type and the payload, with the length and
// CRC fields removed.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Checks the signature and every CRC and returns the chunks in file order.
std::vector<Chunk> ParseFile(const std::string& file) {
  std::vector<Chunk> chunks;
  // A byte view of the string, so the big-endian reads and the signature compare work on unsigned
  // bytes.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  const uint8_t signature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_GE(file.size(), 11u);
  // Returning here keeps memcmp from reading past the end of a file shorter than the signature.
  if (file.size() < 11) return chunks;
  EXPECT_EQ(std::memcmp(p, signature, 11), 0);
  size_t pos = 11;
  // Every chunk carries 12 bytes of framing (4 length, 4 type, 4 CRC) around n data bytes, so an
  // empty IEND takes exactly 12 bytes.
  while (pos + 12 <= file.size()) {
    uint32_t n = GetBigEndian32(p + pos);
    EXPECT_LE(pos + 12 + n, file.size());
    // A declared length that runs past the end has already failed above; breaking keeps the vector
    // construction below inside the buffer.
    if (pos + 12 + n > file.size()) break;
    // The CRC covers the type and the data, and is compared with the big-endian word that follows
    // the data.
    EXPECT_EQ(ChunkCrc(p + pos + 4, p + pos + 8, n), GetBigEndian32(p + pos + 8 + n)) << "CRC of chunk at " << pos;
    chunks.push_back({std::string(file, pos + 4, 4), std::vector<uint8_t>(p + pos + 8, p + pos + 8 + n)});
    pos += 12 + n;
  }
  // Trailing bytes too short to form a chunk frame stop the loop early and fail here.
  EXPECT_EQ(pos, file.size());
  return chunks;
}

// Passing a null stats pointer drops the captured statistics text.
std::string Encode(RvkEncoder& encoder, BitmapImage& image, std::string* stats = nullptr) {
  std::ostringstream out, console;
  encoder.SetStatisticsStream(console);
  encoder.WriteImage(out, image);
  if (stats) *stats = console.str();
  return out.str();
}

TEST(RvkEncoder, Defaults) {
  RvkEncoder e;
  EXPECT_EQ(e.CompressionLevel(), 2);
  EXPECT_EQ(e.PredictorMask(), 0xFFFFFFFFu);
  EXPECT_TRUE(e.lzReplacementAnalysis);
  EXPECT_FALSE(e.lzStatistics);
  EXPECT_TRUE(e.colorModelPass);
  EXPECT_FALSE(e.extraEffort);
  // With predictors off, the mask keeps only its lowest bit.
  e.SetUsePredictors(false);
  EXPECT_EQ(e.PredictorMask(), 1u);
  e.SetUsePredictors(true);
  EXPECT_EQ(e.PredictorMask(), 0xFFFFFFFFu);
}

TEST(RvkEncoder, CompressionLevelRange) {
  struct Case {
    int8_t level;
    bool accepted;
  };
  // The level is an int8_t, so 127 and -128 are the type's extremes; only 0 to 3 are accepted.
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {-1, false}, {4, false}, {127, false}, {-128, false}};
  for (const auto& c : cases) {
    RvkEncoder e;
    // A known level of 1 is set first, so the check after a rejected value shows that the old
    // setting is kept.
    e.SetCompressionLevel(1);
    if (c.accepted) {
      e.SetCompressionLevel(c.level);
      EXPECT_EQ(e.CompressionLevel(), c.level);
      continue;
    }
    try {
      e.SetCompressionLevel(c.level);
      FAIL() << int(c.level);
    } catch (const ERvkError& ex) {
      EXPECT_STREQ(ex.what(), msg::kInvalidCompressionLevel);
    }
    EXPECT_EQ(e.CompressionLevel(), 1) << "setting must stay";
  }
}

// Shared with Record through the callback's void* argument.
struct ProgressLog {
  std::vector<uint32_t> percents;
  bool badPass = false;
  // Reports are clamped to 100, so the default of 1000 is never reached.
  uint32_t cancelAt = 1000;  // percent at which to ask for cancellation; never by default
};

// Called by the encoder for each progress report. It flags any report not labelled as pass 1 of 1,
// logs the percent, and asks to cancel once the percent reaches cancelAt.
void Record(BitmapImageCoder&, void* data, uint32_t pass, uint32_t passCount, uint32_t percent, bool& cancel) {
  auto* log = static_cast<ProgressLog*>(data);
  // The encoder clears the flag before each call, so a request from an earlier report does not
  // carry over.
  EXPECT_FALSE(cancel);  // preset before every call
  if (pass != 1 || passCount != 1) log->badPass = true;
  log->percents.push_back(percent);
  cancel = percent >= log->cancelAt;
}

TEST(RvkEncoder, ProgressIsClamped) {
  RvkEncoder e;
  e.CallProgressFunction(50);  // no callback: nothing happens
  ProgressLog log;
  e.SetProgressFunction(Record, &log);
  e.CallProgressFunction(0);
  e.CallProgressFunction(100);
  e.CallProgressFunction(250);
  // 250 is reported as 100, while 0 and 100 pass unchanged.
  EXPECT_EQ(log.percents, (std::vector<uint32_t>{0, 100, 100}));
  EXPECT_FALSE(log.badPass);
}

TEST(RvkEncoder, ReportingDoesNotChangeTheFile) {
  BitmapImage a, b;
  test::MakeImage24(a, 70, 50, "gradient");
  test::MakeImage24(b, 70, 50, "gradient");
  RvkEncoder quiet, reporting;
  ProgressLog log;
  reporting.SetProgressFunction(Record, &log);
  // Turning on progress reporting must not change a single output byte.
  EXPECT_EQ(Encode(quiet, a), Encode(reporting, b));
  EXPECT_FALSE(log.badPass);
  for (uint32_t p : log.percents) EXPECT_LE(p, 100u);
}

// A callback that sets the cancel flag ends the encoding with "Abort", at the
// first report (0%) or in the middle of the stream.
TEST(RvkEncoder, CancelEndsTheEncoding) {
  // A cancelAt of 0 cancels at the first report. A cancelAt of 1 cancels at the first report of 1%
  // or more, which must still come before 100%.
  for (uint32_t cancelAt : {0u, 1u}) {
    BitmapImage image;
    // A 300x300 noise image is large enough that the test requires progress reports below 100%.
    test::MakeImage24(image, 300, 300, "noise");
    RvkEncoder e;
    ProgressLog log;
    log.cancelAt = cancelAt;
    e.SetProgressFunction(Record, &log);
    try {
      Encode(e, image);
      ADD_FAILURE() << cancelAt;
    } catch (const EGraphicsAbort& abort) {
      EXPECT_STREQ(abort.what(), msg::kAbort);
    }
    ASSERT_FALSE(log.percents.empty());
    // The last logged percent is the one that requested cancellation, and no report follows it.
    EXPECT_GE(log.percents.back(), cancelAt);
    EXPECT_LT(log.percents.back(), 100u);
  }
}

TEST(RvkEncoder, FileLayout) {
  struct Case {
    const char* pattern;
    uint32_t w, h;
    bool colorModelPass;
    int cmOdByte;  // -1: no "cmOd" chunk
  };
  // A 64x64 grey image with the pass enabled gets a one-byte cmOd chunk. Turning the pass off, a
  // 30x90 image whose smaller side is 30, or a 1x1 image leaves it out.
  const Case cases[] = {{"grey", 64, 64, true, 0x16},
                        {"grey", 64, 64, false, -1},
                        {"grey", 30, 90, true, -1},  // min(W, H) <= 30: no transform
                        {"noise", 1, 1, true, -1}};
  for (const auto& c : cases) {
    BitmapImage image;
    test::MakeImage24(image, c.w, c.h, c.pattern);
    RvkEncoder e;
    e.colorModelPass = c.colorModelPass;
    std::string stats;
    auto chunks = ParseFile(Encode(e, image, &stats));
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    // The 13-byte IHDR holds the width and height as 32-bit big-endian values, then depth 8 and
    // colour type 2, then three zero bytes. Only the low two bytes of each size are filled in
    // because every size here fits in 16 bits.
    std::vector<uint8_t> header = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};
    header[2] = uint8_t(c.w >> 8), header[3] = uint8_t(c.w);
    header[6] = uint8_t(c.h >> 8), header[7] = uint8_t(c.h);
    EXPECT_EQ(chunks[0].data, header);
    size_t next = 1;
    if (c.cmOdByte >= 0) {
      ASSERT_EQ(chunks[1].type, "cmOd") << c.pattern;
      EXPECT_EQ(chunks[1].data, std::vector<uint8_t>{uint8_t(c.cmOdByte)});
      next = 2;
    }
    // Every chunk between the header chunks and the final one must be IDAT.
    for (size_t i = next; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());
    // The colour-model statistics lines appear whenever the pass is enabled, even for the 30x90
    // and 1x1 images where no cmOd chunk is written.
    EXPECT_EQ(stats.find("perexid CM") != std::string::npos, c.colorModelPass);
    EXPECT_EQ(stats.find("parametr CM (model BGR) ") != std::string::npos, c.colorModelPass);
  }
}

TEST(RvkEncoder, ImageKeepsTheColourModel) {
  BitmapImage image, original;
  test::MakeImage24(image, 64, 64, "grey");
  test::MakeImage24(original, 64, 64, "grey");
  RvkEncoder e;
  Encode(e, image);
  // After encoding, the encoder reports the colour model it chose, and the image's pixels are left
  // transformed by it.
  EXPECT_EQ(e.ColorModel(), (ColorModelParams{0, 1, 1, 2}));
  ColorModelParams undo = e.ColorModel();
  EXPECT_FALSE(test::SamePixels(image, original));
  // Applying the inverse of the reported parameters restores the exact original pixels.
  UndoColorModelPixels(image, undo);
  EXPECT_TRUE(test::SamePixels(image, original));
}

TEST(RvkEncoder, WithoutPredictorsTheFileIsTheSame) {
  BitmapImage a, b;
  test::MakeImage24(a, 90, 61, "stripes");
  test::MakeImage24(b, 90, 61, "stripes");
  RvkEncoder with, without;
  without.SetUsePredictors(false);
  // For this image, limiting the predictor mask to one bit yields an identical file.
  EXPECT_EQ(Encode(with, a), Encode(without, b));
}

TEST(RvkEncoder, PaletteImagesAreRefusedBeforeAnyOutput) {
  BitmapImage image;
  // An 8-bit image, which the encoder must refuse because it only takes 24-bit input.
  image.SetSize(256, 8, 40, 40);
  RvkEncoder e;
  std::ostringstream out, console;
  e.SetStatisticsStream(console);
  try {
    e.WriteImage(out, image);
    FAIL() << "expected ERvkError";
  } catch (const ERvkError& ex) {
    EXPECT_STREQ(ex.what(), msg::kEncoderNeeds24Bit);
  }
  // The refusal comes before any file bytes or statistics lines are written.
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(console.str().empty());
}

// Extra effort: the same file for any thread count, the same statistics
// lines as the default, the level's stream header (-M: iterating), and
// smaller files than the default's and than -M -S.
TEST(RvkEncoder, ExtraEffort) {
  struct Case {
    const char* pattern;
    uint32_t width, height;
  };
  for (const Case& c : {Case{"stripes", 150, 110}, Case{"gradient", 97, 61}, Case{"grey", 64, 64}}) {
    SCOPED_TRACE(c.pattern);
    // Each call makes a fresh image, because encoding changes the image in place. Statistics are
    // enabled only for the plain level-3 encoding, which is the -M -S comparison.
    auto encode = [&](bool extra, int8_t level, unsigned threads, std::string* stats = nullptr) {
      BitmapImage image;
      test::MakeImage24(image, c.width, c.height, c.pattern);
      RvkEncoder e;
      e.extraEffort = extra;
      e.SetCompressionLevel(level);
      e.lzStatistics = !extra && level == 3;
      e.threads = threads;
      return Encode(e, image, stats);
    };
    std::string defaultStats, extraStats;
    const std::string plain = encode(false, 2, 1, &defaultStats), best = encode(false, 3, 1);
    const std::string extra = encode(true, 2, 1, &extraStats), iterated = encode(true, 3, 1);
    // Changing the thread count must give byte-identical output, at both level 2 and level 3.
    EXPECT_EQ(encode(true, 2, 3), extra);
    EXPECT_EQ(encode(true, 3, 2), iterated);
    EXPECT_LT(extra.size(), std::min(plain.size(), best.size()));
    EXPECT_LE(iterated.size(), extra.size());
    // Statistics up to the timing numbers are the same lines.
    auto mask = [](const std::string& text) { return std::regex_replace(text, std::regex("[0-9]+"), "0"); };
    EXPECT_EQ(mask(extraStats), mask(defaultStats));
    const std::vector<Chunk> chunks = ParseFile(iterated);
    ASSERT_GE(chunks.size(), 3u);
    for (const Chunk& chunk : chunks) {
      if (chunk.type != "IDAT") continue;
      // Only the first IDAT is checked, because the stream header begins there; the break skips
      // the rest.
      EXPECT_EQ(chunk.data[0], 0x78);
      EXPECT_EQ(chunk.data[1], 0xDA);
      break;
    }
  }
}

TEST(RvkEncoder, EncoderCanBeReused) {
  BitmapImage a, b;
  test::MakeImage24(a, 50, 40, "gradient");
  test::MakeImage24(b, 50, 40, "gradient");
  RvkEncoder e;
  // The second encoding of an identical image must equal the first, so nothing left from the first
  // call changes the output.
  std::string first = Encode(e, a), second = Encode(e, b);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace rvk
