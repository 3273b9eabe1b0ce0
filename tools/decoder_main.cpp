// The decoder program: decoder [-V -K -L<megapixels> -q ...] input.rvk output.bmp
//
//   read the input (a file or "-") -> RvkDecoder::ReadImage -> image writer -> OutputFile -> rename onto the target
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp/bmp_writer.h"
#include "codec/rvk_decoder.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "codec/rvk_decoder.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "image/bitmap_image.h"
#include "image/checked_size.h"
#include "image/clock.h"
#include "tools/output_file.h"
#include "tools/program_options.h"

namespace {

// Exit statuses: 1 for the command line and an input that cannot be opened,
// 2 when decoding fails or the output cannot be written.
constexpr int kUsageOrInput = 1;
constexpr int kFailed = 2;

int Usage(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "vezozori";
  std::cout << name << " input.rvk output.bmp" << std::endl;
  return kUsageOrInput;
}

void PrintHelp(int argc, char** argv) {
  Usage(argc, argv);
  std::cout << " -V - list every chunk, its fields and every block header\n"
               " -K - keep partial output: write the image as far as it was decoded when decoding fails\n"
               " -L<megapixels> - refuse larger images before allocating (default and maximum 268.4)\n"
               " -q - quiet: no timing lines (errors go to standard error)\n"
               " -T<n> - threads (default: the cores available); the image is the same for any\n"
               " -h, --help - this text;  --version - the version\n"
               "A file name of - is standard input or output; when the image goes to standard output,\n"
               "every console line goes to standard error.\n";
}

// "-L<megapixels>": a non-negative decimal number of millions of pixels.
bool ParsePixelLimit(const char* text, uint64_t& pixels) {
  const std::string value(text);
  double megapixels = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), megapixels);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || !std::isfinite(megapixels) ||
      megapixels < 0)
    return false;
  const double limit = std::floor(megapixels * 1e6);
  pixels = limit >= static_cast<double>(rvk::kMaxImagePixels) ? rvk::kMaxImagePixels : static_cast<uint64_t>(limit);
  return true;
}

// The output's kind follows its name: .png, .ppm/.pnm/.pgm/.pam, else a bitmap.
void WriteOutputImage(std::ostream& output, const std::string& name, rvk::BitmapImage& image) {
  switch (rvk::KindFromExtension(name)) {
    case rvk::ImageFileKind::kPng: rvk::WritePngFile(output, image); break;
    case rvk::ImageFileKind::kPnm: rvk::WritePpmFile(output, image); break;
    default: rvk::BmpEncoder().WriteImage(output, image); break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const rvk::ClockTime start = rvk::ClockNow();
  switch (rvk::cli::FindWholeWordOption(argc, argv)) {
    case rvk::cli::WholeWordOption::kHelp: PrintHelp(argc, argv); return 0;
    case rvk::cli::WholeWordOption::kVersion: std::cout << "decoder (RVK-LS) " << rvk::cli::kVersion << std::endl; return 0;
    case rvk::cli::WholeWordOption::kNone: break;
  }
  if (argc < 3) return Usage(argc, argv);

  rvk::RvkDecoder decoder;
  decoder.SetThreads(rvk::cli::DefaultThreadCount());
  bool keepPartial = false, quiet = false;
  for (int i = 1; i < argc - 2; ++i) {
    const char* option = argv[i];
    // Only the first two characters count ("-Vanything" is -V), but for -L
    // and -T, whose values follow them.
    if (option[0] != '-') return Usage(argc, argv);
    if (option[1] == 'V') {
      decoder.SetVerboseOutput(true);
    } else if (option[1] == 'K') {
      keepPartial = true;
    } else if (option[1] == 'q') {
      quiet = true;
    } else if (option[1] == 'T') {
      unsigned threads = 0;
      if (!rvk::cli::ParseThreadCount(option + 2, threads)) return Usage(argc, argv);
      decoder.SetThreads(threads);
    } else if (option[1] == 'L') {
      uint64_t limit = 0;
      if (!ParsePixelLimit(option + 2, limit)) return Usage(argc, argv);
      decoder.SetPixelLimit(limit);
    } else {
      return Usage(argc, argv);
    }
  }

  const std::string inputName = argv[argc - 2];
  const std::string outputName = argv[argc - 1];
  // Console lines must not mix with an image written to standard output; the
  // reports of failures stay visible with -q.
  rvk::cli::NullStream silent;
  std::ostream& console = rvk::cli::IsStandardStream(outputName) ? std::cerr : std::cout;
  std::ostream& timing = quiet ? silent : console;
  std::ostream& report = quiet ? std::cerr : console;
  decoder.SetConsoleStream(timing);

  std::ifstream file;
  std::istream* input = rvk::cli::OpenInput(inputName, file);
  if (input == nullptr) {
    std::cerr << "Cannot open file " << inputName << std::endl;
    return kUsageOrInput;
  }
  // Created before decoding, so that an unwritable target costs no decoding.
  rvk::cli::OutputFile output;
  if (!output.Open(outputName)) {
    std::cerr << "Cannot write file " << outputName << ": " << output.Reason() << std::endl;
    return kFailed;
  }

  rvk::BitmapImage image;
  bool decoded = true;
  try {
    decoder.ReadImage(*input, image);
  } catch (const std::exception& e) {
    report << "-----> " << e.what() << std::endl;
    decoded = false;
  }

  // A failed decoding leaves no file, unless -K asks for the image as far as
  // it was decoded (for recovery; the status still says it failed).
  bool written = false;
  if (decoded || keepPartial) {
    try {
      WriteOutputImage(output.Stream(), outputName, image);
      written = true;
    } catch (const std::exception& e) {
      report << e.what() << std::endl;
    }
    if (written && !output.Commit()) {
      std::cerr << "Cannot write file " << outputName << ": " << output.Reason() << std::endl;
      written = false;
    }
  }

  timing << '\n' << rvk::ElapsedMilliseconds(start, rvk::ClockNow()) << " milliseconds " << std::endl;
  return decoded && written ? 0 : kFailed;
}
