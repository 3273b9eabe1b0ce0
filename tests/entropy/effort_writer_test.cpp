// The extra-effort data stream: blocks chosen by cost cover the stream at
// match boundaries and fit their 16-bit counts, the estimates follow the
// coder, and every stream decodes symbol by symbol to the samples it came
// from, smaller than the default's.
#include "entropy/effort_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/chunk_stream_sink.h"
#include "container/chunk_writer.h"
#include "entropy/cost_blocks.h"
#include "entropy/lz_stream_test_support.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::BuildLatticeStreams;
using test::LatticeStreams;
using test::StreamReport;
using test::WalkStream;

struct Coders {
  ACEncoder distance, literal;
  bitBufferOutput extra;
  HuffmanEncoder huffman;
  EncoderCoders refs{distance, literal, extra, huffman};
};

struct ImageCase {
  const char* pattern;
  uint32_t width, height;
};

// Shading with texture and flat patches: literals, copies and runs mixed.
void MakePhotoLike(BitmapImage& image, uint32_t width, uint32_t height) {
  image.SetSize(0, 24, width, height);
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const bool flat = (x / 64 + y / 48) % 3 == 0;
      const uint32_t noise = flat ? 0 : rng() % 9;
      row[3 * x] = static_cast<uint8_t>(x / 3 + noise);
      row[3 * x + 1] = static_cast<uint8_t>((x + y) / 4 + noise / 2);
      row[3 * x + 2] = static_cast<uint8_t>(flat ? 90 : y / 2 + noise);
    }
  }
}

void MakeCase(const ImageCase& c, BitmapImage& image) {
  if (std::string(c.pattern) == "photo") MakePhotoLike(image, c.width, c.height);
  else test::MakeImage24(image, c.width, c.height, c.pattern, 3);
}

std::string Name(const ImageCase& c) {
  return std::string(c.pattern) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// The "IDAT" chunks of one extra-effort stream.
std::vector<uint8_t> WriteExtra(const SampleStreams& s, const ExtraEffortSettings& settings,
                                ExtraEffortTrace* trace = nullptr, const ResidualRevision& revise = nullptr,
                                std::vector<uint32_t>* progress = nullptr) {
  std::ostringstream out;
  ChunkWriter writer(out);
  ChunkStreamSink sink(writer);
  Coders coders;
  std::function<void(uint32_t)> report;
  if (progress != nullptr) report = [progress](uint32_t p) { progress->push_back(p); };
  writer.StartChunk("IDAT");
  WriteImageDataExtra(sink, coders.refs, s, settings, report, revise, trace);
  writer.EndChunk();
  const std::string bytes = out.str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> WriteDefault(const SampleStreams& s) {
  std::ostringstream out;
  ChunkWriter writer(out);
  ChunkStreamSink sink(writer);
  Coders coders;
  writer.StartChunk("IDAT");
  WriteImageData(sink, coders.refs, s, StreamSettings{2, 128, true, false}, nullptr);
  writer.EndChunk();
  const std::string bytes = out.str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

ExtraEffortSettings Settings(uint32_t passes, bool iterate) {
  ExtraEffortSettings settings;
  settings.passes = passes;
  settings.iterate = iterate;
  settings.compressionLevel = iterate ? 3 : 2;
  return settings;
}

constexpr ImageCase kImages[] = {
    {"photo", 320, 240}, {"stripes", 200, 150}, {"noise", 120, 100}, {"flat", 64, 64},
    {"gradient", 1, 1},  {"gradient", 1, 200},  {"grey", 200, 1},   {"gradient", 31, 31},
};

// Whatever the image and the number of passes, the stream decodes symbol by
// symbol to the samples, its coded streams fit 16 bits, and it is the
// smallest of the passes it made.
TEST(ExtraEffortStream, EveryImageWritesAValidStream) {
  for (const ImageCase& c : kImages) {
    for (const ExtraEffortSettings& settings : {Settings(1, false), Settings(3, false), Settings(3, true)}) {
      SCOPED_TRACE(Name(c) + (settings.iterate ? " iterating" : " passes " + std::to_string(settings.passes)));
      BitmapImage image;
      MakeCase(c, image);
      LatticeStreams s;
      BuildLatticeStreams(image, s);
      s.Bind(&image);
      ExtraEffortTrace trace;
      std::vector<uint32_t> progress;
      const std::vector<uint8_t> file = WriteExtra(s.view, settings, &trace, nullptr, &progress);
      const StreamReport r = WalkStream(file, 0, s.view, &s.pixels);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.header[1], settings.iterate ? 0xDA : 0x9C);
      EXPECT_LE(r.maxCodedSize, kMaxCodedStreamBytes);
      EXPECT_EQ(r.blockCount, trace.blocks);
      ASSERT_FALSE(trace.passBits.empty());
      if (!settings.iterate) {
        EXPECT_EQ(trace.passBits.size(), settings.passes);
      }
      EXPECT_EQ(trace.passBits[trace.bestPass], *std::min_element(trace.passBits.begin(), trace.passBits.end()));
      EXPECT_EQ(progress.front(), 0u);
      EXPECT_EQ(progress.back(), 100u);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
  }
}

// Iterating stops once two passes in a row found nothing smaller, and the
// stream written is the smallest pass.
TEST(ExtraEffortStream, IteratingKeepsTheSmallestPass) {
  BitmapImage image;
  MakePhotoLike(image, 320, 240);
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  ExtraEffortTrace trace;
  WriteExtra(s.view, Settings(3, true), &trace);
  const std::vector<uint64_t>& bits = trace.passBits;
  ASSERT_GE(bits.size(), 3u);
  const uint64_t best = *std::min_element(bits.begin(), bits.end());
  EXPECT_GT(bits.back(), best);
  EXPECT_GT(bits[bits.size() - 2], best);
  EXPECT_LT(best, bits.front());
}

// Smaller than the default parse and blocks on content with matches.
TEST(ExtraEffortStream, SmallerThanTheDefault) {
  for (const ImageCase& c : {ImageCase{"photo", 320, 240}, ImageCase{"stripes", 200, 150}}) {
    SCOPED_TRACE(Name(c));
    BitmapImage image;
    MakeCase(c, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    s.Bind(&image);
    EXPECT_LT(WriteExtra(s.view, Settings(3, false)).size(), WriteDefault(s.view).size());
  }
}

// A block whose coded stream would pass the limit is split until it fits.
TEST(ExtraEffortStream, BlocksAreSplitUntilTheirCodedStreamsFit) {
  for (uint32_t limit : {3000u, 400u, 40u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    BitmapImage image;
    MakePhotoLike(image, 160, 120);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    s.Bind(&image);
    ExtraEffortSettings settings = Settings(1, false);
    settings.codedStreamLimit = limit;
    ExtraEffortTrace trace;
    const StreamReport r = WalkStream(WriteExtra(s.view, settings, &trace), 0, s.view, &s.pixels);
    ASSERT_EQ(r.error, "");
    EXPECT_LE(r.maxCodedSize, limit);
    EXPECT_GT(trace.splitBlocks, 0u);
  }
}

// After the first pass the model may rewrite the streams (the filter bytes
// and residuals of re-chosen rows): the later passes code the new streams, and
// copies found in the old filter bytes are measured again.
TEST(ExtraEffortStream, StreamsRevisedAfterTheFirstPass) {
  // Zero samples at the top, like the zero filter bytes before them, so that
  // copies reach into the filter bytes; noise below, whose residuals the
  // revision makes cheap, so that a later pass is the one written.
  BitmapImage image;
  test::MakeImage24(image, 150, 150, "noise", 1);
  for (uint32_t y = 0; y < 75; ++y) std::fill_n(image.Row(y), 3 * 150, uint8_t{0});
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  const uint32_t height = image.Height();
  uint32_t calls = 0;
  size_t literals = 0;
  auto revise = [&](const std::vector<uint8_t>& literal) -> uint32_t {
    ++calls;
    literals = std::count(literal.begin(), literal.end(), uint8_t{1});
    // New filter bytes that no copy of the old ones fits; cheap residuals.
    for (uint32_t y = 0; y < height; ++y) s.samples[y] = s.residuals[y] = static_cast<uint8_t>(0x40 | y % 4);
    std::fill(s.residuals.begin() + height, s.residuals.end(), uint8_t{0});
    return height;
  };
  ExtraEffortTrace trace;
  const std::vector<uint8_t> file = WriteExtra(s.view, Settings(3, false), &trace, revise);
  EXPECT_EQ(calls, 1u);
  EXPECT_GT(literals, 0u);
  EXPECT_GE(trace.bestPass, 1u);
  const StreamReport r = WalkStream(file, 0, s.view, &s.pixels);
  EXPECT_EQ(r.error, "");
}

// The blocks chosen cover the stream in order, start and end at match
// boundaries, and each is estimated within the coded-stream limit.
TEST(BlockChoice, BlocksCoverTheStreamAtMatchBoundaries) {
  for (const ImageCase& c : {kImages[0], kImages[1], kImages[2], kImages[3]}) {
    for (uint32_t unit : {512u, 8192u}) {
      SCOPED_TRACE(Name(c) + " unit " + std::to_string(unit));
      BitmapImage image;
      MakeCase(c, image);
      LatticeStreams s;
      BuildLatticeStreams(image, s);
      s.Bind(&image);
      PriceMap prices;
      uint32_t literal[288], distance[30];
      std::fill(literal, literal + 288, 1u);
      std::fill(distance, distance + 30, 1u);
      prices.begin = {0};
      prices.prices = {SymbolPrices::FromCounts(literal, distance)};
      const std::vector<ParsedMatch> matches = CostParse(s.view, prices, CostParseSettings{});
      BlockChoiceSettings settings;
      settings.unitBytes = unit;
      settings.codedByteLimit = 4000;
      const std::vector<StreamBlock> blocks = ChooseBlocks(s.residuals.data(), s.view.length, matches, s.segments, settings);
      ASSERT_FALSE(blocks.empty());
      EXPECT_EQ(blocks.front().begin, 0u);
      EXPECT_EQ(blocks.front().firstMatch, 0u);
      EXPECT_EQ(blocks.back().end, s.view.length);
      EXPECT_EQ(blocks.back().endMatch, matches.size());
      BlockEstimator estimator;
      for (size_t k = 0; k < blocks.size(); ++k) {
        const StreamBlock& b = blocks[k];
        if (k > 0) {
          EXPECT_EQ(b.begin, blocks[k - 1].end);
          EXPECT_EQ(b.firstMatch, blocks[k - 1].endMatch);
        }
        for (uint32_t m = b.firstMatch; m < b.endMatch; ++m) {
          EXPECT_GE(matches[m].position, b.begin);
          EXPECT_LE(matches[m].position + matches[m].length, b.end);
        }
        const BlockEstimate e = estimator.Estimate(CountStretch(s.residuals.data(), matches, b));
        EXPECT_LE(e.literalBytes, 4000 + 1e-9);
        EXPECT_LE(e.distanceBytes, 4000 + 1e-9);
      }
    }
  }
}

// Merging joins stretches alike: a flat image's 13 segments become at most
// two blocks (its filter bytes and grid differ from the lattices), and a long
// uniform stream is cut only where the coded-stream limit makes it.
TEST(BlockChoice, MergesWhatIsAlikeUpToTheLimit) {
  BitmapImage image;
  test::MakeImage24(image, 120, 90, "flat", 1);
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  s.Bind(&image);
  EXPECT_LE(ChooseBlocks(s.residuals.data(), s.view.length, {}, s.segments, BlockChoiceSettings{}).size(), 2u);

  test::MakeImage24(image, 300, 300, "noise", 5);
  LatticeStreams noise;
  BuildLatticeStreams(image, noise);
  noise.Bind(&image);
  BlockChoiceSettings settings;
  settings.codedByteLimit = 20000;
  const std::vector<StreamBlock> blocks = ChooseBlocks(noise.residuals.data(), noise.view.length, {}, noise.segments, settings);
  // 270,300 bytes of noise: at about 8 bits each, 14 blocks at least.
  EXPECT_GE(blocks.size(), 14u);
  EXPECT_LE(blocks.size(), 20u);
}

// The estimate follows the coder: within a few bytes of the block as written.
TEST(BlockChoice, EstimateIsCloseToTheWrittenBlock) {
  for (const ImageCase& c : {ImageCase{"photo", 160, 120}, ImageCase{"noise", 100, 60}}) {
    SCOPED_TRACE(Name(c));
    BitmapImage image;
    MakeCase(c, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    s.Bind(&image);
    const StreamBlock whole{0, s.view.length, 0, 0};
    const BlockEstimate e = BlockEstimator().Estimate(CountStretch(s.residuals.data(), {}, whole));
    std::ostringstream out;
    ChunkWriter writer(out);
    ChunkStreamSink sink(writer);
    Coders coders;
    writer.StartChunk("IDAT");
    ASSERT_EQ(WriteParsedBlocks(sink, coders.refs, s.residuals.data(), {}, {whole}, true), 1u);
    writer.FlushBits();
    const double written = 8.0 * writer.ChunkLength();  // one block, less than one chunk
    EXPECT_NEAR(e.bits, written, 0.001 * written + 64);
  }
}

}  // namespace
}  // namespace rvk
