// End-to-end tests of the encoder program: command line, messages, exit status
// and the files it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_writer.h"
#include "container/byte_order.h"
#include "container/messages.h"
#include "test_support.h"

// The entry point, compiled in once more under another name, for the one case a
// process cannot be started with: an empty argument list.
#define main EncoderMainForTest
#include "tools/encoder_main.cpp"
#undef main

namespace rvk {
namespace {

#ifdef RVK_ENCODER_PATH
// Path of the built encoder, taken from the build definition; it is also passed as argv[0], so the
// usage text the program prints names this same path. Every test in this block exists only when
// the path is defined.
const std::string kEncoder = RVK_ENCODER_PATH;

// Builds the exact usage text the program prints, with the program name spliced in after "Usage:
// ". Tests compare the whole string, so any change in the program's wording or spacing, spelling
// included, has to be made here too.
std::string UsageText(const std::string& name) {
  return "Usage: " + name +
         " [-I -F -M -P -R -S -C] input.bmp output.rvk\n"
         " -I - information of process\n"
         " -F - fasted compression\n"
         " -M - maximal compression\n"
         " -P - not use predictory\n"
         " -R - no analize replacement LZ-blocks\n"
         " -S - statistics analize LZ-block\n"
         " -C - not to pass coloured model\n";
}

// Makes a 24-bit test image of the given pattern and writes it as a bitmap under the temporary
// folder. The stream is closed when the function returns, so the file is complete before the
// caller starts a program on it.
std::string WriteBmp(const std::string& name, uint32_t w, uint32_t h, const std::string& pattern) {
  BitmapImage image;
  test::MakeImage24(image, w, h, pattern);
  std::string path = test::TempPath(name);
  std::ofstream out(path, std::ios::binary);
  BmpEncoder().WriteImage(out, image);
  return path;
}

// Reads a whole file into a string through an iterator range, so zero bytes are kept and substr,
// find and compare work on raw bytes.
std::string ReadText(const std::string& path) {
  auto bytes = test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Chunk types in file order (after the 11-byte signature).
std::vector<std::string> ChunkTypes(const std::string& file) {
  std::vector<std::string> types;
  // The first chunk begins right after the 11-byte signature.
  size_t pos = 11;
  // Each chunk takes 12 bytes beyond its data: a 4-byte big-endian length, a 4-byte type and 4
  // trailing bytes. The loop stops once fewer than 12 bytes remain, so a cut-off tail adds no
  // type.
  while (pos + 12 <= file.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + pos);
    uint32_t n = GetBigEndian32(p);
    types.push_back(file.substr(pos + 4, 4));
    // Skips to the next chunk: for a header chunk of length 25 at offset 11, the next one starts
    // at 11 + 12 + 25 = 48.
    pos += 12 + n;
  }
  return types;
}

// The first two data-stream bytes: 78 and the level's flag byte.
std::string StreamHeader(const std::string& file) {
  size_t pos = 11;
  while (pos + 12 <= file.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + pos);
    uint32_t n = GetBigEndian32(p);
    // Only the first data chunk with at least two data bytes counts; a shorter one is skipped and
    // the walk goes on.
    if (file.compare(pos + 4, 4, "IDAT") == 0 && n >= 2) return file.substr(pos + 8, 2);
    pos += 12 + n;
  }
  // An empty string when no such chunk exists, so an expected header never matches a broken file.
  return "";
}

// One invalid command line for the parameterised usage test. The placeholder "IN" is replaced with
// a real, readable bitmap, so the only fault is in the arguments themselves.
struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;  // after the program name
};

class EncoderUsage : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(EncoderUsage, PrintsUsageAndExitsWithOne) {
  // A valid input, so the run can fail only on the argument mistake.
  std::string in = WriteBmp("usage_in.bmp", 8, 8, "gradient");
  std::vector<std::string> argv = {kEncoder};
  // Taken by value because the placeholder is swapped for the real path.
  for (std::string a : GetParam().args) argv.push_back(a == "IN" ? in : a);
  const std::string out = test::TempPath("usage_out.rvk");
  // Removes any output from an earlier run, so the existence check below reflects this run only.
  std::remove(out.c_str());
  auto r = test::RunProgram(argv);
  EXPECT_EQ(r.status, 1);
  // The whole of standard error must be the usage text, named after argv[0].
  EXPECT_EQ(r.err, UsageText(kEncoder));
  EXPECT_EQ(r.out, "");
  // A usage error must stop before anything is opened for writing.
  EXPECT_FALSE(test::FileExists(out)) << "no output file on a usage error";
}

// Each case is named by its name field. The cases cover no arguments, a single file, a letter
// without a dash, an unknown or lower-case letter, a dash alone, and a bad option that follows a
// good one.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderUsage,
    ::testing::Values(BadCommandLine{"NoArguments", {}}, BadCommandLine{"OneFile", {"IN"}},
                      BadCommandLine{"OptionWithoutDash", {"M", "IN", test::TempPath("usage_out.rvk")}},
                      BadCommandLine{"UnknownLetter", {"-Y", "IN", test::TempPath("usage_out.rvk")}},
                      BadCommandLine{"LowerCaseLetter", {"-m", "IN", test::TempPath("usage_out.rvk")}},
                      BadCommandLine{"DashAlone", {"-", "IN", test::TempPath("usage_out.rvk")}},
                      BadCommandLine{"BadAfterGood", {"-F", "-Z", "IN", test::TempPath("usage_out.rvk")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the entry point in this process with argc 0 and an argv holding only its null terminator,
// which a started process cannot receive. The program then prints the usage text with DIVIRADO as
// its name.
TEST(EncoderProgram, EmptyArgumentListNamesTheProgramDivirado) {
  std::ostringstream err;
  // Standard error is captured by swapping in a string buffer. The original buffer is put back
  // straight after the call, so later tests write to the real stream.
  auto* old = std::cerr.rdbuf(err.rdbuf());
  char* argv[] = {nullptr};
  int status = EncoderMainForTest(0, argv);
  std::cerr.rdbuf(old);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), UsageText("DIVIRADO"));
}

TEST(EncoderProgram, MissingInputFile) {
  // The output is named too, so the test can check that it is never created.
  const std::string missing = test::TempPath("does_not_exist.bmp"), out = test::TempPath("missing_out.rvk");
  std::remove(out.c_str());
  auto r = test::RunProgram({kEncoder, missing, out});
  EXPECT_EQ(r.status, 1);
  // The message carries the path exactly as given, followed by a newline.
  EXPECT_EQ(r.err, "Can't open input file " + missing + "\n");
  EXPECT_FALSE(test::FileExists(out));
}

TEST(EncoderProgram, UnreadableBitmapLeavesNoOutput) {
  const std::string in = test::TempPath("garbage.bmp"), out = test::TempPath("garbage_out.rvk");
  // One hundred 'x' bytes do not begin with the bitmap signature, so reading fails before any
  // output is created.
  test::WriteFileBytes(in, std::vector<uint8_t>(100, 'x'));
  std::remove(out.c_str());
  auto r = test::RunProgram({kEncoder, in, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Not a Windows Bitmap stream\n");
  EXPECT_FALSE(test::FileExists(out));
}

TEST(EncoderProgram, OutputThatCannotBeOpened) {
  std::string in = WriteBmp("ok_in.bmp", 8, 8, "gradient");
  // Opening fails because the parent folder does not exist; the message names the full path.
  const std::string out = test::TempPath("no_such_dir/out.rvk");
  auto r = test::RunProgram({kEncoder, in, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Can't open output file " + out + "\n");
}

// Contents placed at the output path before a failing run; the tests then check that the target
// still holds exactly these three bytes.
const std::vector<uint8_t> kOldTarget = {'o', 'l', 'd'};

// 154 bytes whose header claims 16000 x 16000 24-bit pixels (768 MB).
TEST(EncoderProgram, TinyBitmapClaimingAHugeImageIsRefusedCheaply) {
  // A header-only bitmap: the first array gives byte offsets and values (file size, pixel offset,
  // info header size, width, height), each stored little-endian.
  std::vector<uint8_t> file(154, 0);
  const uint32_t fields[][2] = {{2, 154}, {10, 54}, {14, 40}, {18, 16000}, {22, 16000}};
  file[0] = 'B';
  file[1] = 'M';
  for (const auto& f : fields)
    for (int i = 0; i < 4; ++i) file[f[0] + i] = static_cast<uint8_t>(f[1] >> (8 * i));
  file[26] = 1;   // planes
  file[28] = 24;  // bits per pixel
  const std::string in = test::TempPath("claims_huge.bmp"), out = test::TempPath("claims_huge.rvk");
  test::WriteFileBytes(in, file);
  test::WriteFileBytes(out, kOldTarget);
  auto r = test::RunProgram({kEncoder, in, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error reading BMP input file\n");
  // A peak below 64 MiB shows the claimed size was rejected before the pixel buffer was allocated.
  EXPECT_LT(r.peakRssKiB, 64 * 1024);
  // A read failure leaves the existing target untouched.
  EXPECT_EQ(test::ReadFileBytes(out), kOldTarget);
}

// Failures while writing end with status 2, unlike the status 1 of unreadable input or bad
// arguments.
TEST(EncoderProgram, OutputThatCannotBeWrittenFailsWithTwo) {
  // Noise compresses poorly, so the file passes the 64 KiB limit of the first case.
  const std::string in = WriteBmp("write_fail.bmp", 300, 200, "noise");  // about 180 KB encoded
  const std::string out = test::TempPath("write_fail.rvk");
  struct Case {
    const char* name;
    std::string target;
    test::RunOptions limits;
    std::string reason;
  };
  // A file-size limit on the child process, and a device that always reports a full disk. The
  // reason is the system's error text after the path.
  const Case cases[] = {
      {"file size limit", out, {.fileSizeBytes = 64 * 1024}, "File too large"},
      {"full device", "/dev/full", {}, "No space left on device"},
  };
  for (const Case& c : cases) {
    // The old contents are planted again each round, so every case checks its own run.
    test::WriteFileBytes(out, kOldTarget);
    auto r = test::RunProgram({kEncoder, in, c.target}, c.limits);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, "Can't write output file " + c.target + ": " + c.reason + "\n") << c.name;
    EXPECT_EQ(test::ReadFileBytes(out), kOldTarget) << c.name;
    // The partial file written during encoding must not be left beside the target.
    EXPECT_TRUE(test::TemporariesBeside(out).empty()) << c.name;
  }
}

// The encoder holds the image and, of the sample and residual streams, only a
// window around one lattice at a time (two with the parse running ahead): its
// peak stays within twice the raw pixels plus 16 MiB, measured on the program
// itself. 4096 x 4096 pixels of gradients under noise (48 MiB raw), so that
// the finest lattices, a quarter of the image each, dominate.
TEST(EncoderProgram, PeakMemoryStaysWithinTwiceTheImage) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer the measured peak includes its own memory, so the bound cannot hold.
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine are memory of its own";
#endif
  constexpr uint32_t kSide = 4096;
  // A binary PPM header, so this input is read through the PPM path.
  const std::string header = "P6\n" + std::to_string(kSide) + " " + std::to_string(kSide) + "\n255\n";
  std::vector<uint8_t> file(header.begin(), header.end());
  // 3 x 4096 x 4096 = 50,331,648 bytes, i.e. 48 MiB.
  const size_t raw = size_t{3} * kSide * kSide;
  file.resize(header.size() + raw);
  // A fixed linear congruential sequence from seed 1, so the image is the same on every run.
  uint32_t state = 1;
  uint8_t* px = file.data() + header.size();
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x, px += 3) {
      state = state * 1664525u + 1013904223u;
      const uint32_t noise = state >> 29;  // 0..7
      // Channel values wrap modulo 256 through the cast; x / 16 alone spans 0..255 across the
      // width.
      px[0] = static_cast<uint8_t>(x / 16 + noise);
      px[1] = static_cast<uint8_t>((x + y) / 32 + noise);
      px[2] = static_cast<uint8_t>(y / 16 + (noise >> 1));
    }
  const std::string in = test::TempPath("peak_memory.ppm"), out = test::TempPath("peak_memory.rvk");
  test::WriteFileBytes(in, file);
  file = {};
  // (2 x 48 MiB + 16 MiB) / 1024 = 114688 KiB, i.e. 112 MiB.
  const long allowedKiB = static_cast<long>((2 * raw + (size_t{16} << 20)) / 1024);
  // The bound must hold with one thread and with two; -q keeps the console quiet.
  for (const char* threads : {"-T1", "-T2"}) {
    auto r = test::RunProgram({kEncoder, "-q", threads, in, out});
    EXPECT_EQ(r.status, 0) << threads << r.err;
    EXPECT_LE(r.peakRssKiB, allowedKiB) << threads;
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// An encoding that throws: here memory runs out after the bitmap was read. One
// thread, since every thread reserves a stack in the same address space; the
// encoder's working memory (about half the image on one thread) is what the
// limit leaves no room for.
TEST(EncoderProgram, EncodingThatThrowsFailsWithTwo) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves more address space than the 40 MiB limit, so the run would fail for a
  // reason other than the one tested.
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  // 3000 x 3000 x 3 = 27,000,000 bytes of pixels, which leaves too little of the 40 MiB for
  // encoding.
  const std::string in = WriteBmp("no_memory.bmp", 3000, 3000, "noise");  // 27 MB of pixels
  const std::string out = test::TempPath("no_memory.rvk");
  test::WriteFileBytes(out, kOldTarget);
  // One thread, with the process's address space capped at 40 MiB (41,943,040 bytes).
  auto r = test::RunProgram({kEncoder, "-T1", in, out}, {.addressSpaceBytes = 40 << 20});
  EXPECT_EQ(r.status, 2);
  // The exception's message is printed as it is, and the status is 2, as for a write failure.
  EXPECT_EQ(r.err, "std::bad_alloc\n");
  EXPECT_EQ(test::ReadFileBytes(out), kOldTarget);
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
}

// Success on an existing target must keep its permission bits.
TEST(EncoderProgram, SuccessReplacesAnExistingTargetAndKeepsItsPermissions) {
  const std::string in = WriteBmp("replace_in.bmp", 30, 20, "gradient");
  const std::string out = test::TempPath("replace.rvk");
  test::WriteFileBytes(out, kOldTarget);
  // Mode 0640 is set before the run, so a new file created with default permissions would show as
  // a mismatch.
  std::filesystem::permissions(out, std::filesystem::perms(0640));
  auto r = test::RunProgram({kEncoder, in, out});
  EXPECT_EQ(r.status, 0);
  // Bytes 1 to 6 of the signature; byte 0 is not checked.
  EXPECT_EQ(ReadText(out).substr(1, 6), "RVK-LS");
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0640));
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
}

// Runs the encoder with options on one input and returns (file, stdout).
std::pair<std::string, std::string> RunEncoder(const std::string& in, std::vector<std::string> options,
                                        const std::string& outName = "run_out.rvk") {
  // Options go before the two paths, as the program expects. A failed run is only recorded by the
  // EXPECTs; the output is still read and returned.
  const std::string out = test::TempPath(outName);
  std::vector<std::string> argv = {kEncoder};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(in);
  argv.push_back(out);
  auto r = test::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return {ReadText(out), r.out};
}

// Palette bitmaps are encoded as the RGB pixels their colour map gives.
TEST(EncoderProgram, PaletteImageIsEncodedAsItsColours) {
  BitmapImage image, rgb;
  // A 256-colour, 8-bit image and a 24-bit twin, both 19 x 16.
  image.SetSize(256, 8, 19, 16);
  rgb.SetSize(0, 24, 19, 16);
  // Each colour-map entry is distinct, so the pixels themselves decide the output.
  for (uint32_t i = 0; i < 256; ++i) image.ColorMap(i) = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 19; ++x) {
      // Indices wrap through the cast: at x = 18, y = 15 it is 234 + 105 = 339, which becomes 83.
      const uint8_t index = static_cast<uint8_t>(x * 13 + y * 7);
      image.Row(y)[x] = index;
      const ColorMapEntry& c = image.ColorMap(index);
      // The twin stores each pixel's map colour in blue, green, red order.
      rgb.Row(y)[3 * x] = c.blue;
      rgb.Row(y)[3 * x + 1] = c.green;
      rgb.Row(y)[3 * x + 2] = c.red;
    }
  }
  const std::string in = test::TempPath("palette.bmp"), rgbIn = test::TempPath("palette_rgb.bmp");
  {
    std::ofstream f(in, std::ios::binary), g(rgbIn, std::ios::binary);
    BmpEncoder().WriteImage(f, image);
    BmpEncoder().WriteImage(g, rgb);
  }
  // The two files must be identical. Different output names keep one run from overwriting the
  // other's result.
  EXPECT_EQ(RunEncoder(in, {}, "palette.rvk").first, RunEncoder(rgbIn, {}, "palette_rgb.rvk").first);
}

TEST(EncoderProgram, OptionsThatDoNotChangeTheFile) {
  std::string in = WriteBmp("same_in.bmp", 97, 64, "stripes");
  struct Case {
    std::vector<std::string> options, sameAs;
  };
  const Case cases[] = {
      {{"-P"}, {}},
      {{"-Pxyz"}, {}},  // only the second character counts
      {{"-I"}, {}},
      {{"-P", "-I", "-P"}, {}},
      {{"-F", "-M", "-F", "-Fast", "-Mx", "-P"}, {"-M"}},  // the last level option wins
  };
  for (const auto& c : cases) {
    // The reference file comes from the sameAs options; an empty list means the defaults.
    const std::string want = RunEncoder(in, c.sameAs).first;
    // A file of more than 11 bytes shows the reference run really wrote something, so two failed
    // runs cannot match.
    ASSERT_GT(want.size(), 11u);
    // The first option names the failing case; every case has at least one.
    EXPECT_EQ(RunEncoder(in, c.options).first, want) << c.options.front();
  }
}

TEST(EncoderProgram, LastLevelOptionWins) {
  std::string in = WriteBmp("level_in.bmp", 40, 40, "gradient");
  struct Case {
    std::vector<std::string> options;
    std::string header;
  };
  // Default, -F and -M each give their own second byte. The last level option decides, and "-Mfoo"
  // counts as -M because only the second character is read.
  const Case cases[] = {{{}, "\x78\x9C"},          {{"-F"}, "\x78\x01"},       {{"-M"}, "\x78\xDA"},
                        {{"-M", "-F"}, "\x78\x01"}, {{"-F", "-M"}, "\x78\xDA"}, {{"-Mfoo"}, "\x78\xDA"}};
  for (const auto& c : cases) EXPECT_EQ(StreamHeader(RunEncoder(in, c.options).first), c.header);
}

TEST(EncoderProgram, WithoutColourModelNoChunkAndNoLines) {
  // A grey image, where the colour-model pass writes its chunk.
  std::string in = WriteBmp("grey_in.bmp", 64, 64, "grey");
  auto [withModel, withOut] = RunEncoder(in, {});
  auto [without, withoutOut] = RunEncoder(in, {"-C"});
  std::vector<std::string> typesWith = ChunkTypes(withModel);
  std::vector<std::string> typesWithout = ChunkTypes(without);
  // At least four chunks, so the indexes below are in range.
  ASSERT_GE(typesWith.size(), 4u);
  EXPECT_EQ(typesWith[0], "IHDR");
  EXPECT_EQ(typesWith[1], "cmOd");
  // Pins one byte at a fixed offset, 11 + 25 + 8 = 44.
  EXPECT_EQ(withModel.substr(11 + 25 + 8, 1), "\x16");
  // The model's timing and parameter lines appear only with the pass enabled.
  EXPECT_NE(withOut.find("\nperexid CM "), std::string::npos);
  EXPECT_NE(withOut.find("\nparametr CM (model BGR) 0 1 1 2\n"), std::string::npos);
  // With -C there is no model chunk and no console line mentions it, yet the file still ends with
  // its end chunk.
  EXPECT_EQ(std::count(typesWithout.begin(), typesWithout.end(), "cmOd"), 0);
  EXPECT_EQ(withoutOut.find("CM"), std::string::npos);
  EXPECT_EQ(typesWithout.back(), "IEND");
}

TEST(EncoderProgram, StatisticsLines) {
  struct Case {
    uint32_t w, h;
    std::vector<uint32_t> steps;
  };
  // The expected "B - entropi" lines for each size: none at 20 x 20, three with step 2 at 31 x 31,
  // and three each of 2, 4 and 8 at 130 x 140.
  const Case cases[] = {{20, 20, {}}, {31, 31, {2, 2, 2}}, {130, 140, {2, 2, 2, 4, 4, 4, 8, 8, 8}}};
  for (const auto& c : cases) {
    std::string in = WriteBmp("stats_in.bmp", c.w, c.h, "gradient");
    const std::string out = RunEncoder(in, {}).second;
    // regex_match must cover the whole output, so any extra or missing line fails the case.
    std::string expr = "\\nperexid CM [0-9]+ milliseconds \\nparametr CM \\(model BGR\\) [0-2] [0-2] [0-2] [0-2]";
    for (uint32_t B : c.steps) expr += "\\n" + std::to_string(B) + " - entropi [0-9.e+-]+ bpb";
    expr += "\\nvubir predict [0-9]+ milliseconds \\nentropi [0-9.e+-]+ bpb\\nentropi progres [0-9.e+-]+ bpb\\n";
    expr += "\\n[0-9]+ milliseconds \\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(expr))) << out;
    // Only the 20 x 20 case; its four model parameters are all zero.
    if (c.w <= 30) {
      EXPECT_NE(out.find("parametr CM (model BGR) 0 0 0 0"), std::string::npos);
    }
  }
}

TEST(EncoderProgram, ProgressLineRisesToOneHundred) {
  std::string in = WriteBmp("progress_in.bmp", 120, 80, "gradient");
  const std::string out = RunEncoder(in, {"-I"}).second;
  std::smatch m;
  // Each report is a percentage, sixteen spaces and a carriage return, so it overwrites itself on
  // a terminal.
  std::regex line("([0-9]+)%                \\r");
  std::vector<int> percents;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    percents.push_back(std::stoi((*it)[1]));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // The reports may repeat a value but never go down.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
  // The elapsed-time line starts on a fresh line after the last report.
  EXPECT_TRUE(std::regex_search(out, std::regex("100%                \\r\\n[0-9]+ milliseconds \\n$")));
}

#ifdef RVK_DECODER_PATH
// Built only when the decoder's path is defined as well; it checks the decoder's bitmap against
// the synthetic pixels.
TEST(EncoderProgram, DecoderRestoresThePixels) {
  struct Case {
    uint32_t w, h;
    const char* pattern;
    std::vector<std::string> options;
  };
  // Covers each pattern and several option sets, including a 1 x 1 image.
  const Case cases[] = {{64, 64, "grey", {}}, {97, 70, "stripes", {"-M"}}, {45, 33, "noise", {"-F", "-C"}},
                        {1, 1, "gradient", {}}};
  for (const auto& c : cases) {
    std::string in = WriteBmp("rt_in.bmp", c.w, c.h, c.pattern);
    RunEncoder(in, c.options, "rt.rvk");
    const std::string back = test::TempPath("rt_back.bmp");
    auto r = test::RunProgram({RVK_DECODER_PATH, test::TempPath("rt.rvk"), back});
    ASSERT_EQ(r.status, 0);
    BitmapImage want;
    test::MakeImage24(want, c.w, c.h, c.pattern);
    // The decoder writes a plain 24-bit bitmap; compare its pixel rows.
    auto bytes = test::ReadFileBytes(back);
    ASSERT_GE(bytes.size(), 54u) << r.out;
    // Bitmap rows are padded to a multiple of 4 bytes: width 97 gives 291 + 3 = 294, masked down
    // to 292; width 1 gives 4.
    const uint32_t rowWidth = (3 * c.w + 3) & ~3u;
    // A 54-byte header followed by exactly h padded rows, and nothing more.
    ASSERT_EQ(bytes.size(), 54u + size_t{rowWidth} * c.h) << r.out;
    bool same = true;
    for (uint32_t y = 0; y < c.h; ++y)
      same = same && std::equal(want.Row(y), want.Row(y) + 3 * c.w, bytes.begin() + 54 + size_t{rowWidth} * (c.h - 1 - y));
    EXPECT_TRUE(same) << c.pattern << " " << c.w << "x" << c.h;
  }
}
#endif

// The pixels an RVK-LS file decodes to, in process.
bool DecodesTo(const std::string& file, const BitmapImage& want) {
  BitmapImage got;
  try {
    // Any std::exception makes the decode count as a mismatch instead of ending the test.
    DecodeRvk(file, got, 1);
  } catch (const std::exception&) {
    return false;
  }
  return test::SamePixels(want, got);
}

// An RVK-LS input is decoded and encoded again. At -X a default file gets
// smaller and the new file is written; one that cannot get smaller (the -X
// file itself) is copied byte for byte; a line says which, unless -q.
TEST(EncoderProgram, RvkInputIsWrittenOnlyWhenItGetsSmaller) {
  const std::string bmp = WriteBmp("again.bmp", 140, 90, "stripes");
  BitmapImage want;
  test::MakeImage24(want, 140, 90, "stripes");
  // A default encoding, used as the -X input.
  const std::string first = RunEncoder(bmp, {}, "again_default.rvk").first;
  const std::string smaller = test::TempPath("again_x.rvk");
  auto r = test::RunProgram({kEncoder, "-X", test::TempPath("again_default.rvk"), smaller});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string written = ReadText(smaller);
  // Decoding and re-encoding with -X must give a strictly smaller file, and that file must still
  // hold the same pixels.
  EXPECT_LT(written.size(), first.size());
  EXPECT_TRUE(DecodesTo(written, want));
  EXPECT_NE(r.out.find("\nre-encoded: " + std::to_string(first.size()) + " -> " + std::to_string(written.size()) +
                       " bytes\n"),
            std::string::npos)
      << r.out;
  // The statistics lines are those of the image, as for any other input.
  EXPECT_NE(r.out.find("\nentropi progres "), std::string::npos);

  const std::string copy = test::TempPath("again_copy.rvk");
  // The -X file cannot shrink further, so the output must be the input copied byte for byte, with
  // a line giving both sizes.
  r = test::RunProgram({kEncoder, "-X", smaller, copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(copy), written);
  const std::string size = std::to_string(written.size());
  EXPECT_NE(r.out.find("\nnot smaller than the input (" + size + " >= " + size + " bytes): the input is copied\n"),
            std::string::npos)
      << r.out;
  // With -q the same copy is made, but nothing is printed to standard output.
  r = test::RunProgram({kEncoder, "-q", "-X", smaller, copy});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadText(copy), written);
  // From standard input to standard output, the same file.
  r = test::RunProgram({kEncoder, "-X", "-", "-"}, {.standardInput = test::TempPath("again_default.rvk")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, written);
}

// A damaged RVK-LS input fails as any unreadable input does: the decoder's
// message, status 1, and an existing file at the output path left as it was.
TEST(EncoderProgram, DamagedRvkInputFailsWithTheDecodersMessage) {
  const std::string bmp = WriteBmp("damaged.bmp", 90, 70, "gradient");
  const std::string good = RunEncoder(bmp, {}, "damaged_good.rvk").first;
  // More than 200 bytes, so half the length lands past the header, inside the pixel data.
  ASSERT_GT(good.size(), 200u);
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  std::string flipped = good;
  // XOR with 0x10 flips a single bit in the middle byte.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x10);
  const Case cases[] = {
      {"a flipped bit in the pixel data", flipped, msg::kInvalidCrc},
      {"cut inside the pixel data", good.substr(0, good.size() / 2), msg::kInvalidCrc},
      {"only the header chunk", good.substr(0, 11 + 25), msg::kNoPixelData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = test::TempPath("damaged_in.rvk"), out = test::TempPath("damaged_out.rvk");
    // Each case rewrites the input and plants "old" at the output again, so no case depends on the
    // one before it.
    test::WriteFileBytes(in, std::vector<uint8_t>(c.file.begin(), c.file.end()));
    test::WriteFileBytes(out, {'o', 'l', 'd'});
    auto r = test::RunProgram({kEncoder, "-X", in, out});
    EXPECT_EQ(r.status, 1);
    // The message is the decoder's own text plus a newline, with status 1 as for any unreadable
    // input.
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
    EXPECT_EQ(ReadText(out), "old");
    EXPECT_TRUE(test::TemporariesBeside(out).empty());
  }
}

// `encoder - - < in.bmp > out.rvk` writes exactly the file, with every console
// line on standard error; -q leaves only errors.
TEST(EncoderProgram, StandardStreamsAndQuiet) {
  const std::string in = WriteBmp("pipe_in.bmp", 90, 70, "grey");
  // The reference is an ordinary run at -M to a file.
  const std::string want = RunEncoder(in, {"-M"}).first;
  // With standard output carrying the file, the console lines move to standard error and end with
  // the elapsed-time line.
  auto r = test::RunProgram({kEncoder, "-M", "-", "-"}, {.standardInput = in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.err.find("\nentropi progres "), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n[0-9]+ milliseconds \n$"))) << r.err;

  const std::string out = test::TempPath("quiet.rvk");
  // With -q both streams stay empty, and the file is the same as without -q.
  r = test::RunProgram({kEncoder, "-q", "-M", in, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(out), want);
  // Errors are still printed under -q.
  r = test::RunProgram({kEncoder, "-q", test::TempPath("missing.bmp"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Can't open input file " + test::TempPath("missing.bmp") + "\n");
}

TEST(EncoderProgram, HelpAndVersionExitWithZero) {
  // -h and --help print help, even when --help follows an option and two paths, and exit with
  // status 0.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kEncoder, "-h"}, {kEncoder, "--help"}, {kEncoder, "-F", "--help", "a", "b"}}) {
    auto r = test::RunProgram(argv);
    EXPECT_EQ(r.status, 0);
    // rfind at 0 checks that the help starts with the usage text; the -q and -X lines follow it.
    EXPECT_EQ(r.out.rfind(UsageText(kEncoder), 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" -q - quiet"), std::string::npos);
    EXPECT_NE(r.out.find(" -X - extra effort"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto r = test::RunProgram({kEncoder, "--version"});
  EXPECT_EQ(r.status, 0);
  // The version is "encoder (RVK-LS)" followed by three dot-separated numbers.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("encoder \\(RVK-LS\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

#endif  // RVK_ENCODER_PATH

}  // namespace
}  // namespace rvk
