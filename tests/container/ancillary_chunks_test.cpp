// The optional chunk types: their order and size tests, the values kept, and
// their verbose listings.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "container/checksums.h"
#include "container/messages.h"
#include "codec/rvk_decoder.h"
#include "entropy/range_encoder.h"
#include "image/exceptions.h"
#include "container/rvk_test_streams.h"

namespace rvk {
namespace {

using test::Bytes;
using test::FileBuilder;
using test::Header;

// A chunk to write into a test file, given by its type and payload.
struct NamedChunk {
  std::string type;
  Bytes data;
};

// One table row: the IHDR colour type and depth, the chunks placed before the chunk under test,
// where that chunk goes, and the expected message and verbose listing.
struct AncillaryCase {
  const char* name;
  uint8_t colorType;
  uint8_t depth;
  std::vector<NamedChunk> before;  // after "IHDR", before the chunk under test
  NamedChunk chunk;
  bool afterData;  // the chunk follows the image data (RGB files only)
  bool verbose;
  const char* message;               // "" = accepted
  std::vector<std::string> listing;  // lines between the chunk's CRC lines and its closing brace (verbose only)
};

// What one read produced. message stays empty when ReadImage returns normally, and the decoder's
// values are read even after a failure.
struct Outcome {
  std::string message;
  std::string out;
  double gamma = 0;
  uint8_t red = 0, green = 0, blue = 0, grey = 0;
};

// Verbose listings go to std::cout, so its buffer is swapped for a string stream during the read
// and restored before the captured text is taken. Only EGraphicsException is caught and turned
// into a message.
Outcome ReadFile(const Bytes& file, bool verbose) {
  RvkDecoder decoder;
  decoder.SetVerboseOutput(verbose);
  std::istringstream input(std::string(file.begin(), file.end()));
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  Outcome o;
  BitmapImage image;
  try {
    decoder.ReadImage(input, image);
  } catch (const EGraphicsException& e) {
    o.message = e.what();
  }
  std::cout.rdbuf(old);
  o.out = captured.str();
  o.gamma = decoder.Gamma();
  o.red = decoder.BackgroundRed();
  o.green = decoder.BackgroundGreen();
  o.blue = decoder.BackgroundBlue();
  o.grey = decoder.BackgroundGrey();
  return o;
}

// Only 8-bit RGB cases get an image stream. All other colour types are header-only files.
bool Decodable(const AncillaryCase& c) { return c.colorType == 2 && c.depth == 8; }

// The chunks are written in this order: IHDR, the before chunks, the chunk under test unless it
// goes after the data, the 2x2 flat stream for RGB cases, the after-data chunk, and IEND.
Bytes BuildCase(const AncillaryCase& c) {
  FileBuilder f;
  f.Add("IHDR", Header(2, 2, c.depth, c.colorType));
  for (const auto& b : c.before) f.Add(b.type, b.data);
  if (!c.afterData) f.Add(c.chunk.type, c.chunk.data);
  if (Decodable(c)) f.AddStream(test::FlatStream(2, 2));
  if (c.afterData) f.Add(c.chunk.type, c.chunk.data);
  f.Add("IEND", {});
  return f.bytes();
}

// The lines a chunk lists: after its " Calculated CRC: " line, up to its "}".
std::vector<std::string> ListedLines(const std::string& out, const std::string& type) {
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> lines;
  bool inChunk = false, listing = false;
  while (std::getline(in, line)) {
    // Lines are collected only after the named block has started, so earlier chunks' lines are
    // ignored.
    if (line == " Block Type: " + type) inChunk = true;
    // This check comes before the CRC line sets listing, so the CRC line itself is never
    // collected. The first "}" after it ends the block.
    if (inChunk && listing) {
      if (line == "}") break;
      lines.push_back(line);
    }
    if (inChunk && line.rfind(" Calculated CRC: ", 0) == 0) listing = true;
  }
  return lines;
}

// Entry i is (10+i, 20+i, 30+i). For example, index 2 is 12 22 32 and index 3 is 13 23 33.
Bytes Palette(uint32_t entries) {
  Bytes p(3 * entries);
  for (uint32_t i = 0; i < entries; ++i) {
    p[3 * i] = static_cast<uint8_t>(10 + i);
    p[3 * i + 1] = static_cast<uint8_t>(20 + i);
    p[3 * i + 2] = static_cast<uint8_t>(30 + i);
  }
  return p;
}

const NamedChunk kPlte4{"PLTE", Palette(4)};
const NamedChunk kPlte16{"PLTE", Palette(16)};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<AncillaryCase> Cases() {
  std::vector<AncillaryCase> c;
  // bKGD
  c.push_back({"bkgd_grey_empty", 0, 8, {}, {"bKGD", {}}, false, false, msg::kBkgdTooSmall, {}});
  // At greyscale depth 2 the samples run from 0 to 3, so 4 is rejected while 3 is accepted and
  // listed.
  c.push_back({"bkgd_grey_index_too_large", 0, 2, {}, {"bKGD", {4}}, false, false, msg::kBkgdIndexTooLarge, {}});
  c.push_back({"bkgd_grey", 0, 2, {}, {"bKGD", {3}}, false, true, "", {"Background Grayscale: 3"}});
  c.push_back({"bkgd_palette_empty", 3, 4, {kPlte16}, {"bKGD", {}}, false, false, msg::kBkgdTooSmall, {}});
  // A 16-entry palette takes indices 0 to 15, so 16 is rejected. Index 2 lists that entry's RGB as
  // 12 22 32.
  c.push_back({"bkgd_palette_index_too_large", 3, 4, {kPlte16}, {"bKGD", {16}}, false, false, msg::kBkgdIndexTooLarge, {}});
  c.push_back({"bkgd_palette", 3, 4, {kPlte16}, {"bKGD", {2}}, false, true, "", {"Background RGB: 12 22 32"}});
  // An RGB background needs six bytes, two per sample.
  c.push_back({"bkgd_rgb_5_bytes", 2, 8, {}, {"bKGD", {1, 2, 3, 4, 5}}, false, false, msg::kBkgdTooSmall, {}});
  // At depth 16 the listing shows the first byte of each two-byte sample: 1, 3, 5.
  c.push_back({"bkgd_rgb", 6, 16, {}, {"bKGD", {1, 2, 3, 4, 5, 6}}, false, true, "", {"Background RGB: 1 3 5"}});
  c.push_back({"bkgd_after_data", 2, 8, {}, {"bKGD", {1, 2, 3, 4, 5, 6}}, true, false, "", {}});
  // gAMA
  c.push_back({"gama_after_palette", 2, 8, {kPlte4}, {"gAMA", {0, 0, 0xB1, 0x8F}}, false, false, msg::kGamaAfterPlte, {}});
  c.push_back({"gama_after_data", 2, 8, {}, {"gAMA", {0, 0, 0xB1, 0x8F}}, true, false, msg::kGamaAfterIdat, {}});
  c.push_back({"gama_3_bytes", 2, 8, {}, {"gAMA", {0, 0, 0xB1}}, false, false, msg::kGamaTooSmall, {}});
  c.push_back({"gama", 2, 8, {}, {"gAMA", {0, 0, 0xB1, 0x8F}}, false, true, "", {" Gamma: 0.45455"}});
  // cHRM
  Bytes chrm;
  // Eight 32-bit big-endian values. The listing divides each by 100000, so 31270 becomes 0.3127
  // and 6000 becomes 0.06.
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) test::PutBE32(chrm, v);
  c.push_back({"chrm_after_palette", 2, 8, {kPlte4}, {"cHRM", chrm}, false, false, msg::kChrmAfterPlte, {}});
  c.push_back({"chrm_after_data", 2, 8, {}, {"cHRM", chrm}, true, false, msg::kChrmAfterIdat, {}});
  // cHRM must be exactly 32 bytes; both 31 and 33 fail with the same message.
  c.push_back({"chrm_31_bytes", 2, 8, {}, {"cHRM", Bytes(chrm.begin(), chrm.end() - 1)}, false, false, msg::kChrmLength, {}});
  c.push_back({"chrm_33_bytes", 2, 8, {}, {"cHRM", Bytes(33, 0)}, false, false, msg::kChrmLength, {}});
  c.push_back({"chrm", 2, 8, {}, {"cHRM", chrm}, false, true, "",
               {"  White Point X: 0.3127", "  White Point y: 0.329", "  Red X:         0.64", "  Red Y:         0.33",
                "  Green X:       0.3", "  Green Y:       0.6", "  Blue X:        0.15", "  Blue Y:        0.06"}});
  // hIST
  c.push_back({"hist_before_palette", 3, 2, {}, {"hIST", Bytes(8, 0)}, false, false, msg::kHistBeforePlte, {}});
  c.push_back({"hist_after_data", 2, 8, {kPlte4}, {"hIST", Bytes(8, 0)}, true, false, msg::kHistAfterIdat, {}});
  c.push_back({"hist_6_bytes_for_4_entries", 3, 2, {kPlte4}, {"hIST", Bytes(6, 0)}, false, false, msg::kHistSize, {}});
  // Each entry is read as a 16-bit big-endian value: {0,1} is 1, {1,0} is 256, {0xFF,0xFF} is
  // 65535.
  c.push_back({"hist", 3, 2, {kPlte4}, {"hIST", {0, 1, 1, 0, 0, 0, 0xFF, 0xFF}}, false, true, "",
               {"  0) 1", "  1) 256", "  2) 0", "  3) 65535"}});
  // sBIT
  c.push_back({"sbit_after_data", 2, 8, {}, {"sBIT", {8, 8, 8}}, true, false, msg::kSbitAfterIdat, {}});
  c.push_back({"sbit_after_palette", 2, 8, {kPlte4}, {"sBIT", {8, 8, 8}}, false, false, msg::kSbitAfterPlte, {}});
  c.push_back({"sbit_grey_empty", 0, 8, {}, {"sBIT", {}}, false, false, msg::kSbitLength, {}});
  c.push_back({"sbit_rgb_2_bytes", 2, 8, {}, {"sBIT", {8, 8}}, false, false, msg::kSbitLength, {}});
  c.push_back({"sbit_palette_2_bytes", 3, 8, {}, {"sBIT", {8, 8}}, false, false, msg::kSbitLength, {}});
  c.push_back({"sbit_grey_alpha_1_byte", 4, 8, {}, {"sBIT", {8}}, false, false, msg::kSbitLength, {}});
  c.push_back({"sbit_rgb_alpha_3_bytes", 6, 8, {}, {"sBIT", {8, 8, 8}}, false, false, msg::kSbitLength, {}});
  // The grey listing is indented by two spaces and the others by one; listings are compared
  // exactly.
  c.push_back({"sbit_grey", 0, 8, {}, {"sBIT", {5}}, false, true, "", {"  Significant Bits: 5"}});
  c.push_back({"sbit_grey_alpha", 4, 16, {}, {"sBIT", {5, 6}}, false, true, "",
               {" Significant Bits: 5", " Significant Alpha Bits: 6"}});
  c.push_back({"sbit_palette", 3, 8, {}, {"sBIT", {1, 2, 3}}, false, true, "",
               {" Significant Red Bits: 1", " Significant Green Bits: 2", " Significant Blue Bits: 3"}});
  c.push_back({"sbit_rgb_alpha", 6, 8, {}, {"sBIT", {1, 2, 3, 4}}, false, true, "",
               {" Significant Red Bits: 1", " Significant Green Bits: 2", " Significant Blue Bits: 3",
                " Significant Alpha Bits: 4"}});
  // tRNS
  c.push_back({"trns_after_data", 2, 8, {}, {"tRNS", Bytes(6, 0)}, true, false, msg::kTrnsAfterIdat, {}});
  // The same too-short palette tRNS is accepted quietly and rejected only when verbose. Likewise
  // the quiet RGB+alpha row is accepted, while the verbose grey+alpha row fails on colour type.
  c.push_back({"trns_palette_wrong_length_quiet", 3, 2, {kPlte4}, {"tRNS", {1, 2}}, false, false, "", {}});
  c.push_back({"trns_palette_wrong_length", 3, 2, {kPlte4}, {"tRNS", {1, 2}}, false, true, msg::kTrnsBlockLength, {}});
  c.push_back({"trns_palette_before_plte", 3, 2, {}, {"tRNS", {1, 2}}, false, true, msg::kTrnsBeforePlte, {}});
  c.push_back({"trns_grey_1_byte", 0, 8, {}, {"tRNS", {1}}, false, true, msg::kTrnsChunkLength, {}});
  c.push_back({"trns_rgb_5_bytes", 2, 8, {}, {"tRNS", Bytes(5, 0)}, false, true, msg::kTrnsChunkLength, {}});
  c.push_back({"trns_grey_alpha", 4, 8, {}, {"tRNS", Bytes(2, 0)}, false, true, msg::kTrnsColorType, {}});
  c.push_back({"trns_rgb_alpha_quiet", 6, 8, {}, {"tRNS", Bytes(2, 0)}, false, false, "", {}});
  c.push_back({"trns_palette", 3, 2, {kPlte4}, {"tRNS", {10, 20, 0, 255}}, false, true, "",
               {"0) 10", "1) 20", "2) 0", "3) 255"}});
  // A 16-bit grey transparency of {1,2} is 1*256+2 = 258.
  c.push_back({"trns_grey", 0, 16, {}, {"tRNS", {1, 2}}, false, true, "", {"  Transparency: 258"}});
  c.push_back({"trns_rgb", 2, 8, {}, {"tRNS", {0, 1, 1, 0, 0xFF, 0xFF}}, false, true, "",
               {"  Red Transparency: 1", "  Green Transparency: 256", "  Blue Transparency: 65535"}});
  // pHYs
  Bytes phys;
  test::PutBE32(phys, 2835);
  test::PutBE32(phys, 3780);
  phys.push_back(1);
  Bytes physUnknown = phys;
  physUnknown[8] = 0;
  Bytes physBad = phys;
  physBad[8] = 2;
  c.push_back({"phys_after_data", 2, 8, {}, {"pHYs", phys}, true, false, msg::kPhysAfterIdat, {}});
  c.push_back({"phys_8_bytes", 2, 8, {}, {"pHYs", Bytes(phys.begin(), phys.end() - 1)}, false, false, msg::kPhysSize, {}});
  c.push_back({"phys_unit_2", 2, 8, {}, {"pHYs", physBad}, false, false, msg::kPhysUnit, {}});
  c.push_back({"phys_meter", 2, 8, {}, {"pHYs", phys}, false, true, "", {"  2835 per meter", "  3780 per meter", "  Unit: 1"}});
  c.push_back({"phys_unknown_unit", 2, 8, {}, {"pHYs", physUnknown}, false, true, "",
               {"  2835 per unknown unit", "  3780 per unknown unit", "  Unit: 0"}});
  // tIME
  c.push_back({"time_8_bytes", 2, 8, {}, {"tIME", Bytes(8, 1)}, false, false, msg::kTimeSize, {}});
  c.push_back({"time_after_data", 2, 8, {}, {"tIME", {0x07, 0xD1, 3, 2, 1, 2, 3}}, true, true, "",
               {"  Year: 2001", "  Month: 3", "  Day: 2", "  Hour: 1", "  Minute: 2", "  Second: 3"}});
  // tEXt
  c.push_back({"text_no_zero_in_80_bytes", 2, 8, {}, {"tEXt", Bytes(81, 'a')}, false, false, msg::kTextKeyword, {}});
  c.push_back({"text_short_without_zero", 2, 8, {}, {"tEXt", Text("abc")}, false, false, msg::kTextKeyword, {}});
  Bytes keyword79(79, 'k');
  keyword79.push_back(0);
  keyword79.push_back('v');
  c.push_back({"text_keyword_79", 2, 8, {}, {"tEXt", keyword79}, false, false, "", {}});
  c.push_back({"text_empty_keyword", 2, 8, {}, {"tEXt", {0, 'a', 'b', 'c'}}, false, true, "", {" Keyword: ''", " Value: 'abc'"}});
  // The value is listed with its embedded zero byte intact, so the expected line is built with an
  // explicit length of 13.
  c.push_back({"text_with_zero_in_value", 2, 8, {}, {"tEXt", {'k', 0, 'a', 0, 'b'}}, true, true, "",
               {" Keyword: 'k'", std::string(" Value: 'a\0b'", 13)}});
  // zTXt
  c.push_back({"ztxt_no_zero", 2, 8, {}, {"zTXt", Text("Comment")}, false, false, msg::kZtxtKeyword, {}});
  // zTXt holds a keyword, a zero byte and a method byte, and its lines carry no leading space.
  // With the method byte missing, the chunk is still accepted and the method line is left out.
  c.push_back({"ztxt", 2, 8, {}, {"zTXt", {'k', 'w', 0, 0, 0x78, 0x9C}}, true, true, "",
               {"Keyword: 'kw'", "Compression Method: 0"}});
  c.push_back({"ztxt_no_method_byte", 2, 8, {}, {"zTXt", {'k', 'w', 0}}, false, true, "", {"Keyword: 'kw'"}});
  return c;
}

class AncillaryChunks : public ::testing::TestWithParam<AncillaryCase> {};

TEST_P(AncillaryChunks, TestAndList) {
  const AncillaryCase& c = GetParam();
  Outcome o = ReadFile(BuildCase(c), c.verbose);
  std::string expected = c.message;
  // Header-only files carry no pixel data, so even a chunk that is accepted ends the read with the
  // no-pixel-data message.
  if (expected.empty() && !Decodable(c)) expected = msg::kNoPixelData;  // the header-only files end there
  EXPECT_EQ(o.message, expected);
  // The listing is compared only for verbose rows that are expected to succeed.
  if (c.verbose && c.message[0] == 0) {
    EXPECT_EQ(ListedLines(o.out, c.chunk.type), c.listing);
  }
}

// Each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, AncillaryChunks, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AncillaryValues, BackgroundAndGammaAreKeptWithoutListing) {
  FileBuilder f;
  // In an 8-bit RGB bKGD each sample takes two bytes, and the decoder keeps the first byte of each
  // pair, giving 7, 8, 9.
  f.Add("IHDR", Header(2, 2)).Add("gAMA", {0, 0, 0xB1, 0x8F}).Add("bKGD", {7, 0, 8, 0, 9, 0});
  f.AddStream(test::FlatStream(2, 2)).Add("IEND", {});
  Outcome o = ReadFile(f.bytes(), false);
  ASSERT_EQ(o.message, "");
  // Gamma is the stored 32-bit value times 0.00001, and nothing about it is printed without
  // verbose output.
  EXPECT_DOUBLE_EQ(o.gamma, 45455 * 0.00001);
  EXPECT_EQ(o.red, 7);
  EXPECT_EQ(o.green, 8);
  EXPECT_EQ(o.blue, 9);
  EXPECT_EQ(o.out.find("Gamma"), std::string::npos);

  FileBuilder p;
  // Index 3 of the four-entry palette resolves to 13 23 33. That value is kept even though the
  // read ends with no pixel data.
  p.Add("IHDR", Header(2, 2, 8, 3)).Add("PLTE", Palette(4)).Add("bKGD", {3}).Add("IEND", {});
  o = ReadFile(p.bytes(), false);
  EXPECT_EQ(o.message, msg::kNoPixelData);
  EXPECT_EQ(o.red, 13);
  EXPECT_EQ(o.green, 23);
  EXPECT_EQ(o.blue, 33);

  FileBuilder g;
  // At grey depth 4, 15 is the largest sample and is kept as given.
  g.Add("IHDR", Header(2, 2, 4, 0)).Add("bKGD", {15}).Add("IEND", {});
  EXPECT_EQ(ReadFile(g.bytes(), false).grey, 15);
}

// The complete -V listing of a small file that carries every optional chunk type.
TEST(AncillaryListing, EveryChunkTypeOfASmallFile) {
  // A 1x1 image of zeros: four literal zeros, with length lists kept short by zero runs.
  ACEncoder model;
  // Counting four zeros and the end symbol 256, then building the model, gives the code lengths
  // the decoder will list for those two literals.
  model.ResetBlock();
  for (int i = 0; i < 4; ++i) model.CountSymbol(0);
  model.CountSymbol(256);
  model.BuildModel();
  const uint32_t l0 = model.FreqLengths()[0], l256 = model.FreqLengths()[256];
  test::StreamBuilder s;
  test::BlockOptions o;
  o.nLit = 257;
  // The commands are symbol 0's length, two code-18 zero runs whose run length is the extra value
  // plus 11 (138 covering symbols 1 to 138, and 117 covering 139 to 255), then symbol 256's
  // length. That totals 257 lengths, matching nLit.
  o.literalCommands = {{l0}, {18, 127}, {18, 106}, {l256}};
  // A single distance code of length zero; the listing prints it as "0 Literal: 0".
  o.distanceCommands = {{0}};
  s.Block(std::vector<test::Token>(4, test::Token::Literal(0)), true, o);
  // The checksum is computed over the four zero bytes the block produces.
  const uint32_t adler = test::StreamBuilder::Adler({0, 0, 0, 0});
  s.Checksum(adler);

  Bytes chrm;
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) test::PutBE32(chrm, v);
  Bytes phys;
  test::PutBE32(phys, 2835);
  test::PutBE32(phys, 2835);
  phys.push_back(1);
  // gAMA, cHRM and sBIT come before PLTE, and hIST, bKGD and tRNS come after it, all before IDAT,
  // as the ordering rows above require.
  const std::vector<NamedChunk> chunks = {
      {"IHDR", Header(1, 1)},
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"cHRM", chrm},
      {"sBIT", {8, 8, 8}},
      {"PLTE", Palette(2)},
      {"hIST", {0, 5, 0, 6}},
      {"bKGD", {1, 2, 3, 4, 5, 6}},
      {"tRNS", {0, 1, 0, 2, 0, 3}},
      {"pHYs", phys},
      {"tIME", {0x07, 0xD1, 3, 2, 4, 5, 6}},
      {"tEXt", Text(std::string("Title\0hello", 11))},
      {"zTXt", {'C', 0, 0, 1, 2}},
      {"IDAT", s.bytes()},
      {"IEND", {}},
  };
  FileBuilder f;
  for (const auto& c : chunks) f.Add(c.type, c.data);
  Outcome out = ReadFile(f.bytes(), true);
  ASSERT_EQ(out.message, "");

  // Each block's listing starts with its type, length and CRC. The CRC covers the type and data
  // and is printed in hex on both CRC lines because they match; std::dec restores decimal output
  // for the lines that follow.
  auto open = [](const NamedChunk& c) {
    std::ostringstream s;
    uint32_t crc = ChunkCrc(reinterpret_cast<const uint8_t*>(c.type.data()), c.data.data(), c.data.size());
    s << "{\n Block Type: " << c.type << "\n Length: " << c.data.size() << "\n Block CRC: " << std::hex << crc
      << "\n Calculated CRC: " << crc << std::dec << "\n";
    return s.str();
  };
  std::ostringstream want;
  want << open(chunks[0])
       << " Image Dimensions: 1 x 1\n Bit Depth: 8\n Color Type: (2) RGB\n Compression Method: 0\n Filter Method: 0\n"
          " Interlace Method: (0) none\n}\n"
       << open(chunks[1]) << " Gamma: 0.45455\n}\n"
       << open(chunks[2])
       << "  White Point X: 0.3127\n  White Point y: 0.329\n  Red X:         0.64\n  Red Y:         0.33\n"
          "  Green X:       0.3\n  Green Y:       0.6\n  Blue X:        0.15\n  Blue Y:        0.06\n}\n"
       << open(chunks[3]) << " Significant Red Bits: 8\n Significant Green Bits: 8\n Significant Blue Bits: 8\n}\n"
       << open(chunks[4]) << "}\n"
       << open(chunks[5]) << "  0) 5\n  1) 6\n}\n"
       << open(chunks[6]) << "Background RGB: 1 3 5\n}\n"
       << open(chunks[7]) << "  Red Transparency: 1\n  Green Transparency: 2\n  Blue Transparency: 3\n}\n"
       << open(chunks[8]) << "  2835 per meter\n  2835 per meter\n  Unit: 1\n}\n"
       << open(chunks[9]) << "  Year: 2001\n  Month: 3\n  Day: 2\n  Hour: 4\n  Minute: 5\n  Second: 6\n}\n"
       << open(chunks[10]) << " Keyword: 'Title'\n Value: 'hello'\n}\n"
       << open(chunks[11]) << "Keyword: 'C'\nCompression Method: 0\n}\n"
       << open(chunks[12])
       << " Compression Method: 8\n WindowSize: 32768\n Preset Dictionary: false\n Compression Level: 2\n"
          " Final: 1\n Type:  (2) Dynamic Huffman Codes\n Literal Code Count: 257 (0)\n Distance Codes: 1 (0) \n"
          " Code Length Codes: 19 (15)\n  Lengths \n";
  // The code-length codes are listed in this fixed order, each with length 5.
  for (uint32_t sym : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15}) want << sym << ") 5\n";
  // The byte-reversed checksum is what both checksum lines of the listing print.
  uint32_t swapped = (adler >> 24) | ((adler >> 8) & 0xFF00) | ((adler << 8) & 0xFF0000) | (adler << 24);
  want << "0 Literal: " << l0 << "\n1 Zero Run: 138\n139 Zero Run: 117\n256 Literal: " << l256 << "\n0 Literal: 0\n"
       << "\ndecode predict T milliseconds   Stream Adler Checksum: " << std::hex << swapped
       << "\n  Calculated Checksum: " << swapped << std::dec << "\n}\n"
       << open(chunks[13]) << "}\n"
       << "\nT milliseconds DCM\n";
  // Every timing value, including a negative one, becomes "T milliseconds" before the exact
  // comparison.
  EXPECT_EQ(std::regex_replace(out.out, std::regex("-?[0-9]+ milliseconds"), "T milliseconds"), want.str());
}

}  // namespace
}  // namespace rvk
