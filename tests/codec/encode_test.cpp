// The encoder's pipeline as a whole: the chunks it adds around the stages and
// the refusals that come before any output.
#include "codec/encode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "container/chunk_writer.h"
#include "entropy/huffman_encoder.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "model/messages.h"
#include "test_support.h"

namespace rvk {
namespace {

// Packs the four arguments in field order: first target, first source, second target, second
// source.
ColorModelParams P(int t1, int s1, int t2, int s2) {
  return {static_cast<uint8_t>(t1), static_cast<uint8_t>(s1), static_cast<uint8_t>(t2), static_cast<uint8_t>(s2)};
}

TEST(ColorModelChunk, WrittenOnlyWhenFirstPairPresent) {
  struct Case {
    ColorModelParams params;
    bool written;
  };
  // Only the first case is written; each refused case has its first target equal to its first
  // source.
  const Case cases[] = {{P(2, 1, 0, 1), true}, {P(0, 0, 0, 0), false}, {P(1, 1, 0, 0), false}, {P(1, 1, 2, 0), false}};
  for (const auto& c : cases) {
    std::ostringstream os;
    ChunkWriter w(os);
    WriteColorModelChunk(w, c.params);
    EXPECT_EQ(!os.str().empty(), c.written) << int{c.params.target1} << int{c.params.source1};
  }
  std::ostringstream os;
  ChunkWriter w(os);
  WriteColorModelChunk(w, P(2, 1, 0, 1));
  // The length is given explicitly because the bytes contain NULs. They are a big-endian data
  // length of 1, the type, one data byte and a four-byte CRC.
  const std::string expected("\0\0\0\x01" "cmOd\x91\x2C\xA3\x12\xD2", 13);
  EXPECT_EQ(os.str(), expected);
}

TEST(EncodeImage, FailuresBeforeOutputLeaveTheStreamEmpty) {
  struct Case {
    const char* what;
    int8_t level;
    uint32_t mask;
    const char* message;
  };
  // Levels 4 and -1 lie outside the 0 to 3 that SearchLimitOf accepts, and mask 0 selects no
  // filter type.
  const Case cases[] = {{"level 4", 4, 0xFFFFFFFFu, msg::kInvalidCompressionLevel},
                        {"level -1", -1, 0xFFFFFFFFu, msg::kInvalidCompressionLevel},
                        {"no filter type", 2, 0, msg::kNoFiltersSelected}};
  for (const auto& c : cases) {
    BitmapImage image;
    test::MakeImage24(image, 40, 40, "gradient");
    ACEncoder distance, literal;
    bitBufferOutput extraBits;
    HuffmanEncoder codeLengths;
    EncoderCoders coders{distance, literal, extraBits, codeLengths};
    EncodeSettings settings;
    settings.compressionLevel = c.level;
    settings.predictorMask = c.mask;
    ColorModelParams params{1, 2, 0, 0};
    std::ostringstream output, console;
    try {
      // The progress callback ignores its argument; console output is collected in its own stream
      // and not checked.
      EncodeImage(image, output, settings, coders, params, [](uint32_t) {}, console);
      FAIL() << c.what;
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    // Each refusal must happen before the encoder writes any chunk.
    EXPECT_TRUE(output.str().empty()) << c.what;
  }
}

TEST(EncodeImage, SearchLimitPerLevel) {
  EXPECT_EQ(SearchLimitOf(0), 1u);
  EXPECT_EQ(SearchLimitOf(1), 64u);
  EXPECT_EQ(SearchLimitOf(2), 128u);
  // Level 3 uses the largest 32-bit value, in effect no search limit.
  EXPECT_EQ(SearchLimitOf(3), 0xFFFFFFFFu);
  for (int8_t bad : {int8_t{-1}, int8_t{4}, int8_t{-128}, int8_t{127}}) EXPECT_THROW(SearchLimitOf(bad), ERvkError);
}

}  // namespace
}  // namespace rvk
