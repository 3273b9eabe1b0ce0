// Previews of prefixes and thumbnails (RvkDecoder::ReadPreview, ReadThumbnail)
// on real photographs and on shapes around the lattice's edges: exact pixels
// wherever the data reached, full size, the normal decode for a whole file,
// and errors for damage but never for a prefix that merely ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "entropy/messages.h"
#include "image/exceptions.h"
#include "model/lattice.h"
#include "model/preview.h"
#include "model/walk_order.h"
#include "test_support.h"

namespace rvk {
namespace {

using Bytes = std::vector<uint8_t>;
using Info = RvkDecoder::PreviewInfo;

// Real photographs from the project's sample script (fetched once, then cached).
std::string SampleFolder() {
  static const std::string folder = [] {
    const std::string command = "bash '" RVK_SOURCE_DIR "/scripts/fetch-samples.sh' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  return folder;
}

void LoadPhoto(const std::string& name, BitmapImage& image) {
  std::ifstream file(SampleFolder() + "/" + name + ".bmp", std::ios::binary);
  ASSERT_TRUE(file) << "no sample photo " << name << " in '" << SampleFolder() << "'";
  BmpDecoder().ReadImage(file, image);
  ASSERT_EQ(image.BitCount(), 24u);
}

// The encoder transforms its image in place: it gets a copy.
Bytes Encode(const BitmapImage& original) {
  BitmapImage image;
  image.SetSize(0, 24, original.Width(), original.Height());
  if (original.PixelBytes() != 0) std::memcpy(image.PixelData(), original.PixelData(), original.PixelBytes());
  RvkEncoder encoder;
  std::ostringstream statistics, out;
  encoder.SetStatisticsStream(statistics);
  encoder.WriteImage(out, image);
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

Bytes Prefix(const Bytes& file, size_t n) { return Bytes(file.begin(), file.begin() + std::min(n, file.size())); }

// Silent decoders: the reconstruction's timing lines are not under test here.
struct Quiet {
  std::ostringstream sink;
  RvkDecoder decoder;
  Quiet() { decoder.SetConsoleStream(sink); }
};

Info Preview(const Bytes& bytes, BitmapImage& image) {
  Quiet q;
  return q.decoder.ReadPreview(bytes.data(), bytes.size(), image);
}

Info Thumbnail(const Bytes& bytes, uint32_t k, BitmapImage& image) {
  Quiet q;
  return q.decoder.ReadThumbnail(bytes.data(), bytes.size(), k, image);
}

void Decode(const Bytes& bytes, BitmapImage& image) {
  Quiet q;
  std::istringstream input(std::string(bytes.begin(), bytes.end()));
  q.decoder.ReadImage(input, image);
}

// The message a call throws; empty when it returns.
template <class Call>
std::string Failure(Call&& call) {
  try {
    call();
  } catch (const EGraphicsException& e) {
    return e.what();
  }
  return {};
}

struct ChunkSpan {
  size_t offset, length;  // of the whole chunk, and of its data
  std::string type;
};

std::vector<ChunkSpan> Chunks(const Bytes& file) {
  std::vector<ChunkSpan> chunks;
  for (size_t at = 11; at + 12 <= file.size();) {
    const uint32_t length = GetBigEndian32(file.data() + at);
    chunks.push_back({at, length, std::string(file.begin() + at + 4, file.begin() + at + 8)});
    at += 12 + length;
  }
  return chunks;
}

// Rewrites a chunk's CRC after its data were changed on purpose.
void FixCrc(Bytes& file, const ChunkSpan& chunk) {
  PutBigEndian32(file.data() + chunk.offset + 8 + chunk.length,
                 ChunkCrc(file.data() + chunk.offset + 4, file.data() + chunk.offset + 8, chunk.length));
}

const uint8_t* At(const BitmapImage& image, uint32_t x, uint32_t y) { return image.Row(y) + 3 * x; }

double Psnr(const BitmapImage& a, const BitmapImage& b) {
  double squares = 0;
  for (uint32_t y = 0; y < a.Height(); ++y)
    for (uint32_t i = 0; i < 3 * a.Width(); ++i) {
      const double d = double(a.Row(y)[i]) - double(b.Row(y)[i]);
      squares += d * d;
    }
  const double mse = squares / (3.0 * a.Width() * a.Height());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The pixels the preview counts as decoded are exactly the original's.
void ExpectDecodedPixelsExact(const BitmapImage& preview, const BitmapImage& original, const Info& info,
                              const std::string& where) {
  const std::vector<test::Pixel> walk = test::WalkOrder(original.Width(), original.Height());
  ASSERT_LE(info.progress.pixelsDecoded, walk.size()) << where;
  for (uint64_t i = 0; i < info.progress.pixelsDecoded; ++i) {
    const auto [x, y] = walk[i];
    ASSERT_EQ(std::memcmp(At(preview, x, y), At(original, x, y), 3), 0) << where << " pixel " << x << "," << y;
  }
  // Which is the whole grid of the finest complete level.
  EXPECT_GE(info.progress.pixelsDecoded,
            PixelsThroughLevel(original.Width(), original.Height(), info.progress.levelsComplete))
      << where;
}

// ---------------------------------------------------------------------------
// Real photographs cut at many points.

class PhotoPrefix : public ::testing::TestWithParam<const char*> {};

TEST_P(PhotoPrefix, EveryPrefixGivesAFullSizeImageExactAsFarAsItReached) {
  BitmapImage original;
  ASSERT_NO_FATAL_FAILURE(LoadPhoto(GetParam(), original));
  const Bytes file = Encode(original);
  const std::vector<ChunkSpan> chunks = Chunks(file);

  // Evenly spread cuts from the end of the header chunk on, and around every
  // later chunk: just after its type, inside its CRC, at its end.
  std::vector<size_t> cuts;
  for (int i = 0; i <= 24; ++i) cuts.push_back(36 + (file.size() - 36) * i / 24);
  for (size_t i = 1; i < chunks.size(); ++i) {
    const ChunkSpan& c = chunks[i];
    for (size_t at : {c.offset + 8, c.offset + 12 + c.length - 2, c.offset + 12 + c.length}) cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  const ChunkSpan& lastData = chunks[chunks.size() - 2];
  ASSERT_EQ(lastData.type, "IDAT");
  const size_t streamEnd = lastData.offset + 8 + lastData.length;
  BitmapImage reference;
  Decode(file, reference);
  ASSERT_TRUE(test::SamePixels(reference, original));
  const uint32_t levels = PreviewLevelCount(original.Width(), original.Height());
  Info last;
  for (size_t cut : cuts) {
    const std::string where = std::string(GetParam()) + " cut at " + std::to_string(cut) + " of " + std::to_string(file.size());
    BitmapImage preview;
    const Info info = Preview(Prefix(file, cut), preview);
    ASSERT_EQ(preview.Width(), original.Width()) << where;
    ASSERT_EQ(preview.Height(), original.Height()) << where;
    EXPECT_EQ(info.width, original.Width());
    EXPECT_EQ(info.height, original.Height());
    EXPECT_EQ(info.progress.levels, levels);
    ASSERT_NO_FATAL_FAILURE(ExpectDecodedPixelsExact(preview, original, info, where));
    // More bytes never reach less.
    EXPECT_GE(info.progress.levelsComplete, last.progress.levelsComplete) << where;
    EXPECT_GE(info.progress.pixelsDecoded, last.progress.pixelsDecoded) << where;
    // The fill is a picture of the photo, not of zeros or noise.
    if (info.progress.levelsComplete >= 2) {
      EXPECT_GT(Psnr(preview, original), 20.0) << where;
    }
    // Checked once the stream's last byte arrived, whatever follows it.
    EXPECT_EQ(info.verified, cut >= streamEnd) << where;
    if (info.verified) {
      EXPECT_TRUE(info.progress.Complete());
      EXPECT_TRUE(test::SamePixels(preview, reference)) << where;
    }
    last = info;
  }
  // Somewhere past the header the coarse grid arrives and later levels follow.
  EXPECT_EQ(last.progress.levelsComplete, levels);
}

INSTANTIATE_TEST_SUITE_P(Photos, PhotoPrefix, ::testing::Values("coffee", "camera"));

// A thumbnail is the original's pixels at the multiples of 2^k, for every k,
// beyond the coarse grid too; the coarse scales need only the file's start.
TEST(PhotoThumbnail, EqualsTheOriginalAtTheGridPositions) {
  BitmapImage original;
  ASSERT_NO_FATAL_FAILURE(LoadPhoto("coffee", original));
  Bytes file = Encode(original);
  const uint32_t coarse = LevelCount(original.Width(), original.Height());
  for (uint32_t k = 0; k <= coarse + 2; ++k) {
    BitmapImage thumbnail, expected;
    const Info info = Thumbnail(file, k, thumbnail);
    SubsampleGrid(original, k, expected);
    EXPECT_TRUE(test::SamePixels(thumbnail, expected)) << "k=" << k;
    EXPECT_EQ(info.width, original.Width());
    EXPECT_GE(info.progress.levelsComplete, LevelsForScale(original.Width(), original.Height(), k)) << "k=" << k;
    EXPECT_EQ(info.verified, k == 0);
  }

  // The coarse grid from a fifth of the file; the whole image needs all of it.
  const Bytes start = Prefix(file, file.size() / 5);
  BitmapImage thumbnail, expected;
  Thumbnail(start, coarse, thumbnail);
  SubsampleGrid(original, coarse, expected);
  EXPECT_TRUE(test::SamePixels(thumbnail, expected));
  EXPECT_EQ(Failure([&] { Thumbnail(start, 0, thumbnail); }), msg::kPrematureEndOfFile);
  // The whole image must reach the stream's checksum (the last data bytes).
  const ChunkSpan lastData = Chunks(file)[Chunks(file).size() - 2];
  ASSERT_EQ(lastData.type, "IDAT");
  EXPECT_EQ(Failure([&] { Thumbnail(Prefix(file, lastData.offset + 8 + lastData.length - 1), 0, thumbnail); }),
            msg::kPrematureEndOfFile);

  // Decoding stops with the levels: damage in the last chunk is never read.
  ASSERT_GT(lastData.offset, file.size() / 5);
  file[lastData.offset + 20] ^= 0x40;
  EXPECT_EQ(Failure([&] { Decode(file, thumbnail); }), msg::kInvalidCrc);
  EXPECT_EQ(Failure([&] { Thumbnail(file, coarse, thumbnail); }), "");
  EXPECT_TRUE(test::SamePixels(thumbnail, expected));
}

// ---------------------------------------------------------------------------
// Shapes around the lattice's edges.

struct Shape {
  uint32_t width, height;
  const char* pattern;
};

class ShapePreview : public ::testing::TestWithParam<Shape> {};

TEST_P(ShapePreview, ThumbnailsAndPreviewsAreExactWhereDecoded) {
  const Shape s = GetParam();
  BitmapImage original;
  test::MakeImage24(original, s.width, s.height, s.pattern, 7);
  const Bytes file = Encode(original);
  const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height) + " " + s.pattern;

  for (uint32_t k = 0; k <= 6; ++k) {
    BitmapImage thumbnail, expected;
    Thumbnail(file, k, thumbnail);
    SubsampleGrid(original, k, expected);
    EXPECT_EQ(thumbnail.Width(), (s.width + (1u << k) - 1) >> k) << name;
    EXPECT_TRUE(test::SamePixels(thumbnail, expected)) << name << " k=" << k;
  }
  for (int i = 0; i <= 8; ++i) {
    const size_t cut = 36 + (file.size() - 36) * i / 8;
    BitmapImage preview;
    const Info info = Preview(Prefix(file, cut), preview);
    ASSERT_EQ(preview.Width(), s.width);
    ASSERT_EQ(preview.Height(), s.height);
    ASSERT_NO_FATAL_FAILURE(ExpectDecodedPixelsExact(preview, original, info, name + " cut " + std::to_string(cut)));
    if (i == 8) {
      EXPECT_TRUE(info.verified && test::SamePixels(preview, original)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, ShapePreview,
                         ::testing::Values(Shape{1, 1, "noise"}, Shape{1, 40, "gradient"}, Shape{40, 1, "noise"},
                                           Shape{3, 5, "noise"}, Shape{31, 33, "gradient"}, Shape{61, 77, "noise"},
                                           Shape{100, 250, "grey"}, Shape{130, 97, "gradient"},
                                           Shape{0, 0, "flat"}, Shape{0, 9, "flat"}));

// ---------------------------------------------------------------------------
// Where a prefix is no image yet, and where it is damaged.

// 11 signature bytes, then the header chunk (25 bytes), then "cmOd" (13).
TEST(PrefixErrors, CutInsideTheSignatureOrTheHeaderChunk) {
  BitmapImage original;
  test::MakeImage24(original, 64, 64, "gradient");
  const Bytes file = Encode(original);
  ASSERT_EQ(Chunks(file)[0].type, "IHDR");
  for (size_t cut : {0, 1, 10, 11, 12, 18, 19, 20, 30, 35}) {
    BitmapImage image;
    EXPECT_EQ(Failure([&] { Preview(Prefix(file, cut), image); }), msg::kPrematureEndOfFile) << cut;
    EXPECT_EQ(Failure([&] { Thumbnail(Prefix(file, cut), 3, image); }), msg::kPrematureEndOfFile) << cut;
  }
  // Bytes that are not the signature, shorter or longer than it.
  BitmapImage image;
  for (size_t n : {6, 20, 40}) {
    Bytes wrong = Prefix(file, n);
    wrong[3] = 'X';
    EXPECT_EQ(Failure([&] { Preview(wrong, image); }), msg::kNotRvkLsFile) << n;
    EXPECT_EQ(Failure([&] { Thumbnail(wrong, 1, image); }), msg::kNotRvkLsFile) << n;
  }
  // A first chunk that is not the header, cut short.
  Bytes other = Prefix(file, 30);
  std::memcpy(other.data() + 15, "tEXt", 4);
  EXPECT_EQ(Failure([&] { Preview(other, image); }), msg::kMissingIhdrBlock);
}

// Past the header there is an image, if not a pixel of it yet.
TEST(PrefixErrors, HeaderWithoutImageDataIsABlackPreview) {
  BitmapImage original;
  test::MakeImage24(original, 64, 48, "grey");  // grey: the colour model is in force
  const Bytes file = Encode(original);
  const std::vector<ChunkSpan> chunks = Chunks(file);
  ASSERT_EQ(chunks[1].type, "cmOd");
  ASSERT_EQ(chunks[2].type, "IDAT");
  // After the header; inside the colour model; inside the stream's header; at its first block.
  for (size_t cut : {size_t{36}, size_t{40}, chunks[2].offset + 9, chunks[2].offset + 11}) {
    BitmapImage image;
    const Info info = Preview(Prefix(file, cut), image);
    EXPECT_EQ(info.progress.levelsComplete, 0u) << cut;
    EXPECT_EQ(info.progress.pixelsDecoded, 0u) << cut;
    EXPECT_FALSE(info.verified);
    ASSERT_EQ(image.Width(), 64u);
    ASSERT_EQ(image.Height(), 48u);
    for (uint32_t y = 0; y < 48; ++y)
      for (uint32_t x = 0; x < 64 * 3; ++x) ASSERT_EQ(image.Row(y)[x], 0) << cut;
  }
}

TEST(PrefixErrors, DamageWithinThePrefixIsStillAnError) {
  BitmapImage original;
  ASSERT_NO_FATAL_FAILURE(LoadPhoto("coffee", original));
  const Bytes file = Encode(original);
  const std::vector<ChunkSpan> chunks = Chunks(file);
  const ChunkSpan& header = chunks[0];
  const ChunkSpan& data = chunks[2];
  ASSERT_EQ(data.type, "IDAT");
  ASSERT_EQ(chunks[3].type, "IDAT");
  const size_t dataEnd = data.offset + 12 + data.length;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    size_t cut;
    const char* message;
  };
  const Case cases[] = {
      {"header data", [&](Bytes& f) { f[header.offset + 10] ^= 1; }, dataEnd + 100, msg::kInvalidCrc},
      {"whole data chunk", [&](Bytes& f) { f[data.offset + 5000] ^= 0x10; }, dataEnd + 100, msg::kInvalidCrc},
      {"the CRC bytes that arrived", [&](Bytes& f) { f[dataEnd - 3] ^= 1; }, dataEnd - 2, msg::kInvalidCrc},
      // Bad data: a stream header that is not deflate's, under a valid CRC and in a cut chunk.
      {"stream header, whole chunk", [&](Bytes& f) { f[data.offset + 8] = 0x79; FixCrc(f, data); }, dataEnd + 100,
       msg::kNotDeflateMethod},
      {"stream header, cut chunk", [&](Bytes& f) { f[data.offset + 8] = 0x79; }, data.offset + 3000,
       msg::kNotDeflateMethod},
      {"a critical chunk we do not know", [&](Bytes& f) { std::memcpy(f.data() + chunks[1].offset + 4, "XXXX", 4);
                                                          FixCrc(f, chunks[1]); }, dataEnd, msg::kUnknownCriticalChunk},
      // A whole file must pass its checksum, as for the normal decode.
      {"checksum of a whole file", [&](Bytes& f) {
         const ChunkSpan& last = chunks[chunks.size() - 2];
         f[last.offset + 8 + last.length - 1] ^= 1;
         FixCrc(f, last);
       }, file.size(), msg::kStreamChecksumError},
  };
  for (const Case& c : cases) {
    Bytes damaged = file;
    c.damage(damaged);
    BitmapImage image;
    EXPECT_EQ(Failure([&] { Preview(Prefix(damaged, c.cut), image); }), c.message) << c.what;
  }
}

}  // namespace
}  // namespace rvk
