// Encoder and decoder together: every setting combination on synthetic images
// gives back exactly the input pixels, in process and through the programs.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "bmp/bmp_writer.h"
#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "test_support.h"

namespace rvk {
namespace {

// A test image's size and the pattern name passed to the image maker.
struct Image {
  uint32_t width, height;
  const char* pattern;
};

// Edge sizes around the lattice levels (30/31, 60/61, 120/121), odd shapes,
// and images whose streams need several blocks and several "IDAT" chunks.
const Image kImages[] = {
    {1, 1, "noise"},       {2, 2, "gradient"},  {30, 30, "grey"},     {31, 31, "gradient"},
    {61, 61, "stripes"},   {47, 13, "noise"},   {13, 47, "gradient"}, {64, 64, "flat"},
    {121, 77, "grey"},     {200, 170, "noise"}, {300, 250, "gradient"},
};

// Option lists as given on the command line, applied in process by Apply.
const std::vector<std::vector<std::string>> kOptionSets = {
    {},           {"-F"},       {"-M"},       {"-R"},       {"-S"},       {"-C"}, {"-P"}, {"-F", "-R"}, {"-M", "-S"},
    {"-R", "-S", "-C"}, {"-F", "-S", "-C"}, {"-M", "-R", "-S", "-C", "-P"},
    {"-X"},       {"-X", "-M"}, {"-X", "-C"}, {"-X", "-F", "-R", "-S"},
};

// Reads only the second character of each option, as the program does, and ignores letters it does
// not know. A later level option overrides an earlier one.
void Apply(RvkEncoder& encoder, const std::vector<std::string>& options) {
  for (const std::string& o : options) {
    switch (o[1]) {
      case 'F': encoder.SetCompressionLevel(0); break;
      case 'M': encoder.SetCompressionLevel(3); break;
      case 'R': encoder.lzReplacementAnalysis = false; break;
      case 'S': encoder.lzStatistics = true; break;
      case 'C': encoder.colorModelPass = false; break;
      case 'P': encoder.SetUsePredictors(false); break;
      case 'X': encoder.extraEffort = true; break;
    }
  }
}

// Joins the options for failure messages; an empty list reads "default".
std::string Label(const std::vector<std::string>& options) {
  std::string s;
  for (const auto& o : options) s += o;
  return s.empty() ? "default" : s;
}

TEST(RoundTrip, EveryImageAtEveryOptionCombination) {
  std::ostringstream console;
  // Standard output is redirected into the string stream to hold the decoder's timing lines. It is
  // put back only while the checks of each combination run.
  std::streambuf* old = std::cout.rdbuf(console.rdbuf());  // the decoder's timing lines
  for (const Image& im : kImages) {
    for (const auto& options : kOptionSets) {
      BitmapImage source, original;
      // The same seed for both images: the copy used for comparison is built on its own, so the
      // check does not rely on what encoding does to the source.
      test::MakeImage24(source, im.width, im.height, im.pattern, im.width + 7 * im.height);
      test::MakeImage24(original, im.width, im.height, im.pattern, im.width + 7 * im.height);
      RvkEncoder encoder;
      encoder.SetStatisticsStream(console);
      Apply(encoder, options);
      std::ostringstream encoded;
      encoder.WriteImage(encoded, source);

      std::istringstream input(encoded.str());
      BitmapImage decoded;
      std::string failure;
      try {
        RvkDecoder().ReadImage(input, decoded);
      } catch (const std::exception& e) {
        // The exception text becomes the failure, so the message names the image and options and
        // the loop goes on.
        failure = e.what();
      }
      std::cout.rdbuf(old);
      EXPECT_EQ(failure, "") << im.width << "x" << im.height << " " << im.pattern << " " << Label(options);
      EXPECT_TRUE(test::SamePixels(original, decoded))
          << im.width << "x" << im.height << " " << im.pattern << " " << Label(options);
      std::cout.rdbuf(console.rdbuf());
      // Cleared after each combination, so captured output does not pile up.
      console.str("");
    }
  }
  std::cout.rdbuf(old);
}

// The large noise image really spans several chunks and blocks.
TEST(RoundTrip, LargeStreamSpansSeveralChunks) {
  BitmapImage source;
  test::MakeImage24(source, 200, 170, "noise", 200 + 7 * 170);
  RvkEncoder encoder;
  std::ostringstream console, encoded;
  encoder.SetStatisticsStream(console);
  encoder.WriteImage(encoded, source);
  const std::string file = encoded.str();
  size_t chunks = 0;
  // Counts every occurrence of the chunk type in the file's bytes.
  for (size_t at = file.find("IDAT"); at != std::string::npos; at = file.find("IDAT", at + 4)) ++chunks;
  EXPECT_GE(chunks, 2u);
}

// The programs end to end: the decoder's bitmap is byte for byte the encoder's input.
TEST(RoundTrip, ThroughThePrograms) {
  struct Run {
    Image image;
    std::vector<std::string> options;
  };
  const Run runs[] = {
      {{31, 31, "grey"}, {}},
      {{150, 133, "gradient"}, {"-M", "-S"}},
      {{97, 64, "stripes"}, {"-F", "-C", "-R"}},
      {{5, 3, "noise"}, {"-P", "-I"}},
      {{140, 90, "stripes"}, {"-X"}},
      {{64, 33, "gradient"}, {"-X", "-M", "-I"}},
  };
  for (const Run& run : runs) {
    BitmapImage image;
    test::MakeImage24(image, run.image.width, run.image.height, run.image.pattern);
    const std::string name = std::to_string(run.image.width) + "x" + std::to_string(run.image.height);
    const std::string bmp = test::TempPath(name + ".bmp"), rvk = test::TempPath(name + ".rvk"),
                      back = test::TempPath(name + "_back.bmp");
    {
      std::ofstream out(bmp, std::ios::binary);
      BmpEncoder().WriteImage(out, image);
    }
    // The encoder program with the run's options, then the input and output paths.
    std::vector<std::string> argv = {RVK_ENCODER_PATH};
    argv.insert(argv.end(), run.options.begin(), run.options.end());
    argv.insert(argv.end(), {bmp, rvk});
    ASSERT_EQ(test::RunProgram(argv).status, 0) << name;
    test::RunResult r = test::RunProgram({RVK_DECODER_PATH, rvk, back});
    EXPECT_EQ(r.status, 0) << name;
    // The decoder's console output must not contain the "----->" marker.
    EXPECT_EQ(r.out.find("----->"), std::string::npos) << r.out;
    // The bitmap the decoder writes must equal the encoder's input file byte for byte.
    EXPECT_EQ(test::ReadFileBytes(bmp), test::ReadFileBytes(back)) << name;
  }
}

// PNG and PPM in, every output kind out: the file the encoder writes does not
// depend on the input's kind, and each output reads back to the same pixels.
TEST(RoundTrip, PngAndPpmThroughThePrograms) {
  BitmapImage image;
  test::MakeImage24(image, 83, 61, "gradient");
  const std::string bmp = test::TempPath("kinds.bmp"), png = test::TempPath("kinds.png"),
                    ppm = test::TempPath("kinds.ppm");
  {
    // The same pixels written as bitmap, PNG and PPM.
    std::ofstream b(bmp, std::ios::binary), p(png, std::ios::binary), m(ppm, std::ios::binary);
    BmpEncoder().WriteImage(b, image);
    WritePngFile(p, image);
    WritePpmFile(m, image);
  }
  const std::string fromBmp = test::TempPath("from_bmp.rvk");
  ASSERT_EQ(test::RunProgram({RVK_ENCODER_PATH, bmp, fromBmp}).status, 0);
  for (const std::string& input : {png, ppm}) {
    const std::string rvk = input + ".rvk";
    test::RunResult r = test::RunProgram({RVK_ENCODER_PATH, input, rvk});
    ASSERT_EQ(r.status, 0) << input << r.err;
    // An input's kind must not change the encoded file: PNG and PPM give exactly the bytes of the
    // bitmap run.
    EXPECT_EQ(test::ReadFileBytes(rvk), test::ReadFileBytes(fromBmp)) << input;
  }
  // The decoder picks the output kind from each path's extension.
  for (const std::string& output : {test::TempPath("back.png"), test::TempPath("back.ppm"), test::TempPath("back.bmp")}) {
    test::RunResult r = test::RunProgram({RVK_DECODER_PATH, fromBmp, output});
    ASSERT_EQ(r.status, 0) << output << r.out;
    BitmapImage back;
    std::ifstream in(output, std::ios::binary);
    // The kind is detected from the file's contents, and the matching reader decodes it.
    SniffedInput sniffed(in);
    switch (sniffed.Kind()) {
      case ImageFileKind::kPng: ReadPngFile(sniffed.Stream(), back); break;
      case ImageFileKind::kPnm: ReadPnmFile(sniffed.Stream(), back); break;
      default: BmpDecoder().ReadImage(sniffed.Stream(), back); break;
    }
    // The detected kind must be the one the extension names.
    EXPECT_EQ(KindFromExtension(output), sniffed.Kind()) << output;
    BitmapImage original;
    test::MakeImage24(original, 83, 61, "gradient");
    EXPECT_TRUE(test::SamePixels(original, back)) << output;
  }
}


}  // namespace
}  // namespace rvk
