// The encoder program: one 24-bit Windows bitmap in, one RVK-LS file out.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp/bmp_reader.h"
#include "codec/rvk_encoder.h"
#include "image/bitmap_image.h"
#include "image/clock.h"
#include "tools/output_file.h"

namespace {

// Exit statuses: 1 for the command line, files that cannot be opened and
// bitmaps that cannot be read or are not 24-bit; 2 when encoding fails or the
// output cannot be written.
constexpr int kRefused = 1;
constexpr int kFailed = 2;

void PrintUsage(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "DIVIRADO";
  std::cerr << "Usage: " << name << " [-I -F -M -P -R -S -C] input.bmp output.rvk" << std::endl;
  std::cerr << " -I - information of process" << std::endl;
  std::cerr << " -F - fasted compression" << std::endl;
  std::cerr << " -M - maximal compression" << std::endl;
  std::cerr << " -P - not use predictory" << std::endl;
  std::cerr << " -R - no analize replacement LZ-blocks" << std::endl;
  std::cerr << " -S - statistics analize LZ-block" << std::endl;
  std::cerr << " -C - not to pass coloured model" << std::endl;
}

// Overwrites one console line with the overall percentage.
void ShowProgress(rvk::BitmapImageCoder&, void*, uint32_t pass, uint32_t passCount, uint32_t percent, bool&) {
  const uint32_t overall = (pass - 1) * 100 / passCount + percent / passCount;
  std::cout << overall << "%                \r" << std::flush;
}

// Applies one option; false for anything that is not one of the seven.
bool ApplyOption(rvk::RvkEncoder& encoder, const char* arg) {
  if (arg[0] != '-') return false;
  switch (arg[1]) {  // only the second character counts
    case 'I': encoder.SetProgressFunction(ShowProgress, nullptr); return true;
    case 'F': encoder.SetCompressionLevel(0); return true;
    case 'M': encoder.SetCompressionLevel(3); return true;
    case 'P': encoder.SetUsePredictors(false); return true;
    case 'R': encoder.lzReplacementAnalysis = false; return true;
    case 'S': encoder.lzStatistics = true; return true;
    case 'C': encoder.colorModelPass = false; return true;
    default: return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const rvk::ClockTime start = rvk::ClockNow();
  if (argc < 3) {
    PrintUsage(argc, argv);
    return kRefused;
  }
  rvk::RvkEncoder encoder;
  for (int i = 1; i < argc - 2; ++i) {
    if (!ApplyOption(encoder, argv[i])) {
      PrintUsage(argc, argv);
      return kRefused;
    }
  }

  const std::string inputName = argv[argc - 2], outputName = argv[argc - 1];
  std::ifstream input(inputName, std::ios::binary);
  if (input.fail()) {
    std::cerr << "Can't open input file " << inputName << std::endl;
    return kRefused;
  }
  rvk::BmpDecoder decoder;
  rvk::BitmapImage image;
  try {
    decoder.ReadImage(input, image);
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
  output.Discard();

  std::cout << '\n' << rvk::ElapsedMilliseconds(start, rvk::ClockNow()) << " milliseconds " << std::endl;
  return written ? 0 : kFailed;
}
