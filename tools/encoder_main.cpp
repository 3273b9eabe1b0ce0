// The encoder program: one 24-bit Windows bitmap in, one RVK-LS file out.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp/bmp_reader.h"
#include "container/png_encoder.h"
#include "image/bitmap_image.h"
#include "image/wall_clock.h"

namespace {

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
bool ApplyOption(rvk::PngEncoder& encoder, const char* arg) {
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
  const rvk::WallClockTime start = rvk::LocalWallClock();
  if (argc < 3) {
    PrintUsage(argc, argv);
    return 1;
  }
  rvk::PngEncoder encoder;
  for (int i = 1; i < argc - 2; ++i) {
    if (!ApplyOption(encoder, argv[i])) {
      PrintUsage(argc, argv);
      return 1;
    }
  }

  const std::string inputName = argv[argc - 2], outputName = argv[argc - 1];
  std::ifstream input(inputName, std::ios::binary);
  if (input.fail()) {
    std::cerr << "Can't open input file " << inputName << std::endl;
    return 1;
  }
  rvk::BmpDecoder decoder;
  rvk::BitmapImage image;
  try {
    decoder.ReadImage(input, image);
  } catch (const std::exception& e) {
    // A bitmap that cannot be read leaves no output file behind.
    std::cerr << e.what() << std::endl;
    return 1;
  }

  std::ofstream output(outputName, std::ios::binary | std::ios::trunc);
  if (output.fail()) {
    std::cerr << "Can't open output file " << outputName << std::endl;
    return 1;
  }
  if (image.BitCount() != 24) {
    std::cerr << "Image not is True Color (24 bits)" << std::endl;
    return 1;
  }
  try {
    encoder.WriteImage(output, image);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;  // reported; the run still ends normally
  }

  const rvk::WallClockTime end = rvk::LocalWallClock();
  std::cout << '\n' << rvk::ElapsedMilliseconds(start, end) << " milliseconds " << std::endl;
  output.close();
  return 0;
}
