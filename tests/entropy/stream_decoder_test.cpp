/*
 * Tests for StreamDecoder on streams built by the test StreamBuilder: two header bytes, blocks,
 * then a checksum of the stored output. ChunkFeeder hands the first chunk to StartStream and
 * supplies the rest through PullNextChunk when the decoder asks. The tests construct the decoder
 * with its source, call AllocateWindow, start the feeder, run Decode, and then call EndOfStream.
 * Decode pulls bytes with NextByte, reads ResidualFlag and NeighbourMode, and writes each final
 * value back with StoreOutput; Expected computes the same sequence without the decoder. Error
 * cases match thrown messages, and listing tests capture std::cout.
 */
#include "entropy/stream_decoder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "container/rvk_test_streams.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"

namespace rvk {
namespace {

using test::BlockOptions;
using test::Bytes;
using test::LengthCommand;
using test::StreamBuilder;
using test::Token;

// Hands the stream to the decoder in chunks of a fixed size, with an empty
// chunk after each one when asked (empty chunks inside the run are skipped).
class ChunkFeeder : public StreamChunkSource {
 public:
  // For 12 bytes with chunkSize 5, the chunks are 5, 5 and 2. With emptyBetween, an empty chunk
  // follows each one. An empty stream still gets one empty chunk, so Start has something to hand
  // over.
  ChunkFeeder(const Bytes& stream, size_t chunkSize, bool emptyBetween) {
    for (size_t at = 0; at < stream.size(); at += chunkSize) {
      chunks_.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunkSize));
      if (emptyBetween) chunks_.emplace_back();
    }
    if (chunks_.empty()) chunks_.emplace_back();
  }
  // Gives the first chunk to StartStream. Later chunks arrive only through PullNextChunk, which
  // needs the decoder pointer stored here.
  void Start(StreamDecoder& decoder) {
    decoder_ = &decoder;
    decoder.StartStream(chunks_[0].data(), static_cast<uint32_t>(chunks_[0].size()));
    next_ = 1;
  }
  bool PullNextChunk() override {
    // Returns false once every chunk has been attached, which tells the decoder that the input is
    // exhausted.
    if (next_ >= chunks_.size()) return false;
    decoder_->AttachChunk(chunks_[next_].data(), static_cast<uint32_t>(chunks_[next_].size()));
    ++next_;
    return true;
  }

 private:
  std::vector<Bytes> chunks_;
  size_t next_ = 0;
  StreamDecoder* decoder_ = nullptr;
};

// One delivered byte. mode is recorded only for residual bytes, so a copied byte and a literal
// compare by their flags as well as their value.
struct Delivered {
  uint8_t value;
  bool residual;
  uint32_t mode;
  bool operator==(const Delivered&) const = default;
};

// The final value a test stores for a delivered byte: literals and copies as
// they are, a neighbour-run byte as a marker of its neighbour code.
uint8_t StoredValue(const Delivered& d) { return d.residual && d.mode != 0 ? static_cast<uint8_t>(0x40 + d.mode) : d.value; }

// What the tokens must deliver, worked out independently of the decoder.
std::vector<Delivered> Expected(const std::vector<Token>& tokens) {
  // Literals deliver themselves as residual with mode 0. A match with value below 5 is a neighbour
  // run of mode value, stored as 0x40 + mode. Any other match copies from (value - 4)·3 back in
  // the stored output: Match(3, 10926) reaches 32766 back.
  std::vector<Delivered> out;
  std::vector<uint8_t> stored;
  for (const Token& t : tokens) {
    if (!t.match) {
      out.push_back({static_cast<uint8_t>(t.value), true, 0});
      stored.push_back(static_cast<uint8_t>(t.value));
    } else if (t.value < 5) {
      for (uint32_t i = 0; i < t.length; ++i) {
        out.push_back({0, true, t.value});
        stored.push_back(static_cast<uint8_t>(0x40 + t.value));
      }
    } else {
      size_t back = (t.value - 4) * 3;
      for (uint32_t i = 0; i < t.length; ++i) {
        // Copies one byte at a time, so an overlapping copy re-reads bytes it has just appended.
        // Match(12, 5) after three literals repeats them four times.
        uint8_t b = stored[stored.size() - back];
        out.push_back({b, false, 0});
        stored.push_back(b);
      }
    }
  }
  return out;
}

// The bytes the stream checksum covers, with neighbour runs replaced by their markers.
Bytes StoredValues(const std::vector<Delivered>& delivered) {
  Bytes out;
  for (const auto& d : delivered) out.push_back(StoredValue(d));
  return out;
}

// Decodes `count` bytes after the stream header and the first block header.
std::vector<Delivered> Decode(StreamDecoder& decoder, size_t count) {
  // These are EXPECTs, so a header mismatch is reported while decoding continues.
  EXPECT_EQ(decoder.ReadByte(), 0x78);
  EXPECT_EQ(decoder.ReadByte(), 0x9C);
  // Only the first block header is read here. The multi-block cases rely on NextByte moving on to
  // later blocks by itself.
  decoder.ReadBlockHeader();
  std::vector<Delivered> out;
  for (size_t i = 0; i < count; ++i) {
    uint8_t v = decoder.NextByte();
    // NeighbourMode is read only for residual bytes, matching how Expected fills mode.
    Delivered d{v, decoder.ResidualFlag(), decoder.ResidualFlag() ? decoder.NeighbourMode() : 0};
    out.push_back(d);
    // The stored value feeds the decoder's history, so later copies, and the checksum, see markers
    // rather than raw run bytes.
    decoder.StoreOutput(StoredValue(d));
  }
  return out;
}

std::vector<Token> Literals(size_t n, uint32_t seed = 7) {
  std::vector<Token> t;
  // Deterministic bytes that vary from position to position; seed shifts the whole pattern.
  for (size_t i = 0; i < n; ++i) t.push_back(Token::Literal(static_cast<uint8_t>((i * 37 + seed * 11 + (i >> 3)) & 0xFF)));
  return t;
}

std::vector<Token> Join(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stream: blocks of tokens (type-2, or stored when `stored` marks it), then the checksum.
struct BlockSpec {
  std::vector<Token> tokens;
  bool stored = false;
};

// The last block is marked final. Stored blocks write token values as raw bytes, so only literal
// tokens make sense there. Expected runs over all blocks together, so copies may reach into
// earlier blocks.
Bytes BuildBlocks(const std::vector<BlockSpec>& blocks, std::vector<Delivered>& expected) {
  StreamBuilder builder;
  std::vector<Token> all;
  for (size_t i = 0; i < blocks.size(); ++i) {
    bool final = i + 1 == blocks.size();
    if (blocks[i].stored) {
      Bytes data;
      for (const Token& t : blocks[i].tokens) data.push_back(static_cast<uint8_t>(t.value));
      builder.Stored(data, final);
    } else {
      builder.Block(blocks[i].tokens, final);
    }
    all.insert(all.end(), blocks[i].tokens.begin(), blocks[i].tokens.end());
  }
  expected = Expected(all);
  builder.Checksum(StreamBuilder::Adler(StoredValues(expected)));
  return builder.bytes();
}

struct StreamCase {
  const char* name;
  std::vector<BlockSpec> blocks;
};

std::vector<StreamCase> StreamCases() {
  std::vector<StreamCase> cases;
  cases.push_back({"literals", {{Literals(40)}}});
  // Match(12, 5) copies from 3 back, over only 3 bytes of history.
  cases.push_back({"overlapping_copy", {{Join(Literals(3), {Token::Match(12, 5), Token::Literal(9)})}}});
  // (104 - 4)·3 = 300: the copy starts at the very first literal.
  cases.push_back({"copy_258_from_300_back", {{Join(Literals(300), {Token::Match(258, 104), Token::Literal(1)})}}});
  // 32766 bytes is the farthest copy the encoder makes; 33000 literals fill the history first.
  cases.push_back({"copy_from_32766_back", {{Join(Literals(33000), {Token::Match(3, 10926), Token::Match(7, 6)})}}});
  // Runs of every neighbour mode from 1 to 4, including one of the longest length, 258.
  cases.push_back({"neighbour_runs",
                   {{Join(Literals(5), {Token::Match(3, 1), Token::Match(4, 2), Token::Literal(3), Token::Match(258, 3),
                                        Token::Match(10, 4)})}}});
  cases.push_back({"copy_into_previous_block",
                   {{Literals(50)}, {{Token::Match(20, 4 + 10), Token::Literal(5)}}, {Literals(3)}}});
  // Two empty type-2 blocks sit between the data blocks.
  cases.push_back({"empty_blocks_between", {{Literals(4)}, {{}}, {{}}, {Literals(4, 3)}}});
  cases.push_back({"stored_blocks_mixed",
                   {{Literals(6), true}, {Join(Literals(4), {Token::Match(6, 5)})}, {{}, true}, {Literals(9, 5), true}}});
  return cases;
}

class StreamRoundTrip : public ::testing::TestWithParam<std::tuple<StreamCase, size_t>> {};

TEST_P(StreamRoundTrip, DeliversEveryByteWithItsSignalsAndChecksOut) {
  const auto& [c, chunkSize] = GetParam();
  std::vector<Delivered> expected;
  Bytes stream = BuildBlocks(c.blocks, expected);
  // Each case runs with and without empty chunks between the real ones.
  for (bool emptyBetween : {false, true}) {
    ChunkFeeder feeder(stream, chunkSize, emptyBetween);
    StreamDecoder decoder(feeder);
    // AllocateWindow is called before Start, which hands the decoder its first bytes.
    decoder.AllocateWindow();
    feeder.Start(decoder);
    std::vector<Delivered> got = Decode(decoder, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << c.name << " byte " << i;
    // EndOfStream must accept the trailing checksum without throwing; Checksum then must equal the
    // Adler value of the stored output.
    EXPECT_NO_THROW(decoder.EndOfStream()) << c.name;
    EXPECT_EQ(decoder.Checksum(), StreamBuilder::Adler(StoredValues(expected)));
  }
}

// A chunk size of 1 makes every byte a chunk boundary. A chunk size of 65536 puts most of these
// streams in a single chunk.
INSTANTIATE_TEST_SUITE_P(Cases, StreamRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(StreamCases()), ::testing::Values(1, 5, 65536)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Damaged or hostile streams: each gives its message, at the right moment.
struct ErrorCase {
  const char* name;
  std::function<Bytes(size_t& decodeCount)> build;  // sets how many bytes to decode before EndOfStream
  const char* message;
};

// The checksum is computed over the given tokens, which some cases make differ from the block
// contents on purpose.
Bytes WithChecksum(StreamBuilder& b, const std::vector<Token>& tokens) {
  b.Checksum(StreamBuilder::Adler(StoredValues(Expected(tokens))));
  return b.bytes();
}

std::vector<ErrorCase> ErrorCases() {
  std::vector<ErrorCase> cases;
  cases.push_back({"block_type_3", [](size_t& n) { n = 1; StreamBuilder b; b.BareHeader(true, 3); return b.bytes(); },
                   msg::kInvalidCompressionType});
  // A type-1 block's fixed lengths imply minimum frequencies that sum to 49664, which is more than
  // the 32768 the model allows.
  cases.push_back({"fixed_codes_overfill_the_model",
                   [](size_t& n) {
                     n = 1;
                     StreamBuilder b;
                     b.BareHeader(true, 1);
                     b.sink().Append(Bytes(400, 0xFF).data(), 400);
                     return b.bytes();
                   },
                   msg::kNoCorrectFrequenciesAC});
  // 0x1234 replaces the complemented length that should follow the stored length.
  cases.push_back({"stored_length_not_complemented",
                   [](size_t& n) { n = 1; StreamBuilder b; b.Stored({1, 2, 3}, true, 0x1234); return b.bytes(); },
                   msg::kInvalidLiteralCount});
  cases.push_back({"repeat_as_first_length",
                   [](size_t& n) {
                     n = 1;
                     StreamBuilder b;
                     BlockOptions o;
                     o.literalCommands = {{16, 0}};
                     b.Block(Literals(3), true, o);
                     return b.bytes();
                   },
                   msg::kRepeatWithoutPreviousLength});
  // 138 + 115 zeros fill entries 0..252, and the length 5 takes entry 253. Code 16 with extra 3
  // repeats it 6 times, but only 3 entries, 254..256, remain.
  cases.push_back({"repeat_past_end_of_list",
                   [](size_t& n) {
                     n = 1;
                     StreamBuilder b;
                     BlockOptions o;
                     o.nLit = 257;
                     // 253 zeros, a length, then six repeats where only three entries remain.
                     o.literalCommands = {{18, 127}, {18, 104}, {5}, {16, 3}};
                     b.Block({}, true, o);
                     return b.bytes();
                   },
                   msg::kLengthCommandOutOfRange});
  cases.push_back({"zero_run_past_end_of_list",
                   [](size_t& n) {
                     n = 1;
                     StreamBuilder b;
                     BlockOptions o;
                     o.distanceCommands = {{17, 0}};  // three zeros in a list of one
                     b.Block(Literals(3), true, o);
                     return b.bytes();
                   },
                   msg::kLengthCommandOutOfRange});
  cases.push_back({"oversubscribed_code_length_code",
                   [](size_t& n) {
                     n = 1;
                     StreamBuilder b;
                     BlockOptions o;
                     o.codeLengthLengths = std::vector<uint8_t>(19, 1);
                     o.literalCommands = {{0}};
                     b.Block(Literals(3), true, o);
                     return b.bytes();
                   },
                   msg::kOversubscribedCodeLengths});
  cases.push_back({"length_without_distance_codes",
                   [](size_t& n) {
                     n = 10;
                     StreamBuilder b;
                     BlockOptions o;
                     o.distanceCommands = {{0}};
                     o.nDist = 1;
                     b.Block(Join(Literals(3), {Token::Match(4, 5)}), true, o);
                     return b.bytes();
                   },
                   msg::kLengthWithoutDistanceCodes});
  cases.push_back({"copy_before_first_byte",
                   [](size_t& n) { n = 5; StreamBuilder b; b.Block({Token::Literal(1), Token::Match(3, 5)}, true); return b.bytes(); },
                   msg::kDistanceTooFarBack});
  cases.push_back({"copy_beyond_history",
                   [](size_t& n) {
                     n = 33000 + 3;
                     StreamBuilder b;
                     b.Block(Join(Literals(33000), {Token::Match(3, 10927)}), true);  // 32769 bytes back
                     return b.bytes();
                   },
                   msg::kDistanceTooFarBack});
  cases.push_back({"distance_symbol_30",
                   [](size_t& n) { n = 6; StreamBuilder b; b.Block(Join(Literals(3), {Token::RawDistance(3, 30)}), true); return b.bytes(); },
                   msg::kInvalidHuffmanDistanceValue});
  cases.push_back({"literal_symbol_286",
                   [](size_t& n) {
                     n = 4;
                     StreamBuilder b;
                     BlockOptions o;
                     o.extraSymbols = {286};
                     b.Block(Literals(3), true, o);
                     return b.bytes();
                   },
                   msg::kInvalidHuffmanLiteralValue});
  cases.push_back({"truncated_inside_block",
                   [](size_t& n) {
                     n = 2000;
                     StreamBuilder b;
                     b.Block(Literals(2000), true);
                     Bytes s = b.bytes();
                     // Cutting 40 bytes ends the input inside the block's data.
                     s.resize(s.size() - 40);
                     return s;
                   },
                   msg::kPrematureEndOfFile});
  cases.push_back({"byte_after_final_block",
                   [](size_t& n) { n = 4; StreamBuilder b; b.Block(Literals(3), true); return WithChecksum(b, Literals(3)); },
                   msg::kPrematureEndOfFile});
  cases.push_back({"stored_byte_after_final_block",
                   [](size_t& n) { n = 4; StreamBuilder b; b.Stored({1, 2, 3}, true); return b.bytes(); },
                   msg::kPrematureEndOfFile});
  cases.push_back({"symbols_left_after_last_sample",
                   [](size_t& n) { n = 5; StreamBuilder b; b.Block(Literals(6), true); return WithChecksum(b, Literals(5)); },
                   msg::kMissingEndMarker});
  cases.push_back({"non_empty_block_after_last_sample",
                   [](size_t& n) {
                     n = 5;
                     StreamBuilder b;
                     b.Block(Literals(5), false);
                     b.Block(Literals(1), true);
                     return WithChecksum(b, Literals(5));
                   },
                   msg::kMissingEndMarker});
  cases.push_back({"stored_bytes_left_after_last_sample",
                   [](size_t& n) { n = 2; StreamBuilder b; b.Stored({1, 2, 3}, true); return WithChecksum(b, Literals(0)); },
                   msg::kExtraData});
  cases.push_back({"checksum_mismatch",
                   [](size_t& n) {
                     n = 3;
                     StreamBuilder b;
                     b.Block(Literals(3), true);
                     // Flipping one bit of the checksum makes it differ from the calculated one.
                     b.Checksum(StreamBuilder::Adler(StoredValues(Expected(Literals(3)))) ^ 0x100);
                     return b.bytes();
                   },
                   msg::kStreamChecksumError});
  cases.push_back({"checksum_cut_short",
                   [](size_t& n) {
                     n = 3;
                     StreamBuilder b;
                     b.Block(Literals(3), true);
                     Bytes s = WithChecksum(b, Literals(3));
                     // Drops the last checksum byte.
                     s.pop_back();
                     return s;
                   },
                   msg::kPrematureEndOfFile});
  return cases;
}

class StreamErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StreamErrors, ThrowsItsMessage) {
  const ErrorCase& c = GetParam();
  size_t count = 0;
  // build sets how many bytes to decode. Any exception that is not an ERvkError escapes the catch
  // and fails the test.
  Bytes stream = c.build(count);
  ChunkFeeder feeder(stream, 65536, false);
  StreamDecoder decoder(feeder);
  decoder.AllocateWindow();
  feeder.Start(decoder);
  try {
    Decode(decoder, count);
    decoder.EndOfStream();
    // Reached only when neither decoding nor EndOfStream throws.
    FAIL() << c.name << ": no exception";
  } catch (const ERvkError& e) {
    // STREQ compares the message text, not the pointer.
    EXPECT_STREQ(e.what(), c.message) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamErrors, ::testing::ValuesIn(ErrorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The verbose listing of a small block, byte for byte.
TEST(StreamDecoderListing, BlockHeaderLengthsAndChecksum) {
  std::vector<Token> tokens = {Token::Literal(1), Token::Literal(2)};
  ACEncoder model;
  model.ResetBlock();
  // Counting 1, 2 and 256 once each gives the bit widths that the block header sends as literal
  // lengths.
  for (uint32_t s : {1u, 2u, 256u}) model.CountSymbol(s);
  model.BuildModel();
  const uint32_t l1 = model.FreqLengths()[1], l2 = model.FreqLengths()[2], l256 = model.FreqLengths()[256];

  StreamBuilder b;
  BlockOptions o;
  o.nLit = 257;
  // 257 entries: symbol 0 gets zero, then l1, l2, then 138 + 115 zeros for 3..255, then l256 for
  // the end symbol.
  o.literalCommands = {{0}, {l1}, {l2}, {18, 127}, {18, 104}, {l256}};
  o.distanceCommands = {{0}};
  b.Block(tokens, true, o);
  uint32_t adler = StreamBuilder::Adler({1, 2});
  b.Checksum(adler);

  ChunkFeeder feeder(b.bytes(), 65536, false);
  StreamDecoder decoder(feeder);
  decoder.SetVerboseOutput(true);
  decoder.AllocateWindow();
  feeder.Start(decoder);
  std::ostringstream captured;
  // Redirects std::cout for the listing. The catch restores it before rethrowing, so a failure
  // does not swallow later output.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  try {
    Decode(decoder, 2);
    decoder.EndOfStream();
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);

  std::ostringstream want;
  want << " Final: 1\n Type:  (2) Dynamic Huffman Codes\n Literal Code Count: 257 (0)\n Distance Codes: 1 (0) \n"
       << " Code Length Codes: 19 (15)\n  Lengths \n";
  // The nineteen code-length codes in the DEFLATE transmission order.
  for (uint32_t s : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15}) want << s << ") 5\n";
  want << "0 Literal: 0\n1 Literal: " << l1 << "\n2 Literal: " << l2 << "\n3 Zero Run: 138\n141 Zero Run: 115\n"
       << "256 Literal: " << l256 << "\n0 Literal: 0\n";
  // The listing prints the checksum with its bytes reversed: 0x01020304 appears as 4030201.
  uint32_t swapped = (adler >> 24) | ((adler >> 8) & 0xFF00) | ((adler << 8) & 0xFF0000) | (adler << 24);
  want << "  Stream Adler Checksum: " << std::hex << swapped << "\n  Calculated Checksum: " << swapped << "\n";
  EXPECT_EQ(captured.str(), want.str());
}

TEST(StreamDecoderListing, StoredAndUnknownTypesNameTheirType) {
  StreamBuilder b;
  // A non-final empty stored block, then a type-3 header. Decode(1) has to pass the first block to
  // reach the second.
  b.Stored({}, false);
  b.BareHeader(true, 3);
  ChunkFeeder feeder(b.bytes(), 65536, false);
  StreamDecoder decoder(feeder);
  decoder.SetVerboseOutput(true);
  decoder.AllocateWindow();
  feeder.Start(decoder);
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  std::string message;
  try {
    Decode(decoder, 1);
  } catch (const ERvkError& e) {
    message = e.what();
  }
  std::cout.rdbuf(old);
  EXPECT_EQ(message, msg::kInvalidCompressionType);
  // Both block headers are listed before the type-3 header throws.
  EXPECT_EQ(captured.str(), " Final: 0\n Type:  (0) none\n Final: 1\n Type:  (3) unknown\n");
}

}  // namespace
}  // namespace rvk
