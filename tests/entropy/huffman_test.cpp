/*
 * Tests the Huffman encoder and decoder against each other and against canonical codes rebuilt
 * here from lengths alone. Counts are fed in shuffled order, codes are built under a length limit,
 * and the lengths are checked to be complete and within the limit. The encoder's bit-reversed
 * codes are compared with the canonical ones, then the symbols are encoded and decoded back. Error
 * cases compare exception messages. The decoder is also run over all 65,536 two-byte inputs and
 * over random tables, and must return a valid symbol or throw one of its own messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "entropy/bit_reader.h"
#include "entropy/huffman_decoder.h"
#include "entropy/huffman_encoder.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

// Returns the message of an EGraphicsException thrown by f, or "(no exception)" when f returns, so
// each case is checked by its message string.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const EGraphicsException& e) {
    return e.what();
  }
  return "(no exception)";
}

// Canonical codes from lengths alone, most significant bit first: counts per
// length, first code of each length, then codes in symbol order.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  uint32_t perLength[16] = {};
  for (uint8_t l : lengths)
    if (l) ++perLength[l];
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int l = 1; l < 16; ++l) {
    // Each length's first code follows all shorter codes, shifted one bit left. For example,
    // lengths {1, 2, 2} give perLength[1]=1 and perLength[2]=2, so next[1]=0 and
    // next[2]=(0+1)<<1=2, yielding the codes 0, 10 and 11. perLength[0] stays 0 because zero
    // lengths are skipped.
    code = (code + perLength[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// Reverses the low length bits, e.g. 0b110 at length 3 becomes 0b011. The encoder hands codes out
// in this order because the bit buffer is filled from bit 0 upward.
uint32_t Reverse(uint32_t code, uint32_t length) {
  uint32_t r = 0;
  for (uint32_t b = 0; b < length; ++b) r |= ((code >> b) & 1u) << (length - 1 - b);
  return r;
}

struct CodeCase {
  const char* name;
  std::function<std::vector<uint32_t>()> counts;  // one entry per symbol of the alphabet
  // Limit passed to BuildCodes for this case.
  uint32_t maxLength;
  std::vector<uint8_t> expectedLengths;  // empty: only the invariants are checked
};

// Fibonacci counts make each symbol one level deeper in an unlimited tree, so the deepest lengths
// outgrow a small limit and must be folded.
std::vector<uint32_t> Fibonacci(size_t n) {
  std::vector<uint32_t> f = {1, 1};
  while (f.size() < n) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
  f.resize(n);
  return f;
}

const CodeCase kCodeCases[] = {
    {"OneSymbol",
     [] {
       std::vector<uint32_t> c(19, 0);
       c[5] = 3;
       return c;
     },
     7,
     {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"TwoSymbols", [] { return std::vector<uint32_t>{1, 0, 7}; }, 7, {1, 0, 1}},
    // Among equal counts the higher-numbered symbol is merged first, so symbols 1
    // and 2 end longer than symbol 0.
    {"EqualCountsMergeHigherSymbolFirst", [] { return std::vector<uint32_t>{1, 1, 1}; }, 7, {1, 2, 2}},
    {"EqualCountsFourSymbols", [] { return std::vector<uint32_t>{4, 4, 4, 4, 0}; }, 7, {2, 2, 2, 2, 0}},
    // Unfolded sizes reach 9 and 11; folding brings them to 7.
    {"FibonacciTenFolded", [] { return Fibonacci(10); }, 7, {7, 7, 7, 7, 6, 6, 4, 3, 2, 1}},
    {"FibonacciTwelveFolded", [] { return Fibonacci(12); }, 7, {7, 7, 7, 7, 7, 7, 7, 7, 4, 3, 2, 1}},
    {"FibonacciTwelveUnfoldedAt15", [] { return Fibonacci(12); }, 15, {11, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    {"AllNineteenEqual", [] { return std::vector<uint32_t>(19, 16); }, 7, {}},
    // Unfolded sizes beyond twice the limit: folding starts at the deepest size.
    {"FibonacciTwentyFoldedTo7", [] { return Fibonacci(20); }, 7, {}},
    {"TypicalBlockHeader",
     [] { return std::vector<uint32_t>{40, 2, 0, 0, 3, 9, 31, 60, 52, 30, 11, 4, 1, 0, 0, 0, 12, 7, 9}; }, 7, {}},
    {"Wide287SymbolsAt15",
     [] {
       std::vector<uint32_t> c(287);
       std::mt19937 rng(5);
       // Counts run from 1 to 1000, with the division skewing most of them small.
       for (auto& v : c) v = 1 + rng() % 1000 / (1 + rng() % 50);
       return c;
     },
     15, {}},
};

class HuffmanCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(HuffmanCodeTest, CanonicalCodesThatDecodeToWhatWasEncoded) {
  const CodeCase& c = GetParam();
  const std::vector<uint32_t> counts = c.counts();
  const uint32_t n = static_cast<uint32_t>(counts.size());
  HuffmanEncoder encoder;
  encoder.ResetCounts();
  std::vector<uint32_t> symbols;
  for (uint32_t s = 0; s < n; ++s)
    for (uint32_t k = 0; k < counts[s]; ++k) symbols.push_back(s);
  std::mt19937 rng(17);
  // The fixed seed keeps the shuffle repeatable; shuffling shows that the counting order does not
  // change the codes, and it interleaves symbols for the decode check.
  std::shuffle(symbols.begin(), symbols.end(), rng);
  for (uint32_t s : symbols) encoder.CountSymbol(s);
  encoder.BuildCodes(c.maxLength);

  std::vector<uint8_t> lengths(n);
  uint32_t present = 0;
  double kraft = 0;
  for (uint32_t s = 0; s < n; ++s) {
    lengths[s] = encoder.CodeLength(s);
    // A symbol has a code exactly when it was counted.
    EXPECT_EQ(lengths[s] != 0, counts[s] != 0) << s;
    EXPECT_LE(lengths[s], c.maxLength) << s;
    if (lengths[s]) {
      ++present;
      kraft += 1.0 / (1u << lengths[s]);
    }
  }
  // Symbols past this case's alphabet were never counted and must stay without codes.
  for (uint32_t s = n; s < HuffmanEncoder::kSymbolCount; ++s) EXPECT_EQ(encoder.CodeLength(s), 0);
  if (!c.expectedLengths.empty()) {
    EXPECT_EQ(lengths, c.expectedLengths);
  }
  // Huffman codes are complete; a lone symbol uses half the code space.
  EXPECT_EQ(kraft, present == 1 ? 0.5 : 1.0);

  const std::vector<uint32_t> canonical = CanonicalCodes(lengths);
  bitBufferOutput bits;
  for (uint32_t s = 0; s < n; ++s) {
    if (!lengths[s]) continue;
    uint16_t code;
    uint8_t length;
    encoder.GetCode(s, code, length);
    EXPECT_EQ(length, lengths[s]);
    // GetCode must equal the canonical code for the same lengths, bit-reversed.
    EXPECT_EQ(code, Reverse(canonical[s], length)) << "symbol " << s;
  }
  for (uint32_t s : symbols) {
    uint16_t code;
    uint8_t length;
    encoder.GetCode(s, code, length);
    bits.PutBits(code, length);
  }
  std::vector<uint8_t> stream(bits.Bytes(), bits.Bytes() + bits.ByteCount());
  // Keeps the trailing bits that do not yet fill a whole byte.
  stream.push_back(bits.PartialByte());

  HuffmanDecoder decoder;
  // The decoder sees only the lengths, so a correct decode shows that both sides derive the same
  // canonical codes.
  decoder.MakeTable(n, lengths.data());
  VectorBitReader reader(stream);
  for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(decoder.DecodeHuffman(reader), symbols[i]) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(Counts, HuffmanCodeTest, ::testing::ValuesIn(kCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HuffmanEncoderTest, NothingCountedGivesNoCodes) {
  HuffmanEncoder encoder;
  encoder.ResetCounts();
  // With no counts, BuildCodes leaves every length at zero instead of throwing.
  encoder.BuildCodes(7);
  for (uint32_t s = 0; s < HuffmanEncoder::kSymbolCount; ++s) ASSERT_EQ(encoder.CodeLength(s), 0);
}

TEST(HuffmanEncoderTest, ResetCountsForgetsTheLastHeader) {
  HuffmanEncoder encoder;
  encoder.ResetCounts();
  for (uint32_t s : {1u, 2u, 3u, 3u}) encoder.CountSymbol(s);
  encoder.BuildCodes(7);
  encoder.ResetCounts();
  encoder.CountSymbol(9);
  encoder.BuildCodes(7);
  // Symbol 3 was counted before the reset but now has no code, and the lone symbol 9 gets length
  // 1.
  EXPECT_EQ(encoder.CodeLength(9), 1);
  EXPECT_EQ(encoder.CodeLength(3), 0);
}

struct EncoderErrorCase {
  const char* name;
  std::function<void(HuffmanEncoder&)> run;
  const char* message;
};

// Every symbol below the given count is counted once, so all frequencies are equal.
void CountEach(HuffmanEncoder& e, uint32_t symbols) {
  e.ResetCounts();
  for (uint32_t s = 0; s < symbols; ++s) e.CountSymbol(s);
}

const EncoderErrorCase kEncoderErrorCases[] = {
    {"CountAbove287", [](HuffmanEncoder& e) { e.CountSymbol(288); }, msg::kCountIndexOutOfRange},
    {"GetCodeAbove287",
     [](HuffmanEncoder& e) {
       uint16_t c;
       uint8_t l;
       e.GetCode(288, c, l);
     },
     msg::kSymbolIndexOutOfRange},
    {"CodeLengthAbove287", [](HuffmanEncoder& e) { e.CodeLength(288); }, msg::kSymbolIndexOutOfRange},
    {"GetCodeOfUncountedSymbol",
     [](HuffmanEncoder& e) {
       CountEach(e, 3);
       e.BuildCodes(7);
       uint16_t c;
       uint8_t l;
       e.GetCode(3, c, l);
     },
     msg::kMissingHuffmanCode},
    {"LimitZero", [](HuffmanEncoder& e) { e.BuildCodes(0); }, msg::kInvalidHuffmanMaxLength},
    {"LimitSixteen", [](HuffmanEncoder& e) { e.BuildCodes(16); }, msg::kInvalidHuffmanMaxLength},
    {"ThreeSymbolsInOneBit",
     [](HuffmanEncoder& e) {
       // Only two one-bit codes exist, so three symbols cannot fit.
       CountEach(e, 3);
       e.BuildCodes(1);
     },
     msg::kInvalidHuffmanCodeGenerated},
    {"TwoHundredSymbolsInSevenBits",
     [](HuffmanEncoder& e) {
       // Seven bits allow at most 128 codes, fewer than 200.
       CountEach(e, 200);
       e.BuildCodes(7);
     },
     msg::kInvalidHuffmanCodeGenerated},
    {"All288Symbols",
     [](HuffmanEncoder& e) {
       // All 288 symbols would fit in 15 bits by code space, yet they are refused with a separate
       // message.
       CountEach(e, 288);
       e.BuildCodes(15);
     },
     msg::kTooManyCodesDefined},
};

class HuffmanEncoderErrorTest : public ::testing::TestWithParam<EncoderErrorCase> {};

TEST_P(HuffmanEncoderErrorTest, ThrowsItsMessage) {
  HuffmanEncoder encoder;
  // Counts start at zero before each case runs.
  encoder.ResetCounts();
  EXPECT_EQ(What([&] { GetParam().run(encoder); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, HuffmanEncoderErrorTest, ::testing::ValuesIn(kEncoderErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes one symbol from each of the 65,536 two-byte patterns.
struct PatternOutcome {
  uint32_t decoded = 0;
  uint32_t failed = 0;
};

PatternOutcome DecodeEveryPattern(const std::vector<uint8_t>& lengths) {
  HuffmanDecoder decoder;
  decoder.MakeTable(static_cast<uint32_t>(lengths.size()), lengths.data());
  PatternOutcome outcome;
  for (uint32_t v = 0; v < 65536; ++v) {
    // The low byte comes first, and 16 bits cover the longest 15-bit code.
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    VectorBitReader reader(bytes, 2);
    try {
      uint32_t s = decoder.DecodeHuffman(reader);
      EXPECT_LT(s, lengths.size());
      if (s < lengths.size()) {
        EXPECT_NE(lengths[s], 0) << s;
      }
      ++outcome.decoded;
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kBadHuffmanCodeLength);
      ++outcome.failed;
    }
  }
  return outcome;
}

struct LengthSetCase {
  const char* name;
  std::vector<uint8_t> lengths;
  bool complete;  // every pattern decodes
};

// Complete sets fill the code space exactly: 2/4 + 3/8 + 1/16 + 1/32 + 1/64 + 2/128 = 1. The
// over-subscribed sets are also expected to decode every input, while incomplete ones leave some
// inputs that fail.
const LengthSetCase kLengthSetCases[] = {
    {"CompleteSevenBit", {2, 2, 3, 3, 3, 4, 5, 6, 7, 7}, true},
    {"CompleteWithGaps", {0, 1, 0, 3, 3, 0, 3, 4, 4}, true},
    {"SingleOneBitCode", {0, 1}, false},
    {"Incomplete", {3, 0, 5}, false},
    {"OverSubscribedOneBit", {1, 1, 1}, true},
    {"OverSubscribedMixed", {1, 2, 2, 2, 2, 3}, true},
    {"OverSubscribedLongAfterShort", {2, 2, 2, 2, 2, 15, 15}, true},
    {"AllFifteen", std::vector<uint8_t>(288, 15), false},
    {"AllOnes288", std::vector<uint8_t>(288, 1), true},
};

class HuffmanDecoderLengthSetTest : public ::testing::TestWithParam<LengthSetCase> {};

TEST_P(HuffmanDecoderLengthSetTest, AnyBitPatternDecodesAValidSymbolOrFails) {
  const PatternOutcome outcome = DecodeEveryPattern(GetParam().lengths);
  EXPECT_EQ(outcome.decoded + outcome.failed, 65536u);
  if (GetParam().complete) {
    EXPECT_EQ(outcome.failed, 0u);
  } else {
    EXPECT_GT(outcome.failed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, HuffmanDecoderLengthSetTest, ::testing::ValuesIn(kLengthSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HuffmanDecoderTest, AllZeroTableFailsAfterFifteenBits) {
  const std::vector<uint8_t> zeros(19, 0);
  HuffmanDecoder decoder;
  decoder.MakeTable(19, zeros.data());
  const std::vector<uint8_t> two = {0x00, 0x00};
  VectorBitReader reader(two);
  EXPECT_EQ(What([&] { decoder.DecodeHuffman(reader); }), msg::kBadHuffmanCodeLength);
  // Position 2 and bit 7 record that 15 bits were consumed before the failure.
  EXPECT_EQ(reader.Position(), 2u);
  EXPECT_EQ(reader.BitPosition(), 7u);  // 15 bits read, the 16th not
  const std::vector<uint8_t> one = {0x00};
  VectorBitReader shortReader(one);
  // A single byte runs out before 15 bits, so the end-of-input message comes first.
  EXPECT_EQ(What([&] { decoder.DecodeHuffman(shortReader); }), msg::kPrematureEndOfFile);
}

TEST(HuffmanDecoderTest, RejectsTablesOutsideItsLimits) {
  HuffmanDecoder decoder;
  const std::vector<uint8_t> big(289, 1);
  // 289 symbols exceed the 288 the decoder accepts, and a length of 16 exceeds the 15-bit maximum.
  EXPECT_EQ(What([&] { decoder.MakeTable(289, big.data()); }), msg::kHuffmanTooManySymbols);
  const std::vector<uint8_t> sixteen = {1, 16};
  EXPECT_EQ(What([&] { decoder.MakeTable(2, sixteen.data()); }), msg::kBadHuffmanCodeLength);
}

// Code lengths are read most significant bit first, each bit from the low end
// of the next byte.
TEST(HuffmanDecoderTest, ReadsCodesMostSignificantBitFirst) {
  const std::vector<uint8_t> lengths = {2, 1, 3, 3};  // codes: 1 -> 0, 0 -> 10, 2 -> 110, 3 -> 111
  HuffmanDecoder decoder;
  decoder.MakeTable(4, lengths.data());
  // Bit stream 0 | 1 0 | 1 1 0 | 1 1 1, packed from bit 0 upward.
  const std::vector<uint8_t> bytes = {0b11011010, 0b00000001};
  VectorBitReader reader(bytes);
  EXPECT_EQ(decoder.DecodeHuffman(reader), 1u);
  EXPECT_EQ(decoder.DecodeHuffman(reader), 0u);
  EXPECT_EQ(decoder.DecodeHuffman(reader), 2u);
  EXPECT_EQ(decoder.DecodeHuffman(reader), 3u);
}

TEST(HuffmanFuzzTest, RandomLengthSetsAndCountsStayInBounds) {
  std::mt19937 rng(31337);
  HuffmanDecoder decoder;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    // The random tables are often over-subscribed or incomplete. Decoding must still return only
    // in-range symbols that have a code, or throw.
    const uint32_t n = 1 + rng() % 288;
    std::vector<uint8_t> lengths(n, 0);
    const uint32_t zeroPercent = rng() % 100;
    const uint32_t maxLength = 1 + rng() % 15;
    for (auto& l : lengths)
      if (rng() % 100 >= zeroPercent) l = static_cast<uint8_t>(1 + rng() % maxLength);
    // The stream holds 0 to 63 random bytes, so an empty input is included.
    std::vector<uint8_t> stream(rng() % 64);
    for (auto& b : stream) b = static_cast<uint8_t>(rng());
    decoder.MakeTable(n, lengths.data());
    VectorBitReader reader(stream);
    try {
      for (int i = 0; i < 1000; ++i) {
        uint32_t s = decoder.DecodeHuffman(reader);
        ASSERT_LT(s, n);
        ASSERT_NE(lengths[s], 0);
      }
    } catch (const ERvkError& e) {
      // Only a bad code or running out of input may end a run.
      ASSERT_TRUE(std::string(e.what()) == msg::kBadHuffmanCodeLength ||
                  std::string(e.what()) == msg::kPrematureEndOfFile)
          << e.what();
    }
  }
  // Random counts: valid canonical codes within the limit, or the limit is too
  // small for the alphabet.
  HuffmanEncoder encoder;
  for (int iteration = 0; iteration < 1000; ++iteration) {
    // The alphabet stays below 288, the size All288Symbols shows refused with another message.
    const uint32_t n = 1 + rng() % 287;
    const uint32_t limit = 1 + rng() % 15;
    encoder.ResetCounts();
    const uint32_t zeroPercent = rng() % 100;
    std::vector<uint32_t> counts(n, 0);
    for (uint32_t s = 0; s < n; ++s)
      if (rng() % 100 >= zeroPercent) counts[s] = 1 + (rng() % 5000) / (1 + rng() % 500);
    // Counts are written straight through Counts() rather than one CountSymbol call at a time.
    for (uint32_t s = 0; s < n; ++s) encoder.Counts()[s] = counts[s];
    try {
      encoder.BuildCodes(limit);
    } catch (const ERvkError& e) {
      // A limit too small for the counted symbols may only fail with this message; such iterations
      // skip the code checks.
      ASSERT_STREQ(e.what(), msg::kInvalidHuffmanCodeGenerated);
      continue;
    }
    std::vector<uint8_t> lengths(n);
    for (uint32_t s = 0; s < n; ++s) {
      lengths[s] = encoder.CodeLength(s);
      ASSERT_EQ(lengths[s] != 0, counts[s] != 0);
      ASSERT_LE(lengths[s], limit);
    }
    const std::vector<uint32_t> canonical = CanonicalCodes(lengths);
    for (uint32_t s = 0; s < n; ++s) {
      if (!lengths[s]) continue;
      uint16_t code;
      uint8_t length;
      encoder.GetCode(s, code, length);
      ASSERT_EQ(code, Reverse(canonical[s], length)) << iteration << " symbol " << s;
    }
  }
}

}  // namespace
}  // namespace rvk
