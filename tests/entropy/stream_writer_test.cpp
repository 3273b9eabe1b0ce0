#include "entropy/stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "bmp/bmp_reader.h"
#include "bmp/bmp_writer.h"
#include "codec/chunk_stream_sink.h"
#include "codec/encode.h"
#include "container/chunk_writer.h"
#include "entropy/lz_stream_test_support.h"
#include "entropy/messages.h"
#include "entropy/stream_window.h"
#include "image/clock.h"
#include "image/exceptions.h"
#include "model/model_selection.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::BuildLatticeStreams;
using test::LatticeStreams;
using test::StreamReport;
using test::WalkStream;

std::vector<uint8_t> Bytes(const std::ostringstream& out) {
  const std::string s = out.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The coder objects a RvkEncoder owns.
struct Coders {
  ACEncoder distance, literal;
  bitBufferOutput extra;
  HuffmanEncoder huffman;
  EncoderCoders refs{distance, literal, extra, huffman};
};

constexpr uint32_t kLevelLimits[4] = {1, 64, 128, 0xFFFFFFFFu};

StreamSettings Settings(int level, bool replacement, bool statistics) {
  return {static_cast<int8_t>(level), kLevelLimits[level], replacement, statistics};
}

// The "IDAT" chunks of one data stream.
std::vector<uint8_t> WriteStream(const SampleStreams& s, const StreamSettings& settings,
                                 uint32_t limit = kMaxCodedStreamBytes, uint32_t* retries = nullptr,
                                 std::vector<uint32_t>* progress = nullptr) {
  std::ostringstream out;
  ChunkWriter writer(out);
  ChunkStreamSink sink(writer);
  Coders coders;
  std::function<void(uint32_t)> report;
  if (progress != nullptr) report = [progress](uint32_t p) { progress->push_back(p); };
  writer.StartChunk("IDAT");
  WriteImageDataLimited(sink, coders.refs, s, settings, report, limit, retries);
  writer.EndChunk();
  return Bytes(out);
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

TEST(StreamWriterTest, StreamHeaderPerLevel) {
  const char* expected[4] = {"7801", "785E", "789C", "78DA"};
  for (int level = 0; level <= 3; ++level) {
    std::ostringstream out;
    ChunkWriter writer(out);
    ChunkStreamSink sink(writer);
    writer.StartChunk("IDAT");
    WriteStreamHeader(sink, static_cast<int8_t>(level));
    writer.FlushBits();
    ASSERT_EQ(writer.ChunkLength(), 2u);
    EXPECT_EQ(Hex(std::vector<uint8_t>(writer.ChunkData(), writer.ChunkData() + 2)), expected[level]);
  }
  for (int level : {-1, 4}) {
    std::ostringstream out;
    ChunkWriter writer(out);
    ChunkStreamSink sink(writer);
    writer.StartChunk("IDAT");
    try {
      WriteStreamHeader(sink, static_cast<int8_t>(level));
      ADD_FAILURE() << level;
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kInvalidCompressionLevel);
    }
  }
}

struct LengthsCase {
  const char* name;
  std::vector<uint8_t> list;
  std::vector<LengthCommand> commands;
};

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(StreamWriterTest, LengthListsRunLengthCoded) {
  const LengthCommand z{0, 0, 0};
  auto lit = [](uint8_t v) { return LengthCommand{v, 0, 0}; };
  auto rep = [](uint8_t n) { return LengthCommand{16, 2, static_cast<uint8_t>(n - 3)}; };
  auto zeros = [](uint8_t n) {
    return n <= 10 ? LengthCommand{17, 3, static_cast<uint8_t>(n - 3)} : LengthCommand{18, 7, static_cast<uint8_t>(n - 11)};
  };
  const std::vector<uint8_t> five(10, 5);
  const LengthsCase cases[] = {
      {"one zero", Zeros(1), {z}},
      {"two zeros", Zeros(2), {z, z}},
      {"three zeros", Zeros(3), {zeros(3)}},
      {"ten zeros", Zeros(10), {zeros(10)}},
      {"eleven zeros", Zeros(11), {zeros(11)}},
      {"138 zeros", Zeros(138), {zeros(138)}},
      {"139 zeros", Zeros(139), {zeros(138), z}},
      {"140 zeros", Zeros(140), {zeros(138), z, z}},
      {"141 zeros", Zeros(141), {zeros(138), zeros(3)}},
      {"value then 2 repeats", {5, 5, 5}, {lit(5), lit(5), lit(5)}},
      {"value then 3 repeats", {5, 5, 5, 5}, {lit(5), rep(3)}},
      {"value then 6 repeats", {5, 5, 5, 5, 5, 5, 5}, {lit(5), rep(6)}},
      {"value then 7 repeats", {5, 5, 5, 5, 5, 5, 5, 5}, {lit(5), rep(6), lit(5)}},
      {"value then 9 repeats", five, {lit(5), rep(6), rep(3)}},
      {"repeats stop at the list end", {7, 3, 3, 3, 3, 3}, {lit(7), lit(3), rep(4)}},
      {"zeros between values", Join({{3}, Zeros(3), {3, 3, 3, 3}}), {lit(3), zeros(3), lit(3), rep(3)}},
      // A list never repeats from before its start: its first entry is sent as itself.
      {"list starts with a value", {9, 9, 9, 9}, {lit(9), rep(3)}},
      {"zero run up to the end", Join({{1, 2}, Zeros(20)}), {lit(1), lit(2), zeros(20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LengthCommands(c.list.data(), static_cast<uint32_t>(c.list.size())), c.commands);
  }
}

// Counting mode feeds the Huffman encoder; writing mode puts the same commands
// on the stream with its codes, which a decoder built from the lengths reads back.
TEST(StreamWriterTest, WriteLengthsCountsAndWritesTheSameCommands) {
  std::vector<uint8_t> literal = Join({{8, 8, 8, 8, 8, 7, 0, 0}, Zeros(150), {9, 9, 4}, Zeros(30), {1}});
  std::vector<uint8_t> distance = {0, 0, 5, 5, 5, 5, 5, 5, 5, 2};
  HuffmanEncoder huffman;
  huffman.ResetCounts();
  WriteLengths(literal.data(), static_cast<uint32_t>(literal.size()), LengthsAction::kCount, huffman, nullptr);
  WriteLengths(distance.data(), static_cast<uint32_t>(distance.size()), LengthsAction::kCount, huffman, nullptr);
  std::vector<uint32_t> counts(19, 0);
  auto all = LengthCommands(literal.data(), static_cast<uint32_t>(literal.size()));
  auto more = LengthCommands(distance.data(), static_cast<uint32_t>(distance.size()));
  all.insert(all.end(), more.begin(), more.end());
  for (const auto& c : all) ++counts[c.symbol];
  EXPECT_TRUE(std::equal(counts.begin(), counts.end(), huffman.Counts()));
  huffman.BuildCodes(7);

  std::ostringstream out;
  ChunkWriter writer(out);
  ChunkStreamSink sink(writer);
  writer.StartChunk("IDAT");
  WriteLengths(literal.data(), static_cast<uint32_t>(literal.size()), LengthsAction::kWrite, huffman, &sink);
  WriteLengths(distance.data(), static_cast<uint32_t>(distance.size()), LengthsAction::kWrite, huffman, &sink);
  writer.FlushBits();
  uint8_t lengths[19];
  for (uint32_t s = 0; s < 19; ++s) lengths[s] = huffman.CodeLength(s);
  HuffmanDecoder decoder;
  decoder.MakeTable(19, lengths);
  VectorBitReader in(writer.ChunkData(), writer.ChunkLength());
  for (const auto& c : all) {
    ASSERT_EQ(decoder.DecodeHuffman(in), c.symbol);
    ASSERT_EQ(in.ReadBits(c.extraBits), c.extraValue);
  }
}

// Header fields: nLit ends at the highest present literal/length symbol,
// nDist at the highest distance symbol (a single 0 when there is none),
// nCL at the last code-length symbol in sending order that has a code.
TEST(StreamWriterTest, BlockHeaderFields) {
  struct Case {
    const char* name;
    uint32_t highestLiteral;
    std::vector<uint32_t> distances;
    bool final;
  };
  const Case cases[] = {
      {"no distances", 256, {}, true},
      {"length code 260, distance 0", 260, {0}, false},
      {"all symbols", 285, {0, 5, 29}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 288> lit{}, dist{};
    for (uint32_t s = 0; s <= c.highestLiteral; s += 3) lit[s] = static_cast<uint8_t>(1 + s % 15);
    lit[256] = 9;
    lit[c.highestLiteral] = 4;
    for (uint32_t d : c.distances) dist[d] = 6;
    std::ostringstream out;
    ChunkWriter writer(out);
    ChunkStreamSink sink(writer);
    writer.StartChunk("IDAT");
    HuffmanEncoder huffman;
    WriteBlockHeader(sink, huffman, lit.data(), dist.data(), c.final);
    writer.FlushBits();
    VectorBitReader in(writer.ChunkData(), writer.ChunkLength());
    EXPECT_EQ(in.ReadBits(1), c.final ? 1u : 0u);
    EXPECT_EQ(in.ReadBits(2), 2u);
    const uint32_t nLit = in.ReadBits(5) + 257, nDist = in.ReadBits(5) + 1, nCL = in.ReadBits(4) + 4;
    EXPECT_EQ(nLit, c.highestLiteral + 1);
    EXPECT_EQ(nDist, c.distances.empty() ? 1u : c.distances.back() + 1);
    uint8_t cl[19] = {};
    for (uint32_t i = 0; i < nCL; ++i) cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.ReadBits(3));
    for (uint32_t s = 0; s < 19; ++s) EXPECT_EQ(cl[s], huffman.CodeLength(s)) << s;
    EXPECT_NE(cl[kCodeLengthOrder[nCL - 1]], 0u);
    HuffmanDecoder decoder;
    decoder.MakeTable(19, cl);
    std::vector<uint8_t> got;
    auto read = [&](uint32_t n) {
      std::vector<uint8_t> list;
      while (list.size() < n) {
        const uint32_t s = decoder.DecodeHuffman(in);
        if (s < 16) list.push_back(static_cast<uint8_t>(s));
        else if (s == 16) list.insert(list.end(), in.ReadBits(2) + 3, list.back());
        else if (s == 17) list.insert(list.end(), in.ReadBits(3) + 3, 0);
        else list.insert(list.end(), in.ReadBits(7) + 11, 0);
      }
      return list;
    };
    EXPECT_EQ(read(nLit), std::vector<uint8_t>(lit.begin(), lit.begin() + nLit));
    EXPECT_EQ(read(nDist), std::vector<uint8_t>(dist.begin(), dist.begin() + nDist));
  }
}

// A stream of distinct triples has no match: every block carries HDIST 0 with
// one zero length and no distance model.
TEST(StreamWriterTest, BlocksWithoutDistanceSymbols) {
  std::vector<uint8_t> bytes;
  for (uint32_t j = 0; j < 30000; ++j) bytes.insert(bytes.end(), {uint8_t(j), uint8_t(j >> 8), 0x55});
  std::vector<uint8_t> samples = bytes;
  samples.resize(bytes.size() + kSampleSlack, 0);
  SegmentTable t;
  t.segmentCount = 1;
  t.segmentEnds = {static_cast<uint32_t>(bytes.size()), 0};
  t.segmentWidths = {1};
  t.segmentSteps = {1};
  t.segmentKinds = {1};
  BitmapImage image;
  image.SetSize(0, 24, 1, 1);
  SampleStreams s{samples.data(), bytes.data(), static_cast<uint32_t>(bytes.size()), &t, &image};
  for (bool replacement : {false, true}) {
    const StreamReport r = WalkStream(WriteStream(s, Settings(2, replacement, false)), 0, s, nullptr);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.copies + r.runs, 0u);
    EXPECT_GE(r.blockCount, 2u);
    EXPECT_EQ(r.blocksWithoutDistances, r.blockCount);
  }
}

struct ImageCase {
  const char* name;
  const char* pattern;
  uint32_t width, height;
};

// Photo-like content: smooth shading, texture and flat patches, so that the
// stream mixes literals, copies and neighbour runs and its statistics change.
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
  else test::MakeImage24(image, c.width, c.height, c.pattern);
}

// Every option combination on noise and on structured images: valid chunk
// framing, full "IDAT" chunks, the level's header, every symbol consistent with
// the streams, counts within 16 bits, the Adler-32 of the samples at the end.
TEST(StreamWriterTest, EveryOptionCombinationWritesAValidStream) {
  const ImageCase images[] = {
      {"noise 300x300", "noise", 300, 300},
      {"photo 320x240", "photo", 320, 240},
      {"stripes 200x150", "stripes", 200, 150},
  };
  const uint8_t flags[4] = {0x01, 0x5E, 0x9C, 0xDA};
  for (const auto& img : images) {
    BitmapImage image;
    MakeCase(img, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    for (int level = 0; level <= 3; ++level) {
      for (int options = 0; options < 4; ++options) {
        const bool replacement = options & 1, statistics = options & 2;
        SCOPED_TRACE(std::string(img.name) + " level " + std::to_string(level) + (replacement ? " R" : "") +
                     (statistics ? " S" : ""));
        const std::vector<uint8_t> file = WriteStream(s.view, Settings(level, replacement, statistics));
        const StreamReport r = WalkStream(file, 0, s.view, &s.pixels);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.header[0], 0x78);
        EXPECT_EQ(r.header[1], flags[level]);
        EXPECT_LE(r.maxCodedSize, kMaxCodedStreamBytes);
        if (std::string(img.pattern) == "noise") {
          EXPECT_GE(r.chunkCount, 4u);
        }
      }
    }
  }
}

// Literals in random order whose counts per 65,534 entries are 255 or 257:
// quantised to frequencies of 127 or 128 they cost just over 8 bits each, so
// a full block of them passes 65,535 coded bytes.
std::vector<uint8_t> DenseLiterals(uint32_t blocks) {
  std::mt19937 rng(9);
  std::vector<uint8_t> v;
  for (uint32_t b = 0; b < blocks; ++b) {
    std::vector<uint8_t> part;
    for (uint32_t value = 0; value < 256; ++value) part.insert(part.end(), value < 129 ? 255 : 257, uint8_t(value));
    std::shuffle(part.begin(), part.end(), rng);
    v.insert(v.end(), part.begin(), part.end());
  }
  return v;
}

// Blocks whose coded stream would pass the limit are parsed again from the
// same position with half the capacity, until every stream fits; smaller
// limits drive the same path harder, with and without split pieces.
TEST(StreamWriterTest, BlocksWhoseCodedStreamWouldNotFitAreParsedAgainSmaller) {
  {
    const std::vector<uint8_t> bytes = DenseLiterals(3);
    std::vector<uint8_t> samples = bytes;
    samples.resize(bytes.size() + kSampleSlack, 0);
    SegmentTable t;
    t.segmentCount = 1;
    t.segmentEnds = {static_cast<uint32_t>(bytes.size()), 0};
    t.segmentWidths = {1};
    t.segmentSteps = {1};
    t.segmentKinds = {1};
    BitmapImage image;
    image.SetSize(0, 24, 1, 1);
    SampleStreams s{samples.data(), bytes.data(), static_cast<uint32_t>(bytes.size()), &t, &image};
    for (int options = 0; options < 4; ++options) {
      SCOPED_TRACE("dense literals, options " + std::to_string(options));
      const StreamSettings settings = Settings(2, options & 1, options & 2);
      uint32_t unlimitedRetries = 0, retries = 0;
      // Written as the procedure stands, the first block's stream is too long.
      const StreamReport unlimited =
          WalkStream(WriteStream(s, settings, 0xFFFFFFFFu, &unlimitedRetries), 0, s, nullptr);
      EXPECT_EQ(unlimitedRetries, 0u);
      EXPECT_NE(unlimited.error, "");
      const StreamReport r = WalkStream(WriteStream(s, settings, kMaxCodedStreamBytes, &retries), 0, s, nullptr);
      ASSERT_EQ(r.error, "");
      EXPECT_GT(retries, 0u);
      EXPECT_LE(r.maxCodedSize, kMaxCodedStreamBytes);
      EXPECT_GT(r.maxCodedSize, 30000u);
    }
  }
  struct Case {
    const char* name;
    const char* pattern;
    uint32_t width, height;
    StreamSettings settings;
    uint32_t limit;
  };
  const Case cases[] = {
      {"photo, small limit", "photo", 320, 240, Settings(2, true, false), 3000},
      {"photo, small limit, statistics", "photo", 320, 240, Settings(3, true, true), 6000},
      {"photo, small limit, no analysis", "photo", 320, 240, Settings(1, false, true), 2000},
      {"noise, small limit, statistics", "noise", 100, 100, Settings(2, true, true), 5000},
      {"stripes, tiny limit", "stripes", 48, 40, Settings(0, false, false), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    MakeCase({c.name, c.pattern, c.width, c.height}, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    uint32_t retries = 0;
    std::vector<uint32_t> progress;
    const std::vector<uint8_t> file = WriteStream(s.view, c.settings, c.limit, &retries, &progress);
    const StreamReport r = WalkStream(file, 0, s.view, &s.pixels);
    ASSERT_EQ(r.error, "");
    EXPECT_GT(retries, 0u) << r.maxCodedSize;
    EXPECT_LE(r.maxCodedSize, c.limit);
    // One report per parsed block (the pieces of a split block count once), plus 0 and 100.
    EXPECT_LE(progress.size(), r.blockCount + 2);
  }
}

// Without the limit biting, the fallback changes nothing: same bytes.
TEST(StreamWriterTest, BlocksThatFitAreWrittenAsTheyAre) {
  BitmapImage image;
  MakePhotoLike(image, 200, 160);
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  for (bool statistics : {false, true}) {
    uint32_t retries = 0;
    const auto limited = WriteStream(s.view, Settings(2, true, statistics), kMaxCodedStreamBytes, &retries);
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(limited, WriteStream(s.view, Settings(2, true, statistics), 0xFFFFFFFFu));
  }
}

TEST(StreamWriterTest, ProgressRunsFromZeroToHundred) {
  BitmapImage image;
  test::MakeImage24(image, 300, 300, "noise");
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  std::vector<uint32_t> progress;
  const StreamReport r =
      WalkStream(WriteStream(s.view, Settings(2, true, false), kMaxCodedStreamBytes, nullptr, &progress), 0, s.view,
                 &s.pixels);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(progress.size(), r.blockCount + 2);
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_EQ(progress[progress.size() - 2], 100u);  // the last block ends the stream
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// An image and the writer's settings, with the coded-stream limit that drives
// blocks to be parsed again smaller.
struct WriterCase {
  const char* name;
  const char* pattern;
  uint32_t width, height;
  StreamSettings settings;
  uint32_t limit;
};

// The parse runs ahead on a thread of its own from two threads on: the bytes,
// the blocks parsed again (which restart the parse ahead) and the progress
// reports are those of one thread.
TEST(StreamWriterTest, TheStreamIsTheSameForAnyThreadCount) {
  const WriterCase cases[] = {
      {"noise, default", "noise", 300, 300, Settings(2, true, false), kMaxCodedStreamBytes},
      {"photo, -M -S", "photo", 400, 300, Settings(3, true, true), kMaxCodedStreamBytes},
      {"photo, -F -R", "photo", 400, 300, Settings(0, false, false), kMaxCodedStreamBytes},
      {"photo, small limit", "photo", 320, 240, Settings(2, true, false), 3000},
      {"photo, small limit, statistics", "photo", 320, 240, Settings(3, true, true), 6000},
      {"stripes, tiny limit", "stripes", 48, 40, Settings(0, false, false), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    MakeCase({c.name, c.pattern, c.width, c.height}, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    uint32_t oneRetries = 0;
    std::vector<uint32_t> oneProgress;
    const std::vector<uint8_t> one = WriteStream(s.view, c.settings, c.limit, &oneRetries, &oneProgress);
    ASSERT_EQ(WalkStream(one, 0, s.view, &s.pixels).error, "");
    EXPECT_GT(oneProgress.size(), 4u);  // several blocks
    for (unsigned threads : {2u, 4u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      StreamSettings settings = c.settings;
      settings.threads = threads;
      uint32_t retries = 0;
      std::vector<uint32_t> progress;
      EXPECT_EQ(WriteStream(s.view, settings, c.limit, &retries, &progress), one);
      EXPECT_EQ(retries, oneRetries);
      EXPECT_EQ(progress, oneProgress);
    }
  }
}

// The plan's streams through a recorder of every stretch the writer asks for.
class RecordingSource final : public StreamSource {
 public:
  explicit RecordingSource(const ModelPlan& plan) : plan_(plan) {}
  void Fill(uint32_t begin, uint32_t end, uint8_t* samples, uint8_t* residuals) const override {
    plan_.Fill(begin, end, samples, residuals);
    std::lock_guard<std::mutex> lock(mutex_);
    stretches.push_back({begin, end});
  }
  mutable std::vector<std::pair<uint32_t, uint32_t>> stretches;

 private:
  const ModelPlan& plan_;
  mutable std::mutex mutex_;
};

// The encoder does not hold the streams whole: the writer has them produced a
// segment (with the history before it) at a time. The bytes, the retries and
// the progress are those over the whole streams, on any thread count, with
// blocks parsed again (restarts of the parse ahead), matches running past a
// segment's end (flat images, segments shorter than a match) and the analyses.
// Debug builds also check every read against the window's bounds.
TEST(StreamWriterTest, StreamsProducedASegmentAtATimeGiveTheSameBytes) {
  const WriterCase cases[] = {
      {"photo, default", "photo", 400, 300, Settings(2, true, false), kMaxCodedStreamBytes},
      {"photo, -M -S", "photo", 400, 300, Settings(3, true, true), kMaxCodedStreamBytes},
      {"photo, -F -R", "photo", 400, 300, Settings(0, false, false), kMaxCodedStreamBytes},
      {"photo, small limit, statistics", "photo", 320, 240, Settings(3, true, true), 6000},
      {"noise, small limit", "noise", 200, 150, Settings(2, true, false), 5000},
      {"gradient, long matches", "gradient", 700, 500, Settings(2, true, true), kMaxCodedStreamBytes},
      {"flat, long matches", "flat", 600, 400, Settings(1, true, false), kMaxCodedStreamBytes},
      {"stripes, small segments, tiny limit", "stripes", 48, 40, Settings(0, false, false), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    MakeCase({c.name, c.pattern, c.width, c.height}, image);
    std::ostringstream console;
    ModelStreams whole;
    SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, whole);
    const SampleStreams wholeView{whole.samples.data(), whole.residuals.data(), whole.length, &whole.segments, &image};
    ModelPlan plan;
    PlanModel(image, 0xFFFFFFFFu, ClockNow(), console, plan);
    uint32_t largest = 0;
    for (uint32_t k = 0, begin = 0; k < plan.segments.segmentCount; begin = plan.segments.segmentEnds[k++])
      largest = std::max(largest, plan.segments.segmentEnds[k] - begin);
    uint32_t wantRetries = 0;
    std::vector<uint32_t> wantProgress;
    const std::vector<uint8_t> want = WriteStream(wholeView, c.settings, c.limit, &wantRetries, &wantProgress);
    ASSERT_FALSE(want.empty());
    if (c.limit < kMaxCodedStreamBytes) {
      EXPECT_GT(wantRetries, 0u);
    }
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      RecordingSource source(plan);
      SampleStreams windowed;
      windowed.length = plan.length;
      windowed.segments = &plan.segments;
      windowed.image = &image;
      windowed.source = &source;
      StreamSettings settings = c.settings;
      settings.threads = threads;
      uint32_t retries = 0;
      std::vector<uint32_t> progress;
      EXPECT_EQ(WriteStream(windowed, settings, c.limit, &retries, &progress), want);
      EXPECT_EQ(retries, wantRetries);
      EXPECT_EQ(progress, wantProgress);
      ASSERT_FALSE(source.stretches.empty());
      for (const auto& [begin, end] : source.stretches) {
        EXPECT_LE(end, plan.length);
        EXPECT_LE(end - begin, largest + kWindowHistory + kSampleSlack) << begin << ".." << end;
      }
    }
  }
}

// An exception on the coding side (a progress callback that cancels, a block
// that cannot be made to fit) ends the writer with that exception, the parse
// ahead stopped.
TEST(StreamWriterTest, ExceptionsLeaveTheWriterOnAnyThreadCount) {
  BitmapImage image;
  MakePhotoLike(image, 320, 240);
  LatticeStreams s;
  BuildLatticeStreams(image, s);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    StreamSettings settings = Settings(2, true, false);
    settings.threads = threads;
    std::ostringstream out;
    ChunkWriter writer(out);
    ChunkStreamSink sink(writer);
    Coders coders;
    int reports = 0;
    const std::function<void(uint32_t)> cancel = [&](uint32_t) {
      if (++reports == 3) throw ERvkError(msg::kAbort);
    };
    writer.StartChunk("IDAT");
    EXPECT_THROW(WriteImageData(sink, coders.refs, s.view, settings, cancel), ERvkError);
    EXPECT_EQ(reports, 3);
    // Every block needs a retry and none ever fits: the parse is restarted
    // until the capacity runs out.
    EXPECT_THROW(WriteImageDataLimited(sink, coders.refs, s.view, settings, nullptr, 1, nullptr), ERvkError);
  }
}

// A whole file around a raw-coded stream: the decoder program reads it back
// to the same pixels.
#ifdef RVK_DECODER_PATH
void WriteRawFile(const BitmapImage& image, const LatticeStreams& s, const StreamSettings& settings,
                  const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  ChunkWriter writer(out);
  writer.WriteSignature();
  writer.StartChunk("IHDR");
  const uint32_t w = image.Width(), h = image.Height();
  const uint8_t ihdr[13] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                            uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                            8, 2, 0, 0, 0};
  writer.WriteBlock(ihdr, 13);
  writer.EndChunk();
  Coders coders;
  WriteDataChunks(writer, coders.refs, s.view, settings, nullptr);
  writer.StartChunk("IEND");
  writer.EndChunk();
}

BitmapImage* ReadBmp(const std::string& path, BitmapImage& image) {
  std::ifstream in(path, std::ios::binary);
  BmpDecoder decoder;
  decoder.ReadImage(in, image);
  return &image;
}

TEST(StreamWriterTest, DecoderReadsRawCodedStreams) {
  const ImageCase images[] = {
      {"noise", "noise", 300, 300},
      {"photo", "photo", 257, 190},
      {"stripes", "stripes", 64, 33},
      {"tiny", "gradient", 3, 2},
  };
  const StreamSettings settings[] = {Settings(0, false, false), Settings(2, true, false), Settings(3, true, true),
                                     Settings(1, false, true)};
  for (const auto& img : images) {
    BitmapImage image;
    MakeCase(img, image);
    LatticeStreams s;
    BuildLatticeStreams(image, s);
    for (const auto& st : settings) {
      SCOPED_TRACE(std::string(img.name) + " level " + std::to_string(st.compressionLevel));
      const std::string rvk = test::TempPath("raw.rvk"), bmp = test::TempPath("raw.bmp");
      WriteRawFile(image, s, st, rvk);
      const auto run = test::RunProgram({RVK_DECODER_PATH, rvk, bmp});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      BitmapImage decoded;
      ReadBmp(bmp, decoded);
      EXPECT_TRUE(test::SamePixels(image, decoded)) << run.out;
    }
  }
}
#endif

// End to end through both programs with every option: chunk framing, full
// "IDAT" chunks and the stream header of the level in the file; the same pixels
// after decoding.
#if defined(RVK_ENCODER_PATH) && defined(RVK_DECODER_PATH)
TEST(StreamWriterTest, ProgramsRoundTripEveryOption) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint8_t flag;
  };
  const Case cases[] = {
      {"default", {}, 0x9C},         {"-F", {"-F"}, 0x01},
      {"-M", {"-M"}, 0xDA},          {"-R", {"-R"}, 0x9C},
      {"-S", {"-S"}, 0x9C},          {"-C", {"-C"}, 0x9C},
      {"-F -R -S", {"-F", "-R", "-S"}, 0x01},
      {"-M -S -C", {"-M", "-S", "-C"}, 0xDA},
      {"-M -R -S -C", {"-M", "-R", "-S", "-C"}, 0xDA},
  };
  const ImageCase images[] = {
      {"noise", "noise", 300, 300},
      {"photo", "photo", 480, 360},
      {"gradient", "gradient", 640, 400},
  };
  for (const auto& img : images) {
    BitmapImage image;
    MakeCase(img, image);
    const std::string bmp = test::TempPath(std::string(img.name) + ".bmp");
    {
      std::ofstream out(bmp, std::ios::binary);
      BmpEncoder encoder;
      encoder.WriteImage(out, image);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(img.name) + " " + c.name);
      const std::string rvk = test::TempPath("e2e.rvk"), back = test::TempPath("e2e.bmp");
      std::vector<std::string> args = {RVK_ENCODER_PATH};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {bmp, rvk});
      const auto enc = test::RunProgram(args);
      ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
      const std::vector<uint8_t> file = test::ReadFileBytes(rvk);
      ASSERT_GT(file.size(), 11u);
      StreamReport r;
      ASSERT_TRUE(test::ReadChunks(file, 11, r)) << r.error;
      ASSERT_GE(r.data.size(), 6u);
      EXPECT_EQ(r.data[0], 0x78);
      EXPECT_EQ(r.data[1], c.flag);
      const auto dec = test::RunProgram({RVK_DECODER_PATH, rvk, back});
      ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
      EXPECT_EQ(dec.out.find("----->"), std::string::npos) << dec.out;
      BitmapImage original, decoded;
      ReadBmp(bmp, original);
      ReadBmp(back, decoded);
      EXPECT_TRUE(test::SamePixels(original, decoded));
    }
  }
}
#endif

}  // namespace
}  // namespace rvk
