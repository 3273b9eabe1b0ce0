// The decoder program: decoder [-V -K -L<megapixels> -q -p -s<k> ...] input.rvk output.bmp
//
//   read the input (a file or "-") -> RvkDecoder::ReadImage -> image writer -> OutputFile -> rename onto the target
//   (-p: the whole input in memory -> ReadPreview; -s<k>: -> ReadThumbnail)
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_writer.h"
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
               " -p - preview: write whatever the input holds, also a file cut short (the pixels that\n"
               "      arrived are exact, the rest interpolated), and say which level it reached\n"
               " -s<k> - thumbnail at 1/2^k of the size (k 0..31), decoding only the levels it needs\n"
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

// "-s<k>": the thumbnail's scale, 1/2^k with k from 0 to 31.
bool ParseScale(const char* text, uint32_t& scaleLog2) {
  const char* end = text + std::strlen(text);
  uint32_t k = 0;
  const auto [stop, error] = std::from_chars(text, end, k);
  if (text == end || error != std::errc() || stop != end || k > 31) return false;
  scaleLog2 = k;
  return true;
}

// The whole input, which a preview or thumbnail reads from memory.
std::vector<uint8_t> ReadAll(std::istream& input) {
  std::vector<uint8_t> bytes;
  constexpr size_t kPiece = size_t{1} << 20;
  for (;;) {
    const size_t old = bytes.size();
    bytes.resize(old + kPiece);
    input.read(reinterpret_cast<char*>(bytes.data() + old), kPiece);
    bytes.resize(old + static_cast<size_t>(input.gcount()));
    if (static_cast<size_t>(input.gcount()) < kPiece) return bytes;
  }
}

// "Preview: level 3 of 6 (grid step 4), 24.6% of the pixels decoded"
std::string PreviewLine(const rvk::RvkDecoder::PreviewInfo& info) {
  const rvk::LevelProgress& p = info.progress;
  std::ostringstream line;
  line << "Preview: level " << p.levelsComplete << " of " << p.levels;
  if (p.Complete()) {
    line << ", complete" << (info.verified ? " and verified" : ", checksum not reached");
  } else {
    if (p.levelsComplete == 0) {
      line << " (no level complete)";
    } else {
      line << " (grid step " << p.gridStep << ")";
    }
    const double total = double(info.width) * info.height;
    line << ", " << std::fixed << std::setprecision(1) << 100.0 * double(p.pixelsDecoded) / total
         << "% of the pixels decoded";
  }
  return line.str();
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
  bool keepPartial = false, quiet = false, preview = false, thumbnail = false;
  uint32_t scaleLog2 = 0;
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
    } else if (option[1] == 'p') {
      preview = true;
    } else if (option[1] == 's') {
      if (!ParseScale(option + 2, scaleLog2)) return Usage(argc, argv);
      thumbnail = true;
    } else if (option[1] == 'L') {
      uint64_t limit = 0;
      if (!ParsePixelLimit(option + 2, limit)) return Usage(argc, argv);
      decoder.SetPixelLimit(limit);
    } else {
      return Usage(argc, argv);
    }
  }
  if (preview && thumbnail) return Usage(argc, argv);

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
    if (preview || thumbnail) {
      const std::vector<uint8_t> bytes = ReadAll(*input);
      if (preview) {
        timing << PreviewLine(decoder.ReadPreview(bytes.data(), bytes.size(), image)) << std::endl;
      } else {
        const rvk::RvkDecoder::PreviewInfo info = decoder.ReadThumbnail(bytes.data(), bytes.size(), scaleLog2, image);
        timing << "Thumbnail: 1/" << (uint64_t{1} << scaleLog2) << " scale, " << image.Width() << "x"
               << image.Height() << " pixels, from level " << info.progress.levelsComplete << " of "
               << info.progress.levels << std::endl;
      }
    } else {
      decoder.ReadImage(*input, image);
    }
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
