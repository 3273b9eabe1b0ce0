// The encoder program: one image (BMP, PNG or PPM/PGM/PAM) in, one RVK-LS file out.
//
//   read the input (a file or "-") -> RvkEncoder::WriteImage -> OutputFile -> rename onto the target
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp/bmp_reader.h"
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
  std::cout << " -q - quiet: no statistics and no timing line (errors still go to standard error)\n"
               " -T<n> - threads (default: the cores available); the file is the same for any\n"
               " -h, --help - this text;  --version - the version\n"
               "A file name of - is standard input or output; when the file goes to standard output,\n"
               "every console line goes to standard error.\n";
}

// Overwrites one console line with the overall percentage.
void ShowProgress(rvk::BitmapImageCoder&, void* console, uint32_t pass, uint32_t passCount, uint32_t percent, bool&) {
  const uint32_t overall = (pass - 1) * 100 / passCount + percent / passCount;
  *static_cast<std::ostream*>(console) << overall << "%                \r" << std::flush;
}

// Tells the input's kind by its content; anything that is neither PNG nor PNM
// goes to the bitmap reader, which names what is wrong with it.
void ReadInputImage(std::istream& input, rvk::BitmapImage& image) {
  rvk::SniffedInput sniffed(input);
  switch (sniffed.Kind()) {
    case rvk::ImageFileKind::kPng: rvk::ReadPngFile(sniffed.Stream(), image); break;
    case rvk::ImageFileKind::kPnm: rvk::ReadPnmFile(sniffed.Stream(), image); break;
    default: rvk::BmpDecoder().ReadImage(sniffed.Stream(), image); break;
  }
  // Palette and grey bitmaps are 8-bit RGB pixels once looked up.
  if (image.BitCount() != 24) rvk::ExpandToRgb24(image, image);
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
  try {
    ReadInputImage(*input, image);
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
  try {
    encoder.WriteImage(output.Stream(), image);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    written = false;
  }
  if (written && !output.Commit()) {
    std::cerr << "Can't write output file " << outputName << ": " << output.Reason() << std::endl;
    written = false;
  }

  statistics << '\n' << rvk::ElapsedMilliseconds(start, rvk::ClockNow()) << " milliseconds " << std::endl;
  return written ? 0 : kFailed;
}
