/*
 * Round-trip and error tests for the range coder pair (ACEncoder/ACDecoder) and for the
 * least-significant-bit-first output buffer. Each encoder test runs ResetBlock, CountSymbol for
 * every symbol, BuildModel, then EncodeSymbol and FinishStream, and checks the model's
 * frequencies, bit lengths and packed description along the way. AppendModelAndData lays the
 * description, a two-byte size and the coded bytes into one buffer. ACDecoder::StartBlock then
 * reads that buffer through a VectorBitReader, given the alphabet size and the encoder's lengths,
 * and DecodeSymbol must return the original sequence. Table-driven cases feed damaged lengths and
 * bytes to the decoder and compare the thrown message, and a fuzz loop checks that decoded symbols
 * stay inside the alphabet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "entropy/bit_reader.h"
#include "entropy/messages.h"
#include "entropy/range_decoder.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

using Counts = std::vector<uint32_t>;  // 288 entries

// What StartBlock reads, laid out as the stream writer does: description bytes,
// the coded-stream byte count (16 bits little-endian), the coded bytes.
void AppendModelAndData(const ACEncoder& coder, std::vector<uint8_t>& out) {
  // The description comes first because StartBlock reads it before the size field and the coded
  // bytes.
  out.insert(out.end(), coder.Description(), coder.Description() + coder.DescriptionSize());
  // Low byte first, then the high byte. A size of 300 (0x012C) is written as 0x2C, 0x01. Only the
  // low 16 bits of the size fit in this field.
  out.push_back(static_cast<uint8_t>(coder.CodedSize() & 0xFF));
  out.push_back(static_cast<uint8_t>(coder.CodedSize() >> 8));
  out.insert(out.end(), coder.CodedStream(), coder.CodedStream() + coder.CodedSize());
}

// Each symbol s appears counts[s] times, so the encoder sees exactly the counts of the case. The
// fixed seed keeps the order reproducible across runs.
std::vector<uint32_t> Shuffled(const Counts& counts, uint32_t seed) {
  std::vector<uint32_t> symbols;
  for (uint32_t s = 0; s < counts.size(); ++s) symbols.insert(symbols.end(), counts[s], s);
  std::mt19937 rng(seed);
  std::shuffle(symbols.begin(), symbols.end(), rng);
  return symbols;
}

// Alphabet size the stream would send: one past the highest present symbol.
uint32_t UsedAlphabet(const uint8_t* lengths) {
  // Scans down from the top of the alphabet. If only symbols 0 and 7 have lengths, n stops at 8.
  // If every length is zero, it returns 0.
  uint32_t n = kACSymbolCount;
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

// Returns the message of an EGraphicsException thrown by f, or a fixed text when nothing throws.
// Exceptions of any other type pass through to the caller.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const EGraphicsException& e) {
    return e.what();
  }
  return "(no exception)";
}

// One distribution for the parameterised model test. expectedFrequencies lists only the symbols
// worth pinning; an empty list means only the general invariants are checked.
struct ModelCase {
  const char* name;
  std::function<Counts()> counts;
  std::vector<std::pair<uint32_t, uint32_t>> expectedFrequencies;  // symbol, frequency
};

// Every symbol starts at zero. A symbol listed twice keeps its last count.
Counts Sparse(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  Counts c(kACSymbolCount, 0);
  for (auto [s, n] : entries) c[s] = n;
  return c;
}

// Worked numbers. TwoSymbols has counts 3:1, which scale to 24576:8192 and sum to 32768.
// ThreeEqual gives 32768/3 = 10922 each (sum 32766), and the two left over go to the lowest
// symbol, 0, giving 10924. In TieLowestSymbolTakesCorrection, the shares 14246, 14246 and 4274 sum
// to 32766, so symbol 5 receives the extra 2. A single present symbol gets 32767, not 32768.
const ModelCase kModelCases[] = {
    {"OneSymbolOnce", [] { return Sparse({{256, 1}}); }, {{256, 32767}}},
    {"OneDistanceSymbolManyTimes", [] { return Sparse({{7, 70000}}); }, {{7, 32767}}},
    {"TwoSymbols", [] { return Sparse({{0, 3}, {256, 1}}); }, {{0, 24576}, {256, 8192}}},
    {"UniformOver288", [] { return Counts(kACSymbolCount, 100); }, {}},
    {"HighlySkewed", [] { return Sparse({{0, 100000}, {1, 1}}); }, {{0, 32767}, {1, 1}}},
    // 287 symbols scale below 1 and are raised to 1; the big one absorbs the excess.
    {"TinyCountsNegativeCorrection",
     [] {
       // Worked: 287 symbols take frequency 1 each, and symbol 100 receives the rest, 32768 - 287
       // = 32481.
       Counts c(kACSymbolCount, 1);
       c[100] = 100000;
       return c;
     },
     {{100, 32481}, {0, 1}, {287, 1}}},
    {"TieLowestSymbolTakesCorrection", [] { return Sparse({{5, 10}, {9, 10}, {10, 3}}); },
     {{5, 14248}, {9, 14246}, {10, 4274}}},
    {"ThreeEqual", [] { return Sparse({{0, 1}, {1, 1}, {2, 1}}); }, {{0, 10924}, {1, 10922}, {2, 10922}}},
    {"LiteralLikeLongBlock",
     [] {
       Counts c(kACSymbolCount, 0);
       // Counts halve every eight literals and reach 0 from s = 96 on (3000 >> 12 = 0). The min
       // keeps the shift amount below 32.
       for (uint32_t s = 0; s < 256; ++s) c[s] = 3000 >> std::min<uint32_t>(s / 8, 31);
       c[256] = 1;
       // Length-like symbols 257..285 get counts from 300 down to 20 in steps of 10.
       for (uint32_t s = 257; s < 286; ++s) c[s] = 300 - 10 * (s - 257);
       return c;
     },
     {}},
    {"DistanceAlphabet",
     [] {
       Counts c(kACSymbolCount, 0);
       // Each of the 30 distance symbols gets a count between 1 and 200, so none is absent.
       for (uint32_t s = 0; s < 30; ++s) c[s] = 1 + (s * 37) % 200;
       return c;
     },
     {}},
    // Symbols on both sides of 256 without 256 itself: the decoder's split must
    // still tell 250 from 506 - 256.
    {"HighSymbolsWithout256", [] { return Sparse({{250, 5}, {255, 3}, {257, 4}, {287, 2}}); }, {}},
};

class RangeCoderModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(RangeCoderModelTest, ModelInvariantsAndRoundTrip) {
  const ModelCase& param = GetParam();
  const Counts counts = param.counts();
  // A fixed seed, so a failure at a given index can be reproduced.
  const std::vector<uint32_t> symbols = Shuffled(counts, 12345);

  ACEncoder encoder;
  encoder.ResetBlock();
  for (uint32_t s : symbols) encoder.CountSymbol(s);
  encoder.BuildModel();
  // Asserted rather than expected, because the checks below read the model's arrays.
  ASSERT_TRUE(encoder.HasModel());

  // Model invariants: frequencies sum to 32768 (32767 with one symbol), a
  // symbol has a frequency iff it was counted, lengths are bit widths.
  const uint32_t* freq = encoder.Counts();
  const uint8_t* lengths = encoder.FreqLengths();
  uint32_t present = 0;
  uint32_t sum = 0;
  // Sum of (length - 1) over present symbols. The top bit of each frequency is implied by its
  // length, so it is never stored.
  uint32_t descriptionBits = 0;
  for (uint32_t s = 0; s < kACSymbolCount; ++s) {
    EXPECT_EQ(freq[s] != 0, counts[s] != 0) << s;
    // For example, frequency 24576 has bit width 15 and 8192 has bit width 14. No frequency is
    // 32768 or larger, so 15 is the ceiling.
    EXPECT_EQ(lengths[s], std::bit_width(freq[s])) << s;
    EXPECT_LE(lengths[s], 15) << s;
    if (freq[s] != 0) {
      // The cumulative frequency of a present symbol is the sum of all lower symbols' frequencies,
      // which is the running sum at this point.
      EXPECT_EQ(encoder.CumFreqs()[s], sum) << s;
      ++present;
      descriptionBits += lengths[s] - 1;
    }
    sum += freq[s];
  }
  EXPECT_EQ(sum, present == 1 ? 32767u : 32768u);
  for (auto [s, f] : param.expectedFrequencies) EXPECT_EQ(freq[s], f) << "symbol " << s;
  if (present == 1) {
    // 32767 has bit width 15, which leaves 14 stored bits, which fit in 2 bytes.
    EXPECT_EQ(descriptionBits, 14u);
    EXPECT_EQ(encoder.DescriptionSize(), 2u);
  }

  // The description carries each frequency without its top bit, bit 0 first.
  ASSERT_EQ(encoder.DescriptionSize(), (descriptionBits + 7) / 8);
  {
    VectorBitReader description(encoder.Description(), encoder.DescriptionSize());
    for (uint32_t s = 0; s < kACSymbolCount; ++s) {
      if (lengths[s] == 0) continue;
      // Puts the implied top bit back. With length 14 and 13 stored bits, a read of 0 gives 8192.
      uint32_t f = description.ReadBits(lengths[s] - 1) | (1u << (lengths[s] - 1));
      ASSERT_EQ(f, freq[s]) << s;
    }
  }

  for (uint32_t s : symbols) encoder.EncodeSymbol(s);
  encoder.FinishStream();
  ASSERT_GE(encoder.CodedSize(), 5u);
  // Must fit the two-byte size field that AppendModelAndData writes.
  ASSERT_LE(encoder.CodedSize(), 65535u);
  EXPECT_EQ(encoder.CodedStream()[0], 0) << "the initial cache byte leads every coded stream";

  // Lay out behind three used bits of a header byte, with a marker byte after.
  std::vector<uint8_t> stream = {0x05};
  AppendModelAndData(encoder, stream);
  // A marker after the block shows whether StartBlock consumed exactly the description, the size
  // and the coded bytes.
  stream.push_back(0xA5);
  VectorBitReader reader(stream);
  EXPECT_EQ(reader.ReadBits(3), 5u);

  const uint32_t n = UsedAlphabet(lengths);
  ACDecoder decoder;
  decoder.StartBlock(reader, n, lengths);
  ASSERT_TRUE(decoder.HasModel());
  // The decoder rebuilds the same total from the lengths and description, including 32767 for a
  // single symbol.
  EXPECT_EQ(decoder.FrequencyTotal(), sum);
  for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(decoder.DecodeSymbol(), symbols[i]) << "at " << i;
  // A valid stream never needs bytes beyond those received.
  EXPECT_EQ(decoder.ReadPosition(), decoder.CodedSize());
  // Read after every symbol has been decoded, so the decoder holds the coded bytes by then, and
  // the reader stands just past them.
  EXPECT_EQ(reader.ReadByte(), 0xA5);
}

// Names each instance after its case, so failures show the distribution.
INSTANTIATE_TEST_SUITE_P(Distributions, RangeCoderModelTest, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCoderTest, RandomDistributionsRoundTripWithBothCodersBackToBack) {
  std::mt19937 rng(2024);
  ACEncoder literal;
  ACEncoder distance;
  ACDecoder literalDecoder;
  ACDecoder distanceDecoder;
  for (int iteration = 0; iteration < 150; ++iteration) {
    // Reusing the coders checks that ResetBlock clears every trace of a block.
    literal.ResetBlock();
    distance.ResetBlock();
    // The alphabet size is 1..288. Each skew step redraws s in [0, s], pulling symbols toward 0,
    // and skew 0 keeps the draw uniform.
    const uint32_t alphabet = 1 + rng() % 288;
    const uint32_t skew = rng() % 12;
    const uint32_t length = 1 + rng() % 4000;
    std::vector<uint32_t> lit;
    std::vector<uint32_t> dist;
    for (uint32_t i = 0; i < length; ++i) {
      uint32_t s = rng() % alphabet;
      for (uint32_t k = 0; k < skew && s > 0; ++k) s = rng() % (s + 1);
      lit.push_back(s);
      // On every third iteration no distance symbols are made, so the distance coder has no model.
      // The min of two draws favours small distance symbols.
      if (iteration % 3 != 0 && rng() % 4 == 0) dist.push_back(std::min<uint32_t>(rng() % 30, rng() % 30));
    }
    for (uint32_t s : lit) literal.CountSymbol(s);
    for (uint32_t s : dist) distance.CountSymbol(s);
    literal.BuildModel();
    distance.BuildModel();
    ASSERT_EQ(distance.HasModel(), !dist.empty());
    for (uint32_t s : lit) literal.EncodeSymbol(s);
    for (uint32_t s : dist) distance.EncodeSymbol(s);
    literal.FinishStream();
    distance.FinishStream();

    std::vector<uint8_t> stream;
    AppendModelAndData(literal, stream);
    // A coder without a model contributes no bytes at all, not even a size field.
    if (distance.HasModel()) AppendModelAndData(distance, stream);
    stream.push_back(0x3C);
    VectorBitReader reader(stream);
    literalDecoder.StartBlock(reader, UsedAlphabet(literal.FreqLengths()), literal.FreqLengths());
    // A coder without a model takes its zero lengths and reads nothing.
    distanceDecoder.StartBlock(reader, std::max(1u, UsedAlphabet(distance.FreqLengths())), distance.FreqLengths());
    // The marker comes straight after both StartBlocks, before any decoding. Both decoders must
    // therefore have taken their whole sections up front.
    ASSERT_EQ(reader.ReadByte(), 0x3C) << iteration;
    for (uint32_t s : lit) ASSERT_EQ(literalDecoder.DecodeSymbol(), s) << iteration;
    for (uint32_t s : dist) ASSERT_EQ(distanceDecoder.DecodeSymbol(), s) << iteration;
    EXPECT_EQ(literalDecoder.ReadPosition(), literalDecoder.CodedSize());
    EXPECT_EQ(distanceDecoder.ReadPosition(), distanceDecoder.CodedSize());
    EXPECT_EQ(distanceDecoder.HasModel(), !dist.empty());
  }
}

TEST(RangeCoderTest, NothingCountedGivesNoModelAndTheDecoderReadsNothing) {
  ACEncoder encoder;
  encoder.ResetBlock();
  encoder.BuildModel();
  EXPECT_FALSE(encoder.HasModel());
  for (uint32_t s = 0; s < kACSymbolCount; ++s) ASSERT_EQ(encoder.FreqLengths()[s], 0);
  EXPECT_EQ(encoder.DescriptionSize(), 0u);

  const std::vector<uint8_t> stream = {0x77};
  VectorBitReader reader(stream);
  ACDecoder decoder;
  // With all-zero lengths, StartBlock reads no bits, so the 0x77 byte is still next.
  decoder.StartBlock(reader, 30, encoder.FreqLengths());
  EXPECT_FALSE(decoder.HasModel());
  EXPECT_EQ(reader.ReadByte(), 0x77);
  EXPECT_EQ(What([&] { decoder.DecodeSymbol(); }), msg::kACNoModel);
  // A decoder that never ran StartBlock fails in the same way as one given an empty model.
  ACDecoder fresh;
  EXPECT_EQ(What([&] { fresh.DecodeSymbol(); }), msg::kACNoModel);
}

TEST(RangeCoderTest, EncoderRejectsBadSymbols) {
  ACEncoder encoder;
  encoder.ResetBlock();
  // 288 is one past the last index of the 288-symbol alphabet.
  EXPECT_EQ(What([&] { encoder.CountSymbol(288); }), msg::kCountIndexOutOfRange);
  encoder.CountSymbol(3);
  encoder.BuildModel();
  EXPECT_EQ(What([&] { encoder.EncodeSymbol(288); }), msg::kSymbolIndexOutOfRange);
  // Symbol 4 was never counted, so it has no frequency and no code.
  EXPECT_EQ(What([&] { encoder.EncodeSymbol(4); }), msg::kMissingArithmeticCode);
}

// A block whose literals stand in for unprofitable matches can hold far more
// than 65,536 symbols; the coded buffer grows instead of overflowing, and what
// was emitted before growing stays as it was.
TEST(RangeCoderTest, CodedBufferGrowsPastItsInitialSize) {
  std::mt19937 rng(7);
  std::vector<uint32_t> symbols(300000);
  for (auto& s : symbols) s = rng() % 288;
  ACEncoder whole;
  ACEncoder prefix;
  // Both coders get identical models, so their coded bytes can be compared directly.
  for (ACEncoder* e : {&whole, &prefix}) {
    e->ResetBlock();
    for (uint32_t s : symbols) e->CountSymbol(s);
    e->BuildModel();
  }
  for (uint32_t s : symbols) whole.EncodeSymbol(s);
  whole.FinishStream();
  // The prefix coder stops after 20000 symbols without FinishStream. Its bytes so far must match
  // the start of the stream that grew well past 131072 bytes.
  for (size_t i = 0; i < 20000; ++i) prefix.EncodeSymbol(symbols[i]);
  EXPECT_GT(whole.CodedSize(), 2u * 65536 + 64);
  EXPECT_LT(whole.CodedSize(), 300000u * 9 / 8 + 16);  // about 8.17 bits per symbol
  ASSERT_GT(prefix.CodedSize(), 1000u);
  EXPECT_TRUE(std::equal(prefix.CodedStream(), prefix.CodedStream() + prefix.CodedSize(), whole.CodedStream()));
}

struct DecoderErrorCase {
  const char* name;
  uint32_t n;
  std::vector<uint8_t> lengths;
  std::vector<uint8_t> stream;
  uint32_t symbolsToDecode;  // after StartBlock
  const char* message;
};

// Repeat and Concat build byte streams for the error table.
std::vector<uint8_t> Repeat(uint8_t value, size_t n) { return std::vector<uint8_t>(n, value); }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses the DEFLATE fixed-code lengths as frequency bit widths. Each length L implies a frequency
// of at least 2^(L-1): 144·128 + 112·256 + 24·64 + 8·128 = 49664, which is more than 32768.
std::vector<uint8_t> FixedCodeLengths() {
  std::vector<uint8_t> l(288, 8);
  for (int i = 144; i < 256; ++i) l[i] = 9;
  for (int i = 256; i < 280; ++i) l[i] = 7;
  return l;
}

// Worked cases. Three lengths of 15 imply at least 3·16384. Two 15-bit lengths need 28 description
// bits, which is 4 bytes, but DescriptionTruncated has only 2. CodedBytesTruncated declares 100
// coded bytes but supplies 10. FewerCodedBytesThanThePrime declares 3. ReadPastCodedBytes sends
// the 4 description bytes and a size of 5, then asks for 200 one-bit symbols.
const DecoderErrorCase kDecoderErrorCases[] = {
    {"FrequenciesAbove32768", 3, {15, 15, 15}, Repeat(0, 64), 0, msg::kNoCorrectFrequenciesAC},
    {"FixedCodeLengthsOverflow", 288, FixedCodeLengths(), Repeat(0, 400), 0, msg::kNoCorrectFrequenciesAC},
    {"LengthAbove16", 2, {1, 17}, Repeat(0, 64), 0, msg::kNoCorrectFrequenciesAC},
    {"AlphabetTooLarge", 289, std::vector<uint8_t>(289, 1), Repeat(0, 64), 0, msg::kACTooManySymbols},
    {"DescriptionTruncated", 2, {15, 15}, {0x00, 0x00}, 0, msg::kPrematureEndOfFile},
    {"CodedBytesTruncated", 1, {1}, Concat({{100, 0}, Repeat(0, 10)}), 0, msg::kPrematureEndOfFile},
    {"FewerCodedBytesThanThePrime", 1, {1}, {3, 0, 0, 0, 0}, 0, msg::kACReadPastEnd},
    // Total 1: the quotient of an all-ones code is far beyond it.
    {"ValueBeyondTotal", 1, {1}, {5, 0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 1, msg::kACValueOutOfRange},
    // Two halves of the range: every symbol costs one bit, so five bytes run out.
    {"ReadPastCodedBytes", 2, {15, 15}, Concat({Repeat(0, 4), {5, 0}, Repeat(0, 5)}), 200, msg::kACReadPastEnd},
    {"DecodeWithoutModel", 19, std::vector<uint8_t>(19, 0), {}, 1, msg::kACNoModel},
};

class RangeDecoderErrorTest : public ::testing::TestWithParam<DecoderErrorCase> {};

TEST_P(RangeDecoderErrorTest, CorruptInputThrowsItsMessage) {
  const DecoderErrorCase& c = GetParam();
  VectorBitReader reader(c.stream);
  ACDecoder decoder;
  EXPECT_EQ(What([&] {
              // StartBlock and the decode loop share one lambda, so an error from either stage is
              // captured.
              decoder.StartBlock(reader, c.n, c.lengths.data());
              for (uint32_t i = 0; i < c.symbolsToDecode; ++i) decoder.DecodeSymbol();
            }),
            c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeDecoderErrorTest, ::testing::ValuesIn(kDecoderErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random length sets over random bytes: every outcome is a valid symbol of the
// alphabet or one of our messages, never a read outside the buffers (the
// sanitizer build checks that).
TEST(RangeDecoderFuzzTest, RandomModelsAndBytesNeverEscapeTheBuffers) {
  std::mt19937 rng(99);
  ACDecoder decoder;
  ACEncoder model;
  uint32_t decodedSymbols = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const uint32_t n = 1 + rng() % 288;
    std::vector<uint8_t> lengths(n, 0);
    // Half the sets fit 32768 by construction so that decoding gets exercised.
    const uint32_t maxLength = iteration % 2 ? 15 : std::bit_width(32768u / n) - 1;
    const uint32_t zeroPercent = rng() % 100;
    for (auto& l : lengths)
      if (rng() % 100 >= zeroPercent) l = static_cast<uint8_t>(1 + rng() % maxLength);
    if (iteration % 4 == 3) {  // lengths of a real model, so random bytes decode for long
      model.ResetBlock();
      for (uint32_t i = 0, count = 1 + rng() % 2000; i < count; ++i) model.CountSymbol(rng() % n);
      model.BuildModel();
      lengths.assign(model.FreqLengths(), model.FreqLengths() + n);
    }
    std::vector<uint8_t> stream;
    if (iteration % 4 == 0) {
      // Zero to 599 random bytes, with no attempt at a valid layout.
      stream.resize(rng() % 600);  // no structure at all
      for (auto& b : stream) b = static_cast<uint8_t>(rng());
    } else {
      // Random description bits and coded bytes behind a coded size that is
      // right, or off by a little.
      uint32_t bits = 0;
      for (uint8_t l : lengths) bits += l ? l - 1 : 0;
      const uint32_t coded = rng() % 400;
      // When iteration % 3 == 0, the declared size is coded + [0,7] - min(coded,4). With coded =
      // 10 and a draw of 2, it declares 8.
      const uint32_t declared = iteration % 3 ? coded : coded + rng() % 8 - std::min<uint32_t>(coded, 4);
      stream.resize((bits + 7) / 8);
      for (auto& b : stream) b = static_cast<uint8_t>(rng());
      // Replaces the random description bits with the real model's description, which has the same
      // byte count for the same lengths.
      if (iteration % 4 == 3) stream.assign(model.Description(), model.Description() + model.DescriptionSize());
      stream.push_back(static_cast<uint8_t>(declared));
      stream.push_back(static_cast<uint8_t>(declared >> 8));
      for (uint32_t i = 0; i < coded; ++i) stream.push_back(static_cast<uint8_t>(rng()));
    }
    VectorBitReader reader(stream);
    try {
      decoder.StartBlock(reader, n, lengths.data());
      for (int i = 0; i < 5000; ++i) {
        uint32_t s = decoder.DecodeSymbol();
        // Every returned symbol must lie inside the alphabet and have a nonzero length.
        ASSERT_LT(s, n);
        ASSERT_NE(lengths[s], 0);
        ++decodedSymbols;
      }
    } catch (const ERvkError& e) {
      // rfind with position 0 tests for a prefix. Any message is accepted except one that starts
      // with the internal-error text.
      ASSERT_NE(std::string(e.what()).rfind("INTERNAL ERROR - ", 0), 0u) << e.what();
    }
  }
  // Makes sure the loops actually reach deep decoding, not just early failures.
  EXPECT_GT(decodedSymbols, 100000u);
}

// bytes are the completed bytes. partial and bitCount describe the bits still waiting in the
// unfinished byte.
struct PutBitsCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> puts;  // value, bit count
  std::vector<uint8_t> bytes;                       // whole bytes
  uint8_t partial;
  uint32_t bitCount;
};

// Worked: 0x5 in 3 bits, then 0x1F shifted up by 3, gives 0xF8 | 0x05 = 0xFD. 0xABC in 12 bits
// gives byte 0xBC and leaves 0xA pending in 4 bits.
const PutBitsCase kPutBitsCases[] = {
    {"Nothing", {}, {}, 0, 0},
    {"OneBit", {{1, 1}}, {}, 0x01, 1},
    {"ZeroBitsAddNothing", {{0xFF, 0}, {1, 1}}, {}, 0x01, 1},
    {"FillsOneByteLowBitsFirst", {{0x5, 3}, {0x1F, 5}}, {0xFD}, 0, 0},
    {"TwelveBits", {{0xABC, 12}}, {0xBC}, 0x0A, 4},
    {"HighBitsOfValueIgnored", {{0xFFFFFFFF, 3}, {0, 13}}, {0x07, 0x00}, 0, 0},
    {"LengthThenDistanceExtras", {{0x1FFF, 13}, {0x1F, 5}}, {0xFF, 0xFF}, 0x03, 2},
    {"ThirtyTwoBits", {{1, 1}, {0x89ABCDEF, 32}}, {0xDF, 0x9B, 0x57, 0x13}, 0x01, 1},
};

class BitBufferTest : public ::testing::TestWithParam<PutBitsCase> {};

TEST_P(BitBufferTest, PacksLeastSignificantBitFirst) {
  const PutBitsCase& c = GetParam();
  bitBufferOutput bits;
  // Leaves 10 bits behind, so each case also checks that ClearBits resets both the bytes and the
  // pending bits.
  bits.PutBits(0x3FF, 10);  // leftovers of an earlier block
  bits.ClearBits();
  for (auto [value, n] : c.puts) bits.PutBits(value, n);
  ASSERT_EQ(bits.ByteCount(), c.bytes.size());
  EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), bits.Bytes()));
  EXPECT_EQ(bits.PartialByte(), c.partial);
  EXPECT_EQ(bits.BitCount(), c.bitCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, BitBufferTest, ::testing::ValuesIn(kPutBitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitBufferTest, GrowsPastItsInitialSize) {
  bitBufferOutput bits;
  const uint32_t total = 4 * 65536 + 3;
  for (uint32_t i = 0; i < total; ++i) {
    // The low nibble goes first, then the high nibble, so completed byte i equals i mod 256. The
    // final 3 bits of 5 stay pending.
    bits.PutBits(i & 0x0F, 4);
    bits.PutBits((i >> 4) & 0x0F, 4);
  }
  bits.PutBits(5, 3);
  ASSERT_EQ(bits.ByteCount(), total);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(bits.Bytes()[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(bits.PartialByte(), 5);
  EXPECT_EQ(bits.BitCount(), 3u);
}

}  // namespace
}  // namespace rvk
