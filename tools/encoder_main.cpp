// The encoder program: one image (BMP, PNG or PPM/PGM/PAM) in, one RVK-LS file out.
// An RVK-LS file as input is decoded and encoded again (with -X: smaller).
//
//   read the input (a file or "-") -> RvkEncoder::WriteImage -> OutputFile -> rename onto the target
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "bmp/bmp_reader.h"
#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "image/bitmap_image.h"
#include "image/clock.h"
#include "image/rgb_expand.h"
#include "tools/output_file.h"
#include "tools/program_options.h"

namespace {

// Exit statuses: 1 for the command line, files that cannot be opened and
// images that cannot be read or are not 24-bit; 2 when encoding fails or the
// output cannot be written.
constexpr int kRefused = 1;
constexpr int kFailed = 2;

void PrintUsage(std::ostream& out, int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "DIVIRADO";
  out << "Usage: " << name << " [-I -F -M -P -R -S -C] input.bmp output.rvk" << std::endl;
  out << " -I - information of process" << std::endl;
  out << " -F - fasted compression" << std::endl;
  out << " -M - maximal compression" << std::endl;
  out << " -P - not use predictory" << std::endl;
  out << " -R - no analize replacement LZ-blocks" << std::endl;
  out << " -S - statistics analize LZ-block" << std::endl;
  out << " -C - not to pass coloured model" << std::endl;
}

void PrintHelp(int argc, char** argv) {
  PrintUsage(std::cout, argc, argv);
  std::cout << " -X - extra effort: the same format, smaller files, several times the time;\n"
               "      with -M passes until the file stops shrinking\n"
               " -q - quiet: no statistics and no timing line (errors still go to standard error)\n"
               " -T<n> - threads (default: the cores available); the file is the same for any\n"
               " -h, --help - this text;  --version - the version\n"
               "A file name of - is standard input or output; when the file goes to standard output,\n"
               "every console line goes to standard error.\n"
               "An RVK-LS input is decoded and encoded again; the new file is checked by decoding it\n"
               "and written only when it is smaller, else the input is copied.\n";
}

// Overwrites one console line with the overall percentage.
void ShowProgress(rvk::BitmapImageCoder&, void* console, uint32_t pass, uint32_t passCount, uint32_t percent, bool&) {
  const uint32_t overall = (pass - 1) * 100 / passCount + percent / passCount;
  *static_cast<std::ostream*>(console) << overall << "%                \r" << std::flush;
}

// An RVK-LS input, which is re-encoded: its bytes are kept, to be copied
// when the new file is not smaller.
struct RvkInput {
  bool present = false;
  std::string bytes;
};

void DecodeRvk(const std::string& bytes, rvk::BitmapImage& image, unsigned threads) {
  rvk::cli::NullStream silent;
  rvk::RvkDecoder decoder;
  decoder.SetConsoleStream(silent);  // its timing lines are not this program's
  decoder.SetThreads(threads);
  std::istringstream in(bytes, std::ios::binary);
  decoder.ReadImage(in, image);
}

// Tells the input's kind by its content; anything that is neither PNG, PNM nor
// RVK-LS goes to the bitmap reader, which names what is wrong with it.
void ReadInputImage(std::istream& input, rvk::BitmapImage& image, RvkInput& rvk, unsigned threads) {
  rvk::SniffedInput sniffed(input);
  switch (sniffed.Kind()) {
    case rvk::ImageFileKind::kPng: rvk::ReadPngFile(sniffed.Stream(), image); break;
    case rvk::ImageFileKind::kPnm: rvk::ReadPnmFile(sniffed.Stream(), image); break;
    case rvk::ImageFileKind::kRvk:
      rvk.present = true;
      rvk.bytes.assign(std::istreambuf_iterator<char>(sniffed.Stream()), std::istreambuf_iterator<char>());
      DecodeRvk(rvk.bytes, image, threads);
      break;
    default: rvk::BmpDecoder().ReadImage(sniffed.Stream(), image); break;
  }
  // Palette and grey bitmaps are 8-bit RGB pixels once looked up.
  if (image.BitCount() != 24) rvk::ExpandToRgb24(image, image);
}

bool SamePixels(const rvk::BitmapImage& a, const rvk::BitmapImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitCount() != b.BitCount()) return false;
  for (uint32_t y = 0; a.Width() != 0 && y < a.Height(); ++y) {
    if (std::memcmp(a.Row(y), b.Row(y), 3 * size_t{a.Width()}) != 0) return false;
  }
  return true;
}

struct Options {
  bool progress = false;
  bool quiet = false;
};

// Applies one option; false for anything that is not one of them.
bool ApplyOption(rvk::RvkEncoder& encoder, Options& options, const char* arg) {
  if (arg[0] != '-') return false;
  switch (arg[1]) {  // only the second character counts, but for -T's value
    case 'I': options.progress = true; return true;
    case 'F': encoder.SetCompressionLevel(0); return true;
    case 'M': encoder.SetCompressionLevel(3); return true;
    case 'P': encoder.SetUsePredictors(false); return true;
    case 'R': encoder.lzReplacementAnalysis = false; return true;
    case 'S': encoder.lzStatistics = true; return true;
    case 'C': encoder.colorModelPass = false; return true;
    case 'X': encoder.extraEffort = true; return true;
    case 'q': options.quiet = true; return true;
    case 'T': return rvk::cli::ParseThreadCount(arg + 2, encoder.threads);
    default: return false;
  }
}

// Re-encodes a decoded RVK-LS input in memory, checks that the new file decodes
// to the same pixels, and writes it to `output` when it is smaller than the
// input, else the input's own bytes (and says which). False, with the reason
// on standard error, when encoding or the check fails: then nothing is written.
bool ReencodeRvk(rvk::RvkEncoder& encoder, rvk::BitmapImage& image, const RvkInput& input, std::ostream& output,
                 std::ostream& console) {
  // The encoder leaves its image colour-transformed: the check needs the pixels as read.
  rvk::BitmapImage original;
  original.SetSize(0, 24, image.Width(), image.Height());
  if (image.PixelBytes() != 0) std::memcpy(original.PixelData(), image.PixelData(), image.PixelBytes());
  std::ostringstream encoded(std::ios::binary);
  try {
    encoder.WriteImage(encoded, image);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  const std::string bytes = encoded.str();
  rvk::BitmapImage check;
  try {
    DecodeRvk(bytes, check, encoder.threads);
  } catch (const std::exception& e) {
    std::cerr << "Re-encoded file does not decode: " << e.what() << std::endl;
    return false;
  }
  if (!SamePixels(original, check)) {
    std::cerr << "Re-encoded file does not decode to the input's pixels" << std::endl;
    return false;
  }
  if (bytes.size() < input.bytes.size()) {
    console << "\nre-encoded: " << input.bytes.size() << " -> " << bytes.size() << " bytes" << std::endl;
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    console << "\nnot smaller than the input (" << bytes.size() << " >= " << input.bytes.size()
            << " bytes): the input is copied" << std::endl;
    output.write(input.bytes.data(), static_cast<std::streamsize>(input.bytes.size()));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const rvk::ClockTime start = rvk::ClockNow();
  switch (rvk::cli::FindWholeWordOption(argc, argv)) {
    case rvk::cli::WholeWordOption::kHelp: PrintHelp(argc, argv); return 0;
    case rvk::cli::WholeWordOption::kVersion: std::cout << "encoder (RVK-LS) " << rvk::cli::kVersion << std::endl; return 0;
    case rvk::cli::WholeWordOption::kNone: break;
  }
  if (argc < 3) {
    PrintUsage(std::cerr, argc, argv);
    return kRefused;
  }
  rvk::RvkEncoder encoder;
  encoder.threads = rvk::cli::DefaultThreadCount();
  Options options;
  for (int i = 1; i < argc - 2; ++i) {
    if (!ApplyOption(encoder, options, argv[i])) {
      PrintUsage(std::cerr, argc, argv);
      return kRefused;
    }
  }
  const std::string inputName = argv[argc - 2], outputName = argv[argc - 1];

  // Console lines must not mix with a file written to standard output.
  rvk::cli::NullStream silent;
  std::ostream& console = rvk::cli::IsStandardStream(outputName) ? std::cerr : std::cout;
  std::ostream& statistics = options.quiet ? silent : console;
  encoder.SetStatisticsStream(statistics);
  if (options.progress) encoder.SetProgressFunction(ShowProgress, &console);

  std::ifstream file;
  std::istream* input = rvk::cli::OpenInput(inputName, file);
  if (input == nullptr) {
    std::cerr << "Can't open input file " << inputName << std::endl;
    return kRefused;
  }
  rvk::BitmapImage image;
  RvkInput rvkInput;
  try {
    ReadInputImage(*input, image, rvkInput, encoder.threads);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return kRefused;
  }

  // Until Commit() the output is a temporary file beside the target: every
  // early return below leaves an existing target as it was.
  rvk::cli::OutputFile output;
  if (!output.Open(outputName)) {
    std::cerr << "Can't open output file " << outputName << std::endl;
    return kRefused;
  }
  if (image.BitCount() != 24) {
    std::cerr << "Image not is True Color (24 bits)" << std::endl;
    return kRefused;
  }
  bool written = true;
  if (rvkInput.present) {
    written = ReencodeRvk(encoder, image, rvkInput, output.Stream(), statistics);
  } else {
    try {
      encoder.WriteImage(output.Stream(), image);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      written = false;
    }
  }
  if (written && !output.Commit()) {
    std::cerr << "Can't write output file " << outputName << ": " << output.Reason() << std::endl;
    written = false;
  }

  statistics << '\n' << rvk::ElapsedMilliseconds(start, rvk::ClockNow()) << " milliseconds " << std::endl;
  return written ? 0 : kFailed;
}
