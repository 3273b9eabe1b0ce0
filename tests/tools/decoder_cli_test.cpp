// The decoder program from the outside: command line, console, exit status and
// the bitmap it leaves, for good files and for damaged copies of a real one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "codec/rvk_encoder.h"
#include "entropy/messages.h"
#include "image/exceptions.h"
#include "test_support.h"

namespace rvk {
namespace {

using Bytes = std::vector<uint8_t>;

// Absolute path of the built decoder, taken from a build-time macro; because it is passed as
// argv[0], the usage line the decoder prints starts with this exact string.
const std::string kDecoder = RVK_DECODER_PATH;
// Every run ends with this line: a newline, a whole number of milliseconds followed by a space,
// then a newline; most expectations append it after the last message.
const std::string kTiming = "\n[0-9]+ milliseconds \n";

// Encodes the image in memory into a complete file; the encoder's statistics go to a local stream
// that is discarded, so they never mix into the test's own output.
Bytes Encode(BitmapImage& image) {
  RvkEncoder encoder;
  std::ostringstream console, out;
  encoder.SetStatisticsStream(console);
  encoder.WriteImage(out, image);
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

// std::regex_match must cover the whole text, so each pattern has to account for every line of the
// output, including leading newlines.
bool Matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

// Puts a backslash before every ECMAScript metacharacter ($& is the matched character), so a
// literal message can sit inside a pattern; for example "a.b" becomes "a\.b".
std::string Escape(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)"); }

// ---------------------------------------------------------------------------
// Command line.

TEST(DecoderCli, UsageForBadCommandLines) {
  // Neither path is created; each command line must be refused before any file is opened, so the
  // input does not need to exist.
  const std::string in = test::TempPath("usage_in.rvk"), out = test::TempPath("usage_out.bmp");
  const std::vector<std::vector<std::string>> lines = {
      {kDecoder},
      {kDecoder, in},
      {kDecoder, "-X", in, out},
      {kDecoder, "V", in, out},
      {kDecoder, "-", in, out},
      {kDecoder, "-V", "-x", in, out},
      // -T takes a thread count from 1 to 256, nothing else.
      {kDecoder, "-T", in, out},
      {kDecoder, "-T0", in, out},
      {kDecoder, "-T257", in, out},
      {kDecoder, "-T2x", in, out},
      {kDecoder, "-T-1", in, out},
      // -s takes a scale from 0 to 31; a preview and a thumbnail exclude each other.
      {kDecoder, "-s", in, out},
      {kDecoder, "-s32", in, out},
      {kDecoder, "-s-1", in, out},
      {kDecoder, "-s2x", in, out},
      {kDecoder, "-p", "-s2", in, out},
  };
  // Every bad line gives status 1, the usage line on standard output, nothing on standard error,
  // and no output file.
  for (const auto& argv : lines) {
    test::RunResult r = test::RunProgram(argv);
    EXPECT_EQ(r.status, 1) << argv.size();
    EXPECT_EQ(r.out, kDecoder + " input.rvk output.bmp\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(test::FileExists(out));
  }
}

// With no arguments at all the usage line names the program "vezozori". Some
// kernels hand a program started with an empty argument list one empty
// argument instead; then the name printed is that empty string.
TEST(DecoderCli, UsageWithoutAnyArgument) {
  // RunProgram always passes argv[0], so this test forks and calls execve itself to start the
  // decoder with a truly empty argument list.
  const std::string outPath = test::TempPath("noargs.txt");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child only: standard output goes to a file so the parent can read what the decoder
    // printed.
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    char* const argv[] = {nullptr};
    char* const envp[] = {nullptr};
    // The environment is empty as well; if execve fails, _exit(127) stops the forked copy at once,
    // so it never returns into the test runner or runs the parent's exit handlers.
    execve(kDecoder.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or signal fails here, before the exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  Bytes out = test::ReadFileBytes(outPath);
  std::string text(out.begin(), out.end());
  EXPECT_TRUE(text == "vezozori input.rvk output.bmp\n" || text == " input.rvk output.bmp\n") << text;
}

TEST(DecoderCli, MissingInputFile) {
  // The input is never written, so opening it fails.
  const std::string in = test::TempPath("does_not_exist.rvk"), out = test::TempPath("missing_out.bmp");
  // A missing input counts as a command-line failure (status 1), reported on standard error rather
  // than with the arrow.
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot open file " + in + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(test::FileExists(out));
}

// Decoding failures use status 2 and report on standard output with the "----->" arrow, followed
// by the timing line.
TEST(DecoderCli, NotAnRvkFileFailsWithoutOutput) {
  const std::string in = test::TempPath("not_rvk.rvk"), out = test::TempPath("not_rvk.bmp");
  // Starts with the bitmap magic "BM", so the decoder must reject it by its signature.
  test::WriteFileBytes(in, {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Matches(r.out, "-----> Not a RVK-LS file\n" + kTiming)) << r.out;
  EXPECT_FALSE(test::FileExists(out));
  // A refused file must leave no temporary file beside the target either.
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
}

TEST(DecoderCli, DecodesAndReportsItsTimes) {
  BitmapImage image, original;
  // `original` is a second, identical image that the decoded bitmap is compared against.
  test::MakeImage24(image, 140, 130, "gradient");  // three levels: both timing lines
  test::MakeImage24(original, 140, 130, "gradient");
  const std::string in = test::TempPath("good.rvk"), out = test::TempPath("good.bmp");
  test::WriteFileBytes(in, Encode(image));
  // Four command lines: plain, -V twice (the trailing "foo" is accepted), and -T with one and with
  // three threads.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kDecoder, in, out}, std::vector<std::string>{kDecoder, "-Vfoo", "-V", in, out},
        std::vector<std::string>{kDecoder, "-T1", in, out}, std::vector<std::string>{kDecoder, "-T3", in, out}}) {
    test::RunResult r = test::RunProgram(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind(x, 0) == 0 tests for a prefix. Plain and -T runs print only timings; the -V runs print
    // a chunk listing that starts with the 13-byte header block and includes the end block.
    if (argv.size() == 3 || argv[1].rfind("-T", 0) == 0) {
      EXPECT_TRUE(Matches(r.out, "\ndecode predict 4 shar [0-9]+ milliseconds \ndecode predict [0-9]+ milliseconds "
                                 "\n[0-9]+ milliseconds DCM\n" + kTiming))
          << r.out;
    } else {
      EXPECT_EQ(r.out.rfind("{\n Block Type: IHDR\n Length: 13\n", 0), 0u);
      EXPECT_NE(r.out.find(" Block Type: IEND"), std::string::npos);
    }
    // Whatever the options, the bitmap written must hold the original pixels.
    BitmapImage decoded;
    std::ifstream bmp(out, std::ios::binary);
    BmpDecoder().ReadImage(bmp, decoded);
    EXPECT_TRUE(test::SamePixels(original, decoded));
  }
}

// ---------------------------------------------------------------------------
// Damaged copies of a real encoded file.

struct ChunkAt {
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
  size_t offset;  // of the length field
  uint32_t length;
  std::string type;
  // One past the CRC; for example, a 13-byte header at offset 11 ends at 11 + 12 + 13 = 36.
  size_t end() const { return offset + 12 + length; }
};

// Splits a file into chunks by their length fields alone, without checking CRCs; it stops when
// fewer than 12 bytes remain.
std::vector<ChunkAt> Chunks(const Bytes& file) {
  std::vector<ChunkAt> chunks;
  // The first chunk starts right after the 11 signature bytes.
  size_t at = 11;
  while (at + 12 <= file.size()) {
    uint32_t n = GetBigEndian32(file.data() + at);
    chunks.push_back({at, n, std::string(file.begin() + at + 4, file.begin() + at + 8)});
    // Widened to size_t before adding, so a huge length field cannot wrap the offset in 32 bits.
    at += 12 + size_t{n};
  }
  return chunks;
}

// Recomputes the CRC over the type and data and writes it after the data. A deliberate change then
// passes the chunk check and must be caught further in.
void RepairCrc(Bytes& file, const ChunkAt& c) {
  uint32_t crc = ChunkCrc(file.data() + c.offset + 4, file.data() + c.offset + 8, c.length);
  PutBigEndian32(file.data() + c.offset + 8 + c.length, crc);
}

// Builds a complete chunk with a correct CRC; `type` must have at least four characters.
Bytes ChunkBytes(const std::string& type, const Bytes& data) {
  Bytes out(12 + data.size());
  PutBigEndian32(out.data(), static_cast<uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(type[i]);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  PutBigEndian32(out.data() + 8 + data.size(), ChunkCrc(out.data() + 4, data.data(), data.size()));
  return out;
}

// The cast gives the iterator arithmetic a signed offset.
void Insert(Bytes& file, size_t at, const Bytes& what) { file.insert(file.begin() + static_cast<long>(at), what.begin(), what.end()); }

// What -K must leave behind: no file, a 24-bit bitmap, or a 256-colour palette bitmap.
enum class Output { kEmpty, kRgb, kPalette };

// One damage: how to change the file, the message the decoder must print, and what -K writes.
struct DamageCase {
  const char* name;
  // `chunks` describes the undamaged file, so offsets taken from it refer to the original layout.
  std::function<void(Bytes& file, const std::vector<ChunkAt>& chunks)> damage;
  const char* message;
  Output output;
};

// Throws when the type is absent, so a case aimed at a missing chunk fails loudly.
const ChunkAt& FirstOf(const std::vector<ChunkAt>& chunks, const std::string& type) {
  for (const auto& c : chunks)
    if (c.type == type) return c;
  throw std::runtime_error("no chunk " + type);
}

// Returns the last chunk of the given type; several IDAT chunks make this differ from FirstOf.
const ChunkAt& LastOf(const std::vector<ChunkAt>& chunks, const std::string& type) {
  const ChunkAt* last = nullptr;
  for (const auto& c : chunks)
    if (c.type == type) last = &c;
  return *last;
}

// c[0] is the header chunk. Index 0–3 holds the width and 4–7 the height (as HugeHeaderBomb writes
// them); the cases below set bytes 8, 9, 10 and 12. The CRC is then repaired, so only the changed
// field is wrong.
void SetHeaderByte(Bytes& f, const std::vector<ChunkAt>& c, size_t index, uint8_t value) {
  f[c[0].offset + 8 + index] = value;
  RepairCrc(f, c[0]);
}

// The message expected for each case also fixes which check must fire first. For example, a cut
// file with an intact last chunk gives "premature end", while a cut inside a chunk gives an
// invalid CRC.
std::vector<DamageCase> DamageCases() {
  using C = const std::vector<ChunkAt>&;
  return {
      {"cut_in_signature", [](Bytes& f, C) { f.resize(5); }, msg::kNotRvkLsFile, Output::kEmpty},
      {"cut_in_header", [](Bytes& f, C) { f.resize(11 + 8 + 6); }, msg::kInvalidCrc, Output::kEmpty},
      {"cut_in_first_data_chunk", [](Bytes& f, C c) { f.resize(FirstOf(c, "IDAT").offset + 8 + 1000); }, msg::kInvalidCrc,
       Output::kRgb},
      {"cut_after_first_data_chunk", [](Bytes& f, C c) { f.resize(FirstOf(c, "IDAT").end()); }, msg::kPrematureEndOfFile,
       Output::kRgb},
      {"cut_in_checksum", [](Bytes& f, C c) { f.resize(LastOf(c, "IDAT").end() - 4 - 2); }, msg::kInvalidCrc, Output::kRgb},
      {"checksum_cut_from_a_valid_chunk",
       [](Bytes& f, C c) {
         // Rebuilds the last IDAT without its final two data bytes and with a correct CRC, and
         // drops everything after it. The stream then ends inside its trailing checksum, inside a
         // well-formed chunk.
         const ChunkAt& last = LastOf(c, "IDAT");
         Bytes data(f.begin() + last.offset + 8, f.begin() + last.offset + 8 + last.length - 2);
         f.resize(last.offset);
         Bytes chunk = ChunkBytes("IDAT", data);
         f.insert(f.end(), chunk.begin(), chunk.end());
       },
       msg::kPrematureEndOfFile, Output::kRgb},
      {"flipped_bit_in_type", [](Bytes& f, C c) { f[c[0].offset + 5] ^= 0x20; }, msg::kInvalidCrc, Output::kEmpty},
      {"flipped_bit_in_data", [](Bytes& f, C c) { f[FirstOf(c, "IDAT").offset + 8 + 500] ^= 0x08; }, msg::kInvalidCrc,
       Output::kRgb},
      {"flipped_bit_in_crc", [](Bytes& f, C c) { f[LastOf(c, "IDAT").end() - 1] ^= 0x01; }, msg::kInvalidCrc, Output::kRgb},
      {"flipped_bit_in_adler",
       [](Bytes& f, C c) {
         // The last four data bytes are the stream's Adler-32 checksum; end() - 5 is its last
         // byte. The repaired CRC leaves the stream checksum as the only check that can catch the
         // change.
         const ChunkAt& last = LastOf(c, "IDAT");
         f[last.end() - 5] ^= 0x01;
         RepairCrc(f, last);
       },
       msg::kStreamChecksumError, Output::kRgb},
      {"block_type_3",
       [](Bytes& f, C c) {
         // Byte 2 follows the two-byte zlib header and starts the first deflate block; OR-ing 0x06
         // sets both block-type bits, giving the reserved type 3.
         const ChunkAt& first = FirstOf(c, "IDAT");
         f[first.offset + 8 + 2] |= 0x06;
         RepairCrc(f, first);
       },
       msg::kInvalidCompressionType, Output::kRgb},
      {"text_between_data_chunks", [](Bytes& f, C c) { Insert(f, FirstOf(c, "IDAT").end(), ChunkBytes("tEXt", {'k', 0})); },
       msg::kIdatBlockExpected, Output::kRgb},
      {"text_before_header", [](Bytes& f, C) { Insert(f, 11, ChunkBytes("tEXt", {'k', 0})); }, msg::kMissingIhdrBlock,
       Output::kEmpty},
      {"duplicate_header", [](Bytes& f, C c) { Insert(f, c[0].end(), Bytes(f.begin() + 11, f.begin() + c[0].end())); },
       msg::kDuplicateIhdrBlock, Output::kRgb},
      {"second_data_run", [](Bytes& f, C c) { Insert(f, LastOf(c, "IDAT").end(), ChunkBytes("IDAT", {0x78, 0x9C})); },
       msg::kMultipleDataSegments, Output::kRgb},
      {"unknown_critical_chunk", [](Bytes& f, C c) { Insert(f, c[0].end(), ChunkBytes("RvKq", {1})); },
       msg::kUnknownCriticalChunk, Output::kRgb},
      {"header_palette_type", [](Bytes& f, C c) { SetHeaderByte(f, c, 9, 3); }, msg::kPlteBeforeIdat, Output::kPalette},
      {"header_depth_4", [](Bytes& f, C c) { SetHeaderByte(f, c, 8, 4); }, msg::kInvalidBitDepthForColorType, Output::kEmpty},
      {"header_compression_1", [](Bytes& f, C c) { SetHeaderByte(f, c, 10, 1); }, msg::kInvalidCompressionMethod,
       Output::kEmpty},
      {"header_interlaced", [](Bytes& f, C c) { SetHeaderByte(f, c, 12, 1); }, msg::kUnsupportedImageType, Output::kRgb},
  };
}

// Builds one encoded file for the whole suite; each test copies it before damaging it.
class DecoderCliDamage : public ::testing::TestWithParam<DamageCase> {
 protected:
  static void SetUpTestSuite() {
    // Noise keeps the stream long enough for two "IDAT" chunks.
    BitmapImage image;
    test::MakeImage24(image, kWidth, kHeight, "noise", 9);
    // The base file lives on the heap between SetUpTestSuite and TearDownTestSuite.
    base_ = new Bytes(Encode(image));
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  // Also used by the -K test to compute the expected bitmap sizes.
  static constexpr uint32_t kWidth = 161, kHeight = 150;
  static Bytes* base_;
};
Bytes* DecoderCliDamage::base_ = nullptr;

const Bytes kOldTarget = {'o', 'l', 'd'};

TEST_P(DecoderCliDamage, FailsAndLeavesAnExistingTargetAlone) {
  const DamageCase& c = GetParam();
  // A copy, so no case sees another's damage.
  Bytes file = *base_;
  std::vector<ChunkAt> chunks = Chunks(file);
  c.damage(file, chunks);
  const std::string in = test::TempPath(std::string(c.name) + ".rvk"), out = test::TempPath(std::string(c.name) + ".bmp");
  test::WriteFileBytes(in, file);
  // A file already at the target must survive any failed decode byte for byte.
  test::WriteFileBytes(out, kOldTarget);
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  const std::string arrow = "-----> " + std::string(c.message) + "\n";
  // Output before the arrow, such as earlier timing lines, is allowed. If the arrow is missing,
  // find returns npos and std::min clamps it, so the tail is empty and the match below fails
  // instead of substr throwing.
  const std::string tail = r.out.substr(std::min(r.out.find(arrow), r.out.size()));
  EXPECT_TRUE(Matches(tail, Escape(arrow) + kTiming)) << r.out;
  EXPECT_EQ(test::ReadFileBytes(out), kOldTarget);
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
}

// -K keeps the image as far as it was decoded, for recovery; the status still says it failed.
TEST_P(DecoderCliDamage, KeepOptionWritesThePartialImage) {
  const DamageCase& c = GetParam();
  Bytes file = *base_;
  std::vector<ChunkAt> chunks = Chunks(file);
  // The offsets the cases use, such as byte 500 of the first IDAT, assume the header is followed
  // by at least two IDAT chunks.
  ASSERT_GE(chunks.size(), 4u);
  ASSERT_EQ(chunks[1].type, "IDAT");
  ASSERT_EQ(chunks[2].type, "IDAT");  // the stream spans several chunks
  c.damage(file, chunks);
  const std::string in = test::TempPath(std::string(c.name) + "_k.rvk"),
                    out = test::TempPath(std::string(c.name) + "_k.bmp");
  test::WriteFileBytes(in, file);
  test::RunResult r = test::RunProgram({kDecoder, "-K", in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  const std::string arrow = "-----> " + std::string(c.message) + "\n";
  EXPECT_NE(r.out.find(arrow), std::string::npos) << r.out;
  // After the message: the writer's refusal of an empty image, or nothing, then the timing line.
  const std::string tail = r.out.substr(std::min(r.out.find(arrow), r.out.size()));
  // Even with -K, nothing is left beside the target; only the target itself may appear.
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
  switch (c.output) {
    case Output::kEmpty:
      EXPECT_FALSE(test::FileExists(out)) << "nothing decoded, nothing written";
      // Nothing was decoded, so the bitmap writer refuses the empty image and prints its own line
      // before the timing line.
      EXPECT_TRUE(Matches(tail, Escape(arrow) + "Unsupported Bitmap Format\n" + kTiming)) << r.out;
      break;
    case Output::kRgb:
      // A 54-byte header plus rows padded to four bytes: 3 × 161 = 483, padded to 484; 484 × 150 +
      // 54 = 72654.
      EXPECT_EQ(test::ReadFileBytes(out).size(), 54u + ((3 * kWidth + 3) & ~3u) * kHeight);
      EXPECT_TRUE(Matches(tail, Escape(arrow) + kTiming)) << r.out;
      break;
    case Output::kPalette:
      // A 256-entry palette of 4 bytes each and one byte per pixel: 161 padded to 164; 54 + 1024 +
      // 164 × 150 = 25678.
      EXPECT_EQ(test::ReadFileBytes(out).size(), 54u + 4 * 256 + ((kWidth + 3) & ~3u) * kHeight);
      EXPECT_TRUE(Matches(tail, Escape(arrow) + kTiming)) << r.out;
      break;
  }
}

// Each instance is named after its case, so failures show which damage broke.
INSTANTIATE_TEST_SUITE_P(Cases, DecoderCliDamage, ::testing::ValuesIn(DamageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecoderCli, FileWithoutEndChunkDecodesExactly) {
  BitmapImage image, original;
  test::MakeImage24(image, 37, 41, "stripes");
  test::MakeImage24(original, 37, 41, "stripes");
  Bytes file = Encode(image);
  // The end chunk carries no data, so it is exactly the last 12 bytes.
  file.resize(file.size() - 12);  // drop "IEND"
  const std::string in = test::TempPath("no_iend.rvk"), out = test::TempPath("no_iend.bmp");
  test::WriteFileBytes(in, file);
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 0);
  // No arrow means the decoder does not treat the missing end chunk as an error.
  EXPECT_EQ(r.out.find("----->"), std::string::npos);
  BitmapImage decoded;
  std::ifstream bmp(out, std::ios::binary);
  BmpDecoder().ReadImage(bmp, decoded);
  EXPECT_TRUE(test::SamePixels(original, decoded));
}

// ---------------------------------------------------------------------------
// Output that cannot be written, and files that claim more than they hold.

TEST(DecoderCli, OutputThatCannotBeWrittenFailsWithTwo) {
  BitmapImage image;
  // 300 × 200 × 3 = 180000 bytes of pixels, well above the 64 KiB file size limit below.
  test::MakeImage24(image, 300, 200, "noise");  // a bitmap of about 180 KB
  const std::string in = test::TempPath("write_fail.rvk"), out = test::TempPath("write_fail.bmp");
  test::WriteFileBytes(in, Encode(image));
  struct Case {
    const char* name;
    std::string target;
    test::RunOptions limits;
    std::string reason;
  };
  const Case cases[] = {
      {"missing folder", test::TempPath("no_such_folder/out.bmp"), {}, "No such file or directory"},
      {"file size limit", out, {.fileSizeBytes = 64 * 1024}, "File too large"},
      {"full device", "/dev/full", {}, "No space left on device"},
  };
  for (const Case& c : cases) {
    // Rewritten before each case. In the cases aimed at another target it must stay untouched as
    // well.
    test::WriteFileBytes(out, kOldTarget);
    test::RunResult r = test::RunProgram({kDecoder, in, c.target}, c.limits);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, "Cannot write file " + c.target + ": " + c.reason + "\n") << c.name;
    EXPECT_EQ(test::ReadFileBytes(out), kOldTarget) << c.name;
    EXPECT_TRUE(test::TemporariesBeside(out).empty()) << c.name;
  }
}

// A successful decode overwrites the old content and leaves no temporary behind.
TEST(DecoderCli, SuccessReplacesAnExistingTarget) {
  BitmapImage image, original;
  test::MakeImage24(image, 50, 40, "stripes");
  test::MakeImage24(original, 50, 40, "stripes");
  const std::string in = test::TempPath("replace.rvk"), out = test::TempPath("replace.bmp");
  test::WriteFileBytes(in, Encode(image));
  test::WriteFileBytes(out, kOldTarget);
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 0);
  BitmapImage decoded;
  std::ifstream bmp(out, std::ios::binary);
  BmpDecoder().ReadImage(bmp, decoded);
  EXPECT_TRUE(test::SamePixels(original, decoded));
  EXPECT_TRUE(test::TemporariesBeside(out).empty());
}

// A 64 x 64 encoding whose header claims 16384 x 16384 (CRC repaired): the
// stream runs out long before it reaches the pixels the header promises.
Bytes HugeHeaderBomb() {
  // The width goes at header data offset 0 and the height at offset 4. 16384 × 16384 × 3 bytes is
  // 805306368, about 805 MB of pixels, from a file of a few kilobytes.
  BitmapImage image;
  test::MakeImage24(image, 64, 64, "gradient");
  Bytes file = Encode(image);
  const std::vector<ChunkAt> chunks = Chunks(file);
  PutBigEndian32(file.data() + chunks[0].offset + 8, 16384);
  PutBigEndian32(file.data() + chunks[0].offset + 12, 16384);
  RepairCrc(file, chunks[0]);
  return file;
}

TEST(DecoderCli, TinyFileClaimingAHugeImageCostsAlmostNothing) {
  const Bytes bomb = HugeHeaderBomb();
  // Checks that the file really is tiny, so any large memory use must come from the header's
  // claim.
  ASSERT_LT(bomb.size(), 4096u);
  const std::string in = test::TempPath("bomb.rvk"), out = test::TempPath("bomb.bmp");
  test::WriteFileBytes(in, bomb);
  test::RunResult r = test::RunProgram({kDecoder, in, out});
  EXPECT_EQ(r.status, 2);
  // The decoder accepts the header and only then finds the stream exhausted.
  EXPECT_TRUE(Matches(r.out, "-----> " + Escape(msg::kPrematureEndOfFile) + "\n" + kTiming)) << r.out;
  EXPECT_FALSE(test::FileExists(out));
  // The 805 MB pixel array is claimed but never committed. The address
  // sanitizer writes a shadow byte per eight bytes allocated, touched or not:
  // that cost is its own.
  long allowedKiB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // One shadow byte per eight: 805306368 / 8 / 1024 = 98304 KiB, for a total allowance of 163840
  // KiB.
  allowedKiB += 16384L * 16384 * 3 / 8 / 1024;
#endif
  EXPECT_LT(r.peakRssKiB, allowedKiB);
  // A time limit as well: the decoder must not work through the claimed rows.
  EXPECT_LT(r.cpuSeconds, 0.5);
}

TEST(DecoderCli, PixelLimitRefusesBeforeAllocating) {
  BitmapImage image, original;
  // `original` is a separate identical image for the pixel comparison.
  test::MakeImage24(image, 100, 50, "gradient");  // 5,000 pixels
  test::MakeImage24(original, 100, 50, "gradient");
  const std::string in = test::TempPath("limit.rvk"), bomb = test::TempPath("limit_bomb.rvk"),
                    out = test::TempPath("limit.bmp");
  test::WriteFileBytes(in, Encode(image));
  test::WriteFileBytes(bomb, HugeHeaderBomb());
  struct Case {
    std::string option, input;
    int status;
  };
  // The -L values are millions of pixels: 0.005 allows exactly 5000. The bomb's 16384 × 16384 =
  // 268435456 pixels exceed both 1 and 268 million.
  const Case cases[] = {
      {"-L0.005", in, 0},    // exactly 5,000 pixels
      {"-L0.004999", in, 2}, {"-L0", in, 2}, {"-L1", bomb, 2}, {"-L268", bomb, 2},
  };
  for (const Case& c : cases) {
    // Removed first, so FileExists below reflects this run only.
    std::remove(out.c_str());
    test::RunResult r = test::RunProgram({kDecoder, c.option, c.input, out});
    EXPECT_EQ(r.status, c.status) << c.option;
    if (c.status == 0) {
      BitmapImage decoded;
      std::ifstream bmp(out, std::ios::binary);
      BmpDecoder().ReadImage(bmp, decoded);
      EXPECT_TRUE(test::SamePixels(original, decoded));
    } else {
      EXPECT_TRUE(Matches(r.out, "-----> " + Escape(msg::kPixelLimitExceeded) + "\n" + kTiming)) << c.option << r.out;
      // Refused from the header alone: memory stays near the baseline even for the bomb.
      EXPECT_LT(r.peakRssKiB, 64 * 1024) << c.option;
      EXPECT_FALSE(test::FileExists(out));
    }
  }
  // Malformed limits, including "-L 5" passed as one argument, are usage errors with status 1.
  for (const std::string bad : {"-L", "-Lx", "-L-1", "-L1e", "-Lnan", "-L 5"}) {
    test::RunResult r = test::RunProgram({kDecoder, bad, in, out});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, kDecoder + " input.rvk output.bmp\n") << bad;
  }
}

// Elapsed times come from the monotonic clock: with the calendar clock running
// across midnight during the run, the reports stay small and positive.
TEST(DecoderCli, RunAcrossMidnightReportsAPositiveTime) {
  // The path is specific to multiarch x86_64 Linux; elsewhere the test is skipped.
  const char* const faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!test::FileExists(faketime)) GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh installs it)";
  BitmapImage image;
  test::MakeImage24(image, 200, 200, "noise");
  const std::string in = test::TempPath("midnight.rvk"), out = test::TempPath("midnight.bmp");
  test::WriteFileBytes(in, Encode(image));
  // The calendar clock starts a second before midnight and runs 10,000 times fast.
  test::RunOptions limits;
  // FAKETIME sets the starting point and speed of the calendar clock. FAKETIME_DONT_FAKE_MONOTONIC
  // keeps the monotonic clock real, so only the calendar clock jumps.
  limits.environment = {std::string("LD_PRELOAD=") + faketime, "FAKETIME=@2026-12-31 23:59:59 x10000",
                        "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_DONT_RESET=1",
                        // the sanitizer build wants its runtime first; the preload is harmless to it
                        "ASAN_OPTIONS=verify_asan_link_order=0"};
  // Any negative or wrapped elapsed time would fail the digit-only patterns.
  test::RunResult r = test::RunProgram({kDecoder, in, out}, limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Matches(r.out, "\ndecode predict 4 shar [0-9]+ milliseconds \ndecode predict [0-9]+ milliseconds "
                             "\n[0-9]+ milliseconds DCM\n" + kTiming)) << r.out;
  // The encoder reads the same clock for its three reports.
  r = test::RunProgram({RVK_ENCODER_PATH, out, test::TempPath("midnight_again.rvk")}, limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^\nperexid CM [0-9]+ milliseconds ")) &&
              std::regex_search(r.out, std::regex("\nvubir predict [0-9]+ milliseconds ")) &&
              std::regex_search(r.out, std::regex("\n\n[0-9]+ milliseconds \n$")))
      << r.out;
}

TEST(DecoderCli, StandardStreamsQuietHelpAndVersion) {
  BitmapImage image;
  test::MakeImage24(image, 60, 45, "stripes");
  const std::string in = test::TempPath("pipe.rvk"), out = test::TempPath("pipe.bmp");
  test::WriteFileBytes(in, Encode(image));
  // A normal decode to a file gives the reference bytes for the piped run.
  ASSERT_EQ(test::RunProgram({kDecoder, in, out}).status, 0);
  const Bytes want = test::ReadFileBytes(out);

  // "-" as the input reads standard input, and "-" as the output writes the bitmap to standard
  // output, so the reports move to standard error.
  test::RunResult r = test::RunProgram({kDecoder, "-", "-"}, {.standardInput = in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), want);
  EXPECT_TRUE(Matches(r.err, "\ndecode predict [0-9]+ milliseconds \n[0-9]+ milliseconds DCM\n" + kTiming)) << r.err;

  // -q silences a successful run completely.
  r = test::RunProgram({kDecoder, "-q", in, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Failures still show, on standard error.
  Bytes cut = test::ReadFileBytes(in);
  // Half a file guarantees a decoding failure for the quiet check that follows.
  cut.resize(cut.size() / 2);
  test::WriteFileBytes(in, cut);
  r = test::RunProgram({kDecoder, "-q", in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("-----> ", 0), 0u) << r.err;

  // Help goes to standard output with status 0 and lists the -K, -p and -s options after the usage
  // line.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{kDecoder, "-h"}, {kDecoder, "--help"}}) {
    r = test::RunProgram(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(kDecoder + " input.rvk output.bmp\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" -K - keep partial output"), std::string::npos);
    EXPECT_NE(r.out.find(" -p - preview"), std::string::npos);
    EXPECT_NE(r.out.find(" -s<k> - thumbnail"), std::string::npos);
  }
  r = test::RunProgram({kDecoder, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Matches(r.out, "decoder \\(RVK-LS\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")) << r.out;
}


// ---------------------------------------------------------------------------
// Previews (-p) and thumbnails (-s<k>).

struct Decoded {
  // The run's status and console output, plus the bitmap that was read back.
  test::RunResult run;
  BitmapImage image;  // empty when no file was written
};

// BitmapImage stays where it is made: the caller's Decoded is filled in.
void RunDecoder(const std::vector<std::string>& options, const Bytes& file, const std::string& name, Decoded& d) {
  // Arguments are ordered as the decoder, the options, the input and the output.
  const std::string in = test::TempPath(name + ".rvk"), out = test::TempPath(name + ".bmp");
  test::WriteFileBytes(in, file);
  std::vector<std::string> argv = {kDecoder};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(in);
  argv.push_back(out);
  d.run = test::RunProgram(argv);
  // The bitmap is read only when a file was written; otherwise d.image stays empty.
  if (test::FileExists(out)) {
    std::ifstream bmp(out, std::ios::binary);
    BmpDecoder().ReadImage(bmp, d.image);
  }
}

TEST(DecoderCli, PreviewWritesWhateverTheFileHolds) {
  // 161 x 150: four levels; noise makes the stream span several chunks.
  BitmapImage original;
  test::MakeImage24(original, 161, 150, "noise", 9);
  const Bytes file = Encode(original);
  const std::vector<ChunkAt> chunks = Chunks(file);
  // Both predict lines are optional: a short prefix may end before some of the levels the full
  // decode reports.
  const std::string lines = "(\ndecode predict 4 shar [0-9]+ milliseconds )?(\ndecode predict [0-9]+ milliseconds )?"
                            "\n[0-9]+ milliseconds DCM\n";
  struct Case {
    const char* name;
    size_t cut;
    std::string preview;  // the line's pattern
  };
  // 36 bytes is the signature plus the 13-byte header chunk (11 + 12 + 13). The end - 6 cut drops
  // the last chunk's CRC and two bytes of the stream checksum.
  const Case cases[] = {
      {"header_only", 36, "Preview: level 0 of 4 \\(no level complete\\), 0\\.0% of the pixels decoded"},
      {"half", file.size() / 2,
       "Preview: level [1-3] of 4 \\(grid step [248]\\), [0-9]+\\.[0-9]% of the pixels decoded"},
      {"stream_without_checksum", LastOf(chunks, "IDAT").end() - 6, "Preview: level 4 of 4, complete, checksum not reached"},
      {"whole", file.size(), "Preview: level 4 of 4, complete and verified"},
  };
  for (const Case& c : cases) {
    Decoded d;
    RunDecoder({"-p"}, Bytes(file.begin(), file.begin() + c.cut), std::string("preview_") + c.name, d);
    EXPECT_EQ(d.run.status, 0) << c.name;
    EXPECT_EQ(d.run.err, "");
    EXPECT_TRUE(Matches(d.run.out, lines + c.preview + "\n" + kTiming)) << c.name << ": " << d.run.out;
    // A preview always has the header's full size, however little was decoded.
    EXPECT_EQ(d.image.Width(), 161u) << c.name;
    EXPECT_EQ(d.image.Height(), 150u) << c.name;
  }
  // A whole file gives the normal decode's bitmap.
  Decoded whole, plain;
  RunDecoder({"-p"}, file, "preview_whole", whole);
  RunDecoder({}, file, "preview_plain", plain);
  EXPECT_TRUE(test::SamePixels(whole.image, original));
  // The -p output of a whole file must be byte-identical to the plain decode's output.
  EXPECT_EQ(test::ReadFileBytes(test::TempPath("preview_whole.bmp")), test::ReadFileBytes(test::TempPath("preview_plain.bmp")));
  // -q drops the line with the timings.
  Decoded quiet;
  RunDecoder({"-q", "-p"}, Bytes(file.begin(), file.begin() + file.size() / 2), "preview_quiet", quiet);
  EXPECT_EQ(quiet.run.status, 0);
  EXPECT_EQ(quiet.run.out, "");

  // A prefix that is no image yet, or damaged, fails as the normal decode does.
  Bytes damaged = file;
  // Flips a bit in the first IDAT; the prefix below keeps 10 bytes past that chunk, so the whole
  // damaged chunk and its CRC are present.
  damaged[FirstOf(chunks, "IDAT").offset + 8 + 500] ^= 0x08;
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } failures[] = {
      {"cut_in_header", Bytes(file.begin(), file.begin() + 20), msg::kPrematureEndOfFile},
      {"not_rvk", Bytes{'B', 'M', 0, 0}, msg::kNotRvkLsFile},
      {"damaged_chunk", Bytes(damaged.begin(), damaged.begin() + FirstOf(chunks, "IDAT").end() + 10), msg::kInvalidCrc},
  };
  for (const auto& f : failures) {
    // The same path RunDecoder builds for this name.
    const std::string out = test::TempPath(std::string("preview_") + f.name + ".bmp");
    Decoded d;
    RunDecoder({"-p"}, f.bytes, std::string("preview_") + f.name, d);
    EXPECT_EQ(d.run.status, 2) << f.name;
    EXPECT_TRUE(Matches(d.run.out, Escape("-----> " + std::string(f.message) + "\n") + kTiming)) << f.name << ": " << d.run.out;
    EXPECT_FALSE(test::FileExists(out)) << f.name;
  }
}

TEST(DecoderCli, ThumbnailAtOneOverTwoToTheK) {
  BitmapImage original;
  test::MakeImage24(original, 161, 150, "noise", 9);
  const Bytes file = Encode(original);
  const std::string lines = "(\ndecode predict 4 shar [0-9]+ milliseconds )?(\ndecode predict [0-9]+ milliseconds )?";
  struct Case {
    uint32_t k;
    std::string line;
  };
  // The size is the full size divided by 2^k, rounded up: (161 + 7) >> 3 = 21 and (150 + 7) >> 3 =
  // 19 for k = 3; for k = 5 it is 6 × 5.
  const Case cases[] = {
      {0, "Thumbnail: 1/1 scale, 161x150 pixels, from level 4 of 4"},
      {1, "Thumbnail: 1/2 scale, 81x75 pixels, from level 3 of 4"},
      {3, "Thumbnail: 1/8 scale, 21x19 pixels, from level 1 of 4"},
      {5, "Thumbnail: 1/32 scale, 6x5 pixels, from level 1 of 4"},
  };
  for (const Case& c : cases) {
    Decoded d;
    RunDecoder({"-s" + std::to_string(c.k)}, file, "thumbnail_" + std::to_string(c.k), d);
    EXPECT_EQ(d.run.status, 0);
    EXPECT_TRUE(Matches(d.run.out, lines + Escape(c.line) + "\n" + kTiming)) << d.run.out;
    ASSERT_EQ(d.image.Width(), (161u + (1u << c.k) - 1) >> c.k);
    ASSERT_EQ(d.image.Height(), (150u + (1u << c.k) - 1) >> c.k);
    // Thumbnail pixel (i, j) must equal original pixel (i << k, j << k) exactly; (3 * i) << k is
    // that pixel's byte offset in the row.
    for (uint32_t j = 0; j < d.image.Height(); ++j)
      for (uint32_t i = 0; i < d.image.Width(); ++i)
        ASSERT_EQ(std::memcmp(d.image.Row(j) + 3 * i, original.Row(j << c.k) + (3 * i << c.k), 3), 0) << c.k;
  }
  // The coarse grid from the file's start; the full size needs the whole stream.
  const Bytes start(file.begin(), file.begin() + file.size() / 4);
  Decoded coarse;
  RunDecoder({"-s3"}, start, "thumbnail_start", coarse);
  EXPECT_EQ(coarse.run.status, 0);
  Decoded cut;
  RunDecoder({"-s0"}, start, "thumbnail_cut", cut);
  EXPECT_EQ(cut.run.status, 2);
  EXPECT_TRUE(Matches(cut.run.out, Escape("-----> " + std::string(msg::kPrematureEndOfFile) + "\n") + kTiming)) << cut.run.out;
}


}  // namespace
}  // namespace rvk
