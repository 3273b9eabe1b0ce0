// The decoder program: decoder [-V ...] input.rvk output.bmp
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "bmp/bmp_writer.h"
#include "container/png_decoder.h"
#include "image/bitmap_image.h"
#include "image/wall_clock.h"

namespace {

int Usage(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "vezozori";
  std::cout << name << " input.rvk output.bmp" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const rvk::WallClockTime start = rvk::LocalWallClock();
  if (argc < 3) return Usage(argc, argv);

  rvk::PngDecoder decoder;
  for (int i = 1; i < argc - 2; ++i) {
    const char* option = argv[i];
    // Only the first two characters count: "-Vanything" is -V.
    if (option[0] != '-') return Usage(argc, argv);
    if (option[1] != 'V') return Usage(argc, argv);
    decoder.SetVerboseOutput(true);
  }

  const std::string inputName = argv[argc - 2];
  const std::string outputName = argv[argc - 1];
  std::ifstream input(inputName, std::ios::in | std::ios::binary);
  if (input.fail()) {
    std::cerr << "Cannot open file " << inputName << std::endl;
    return 1;
  }

  rvk::BitmapImage image;
  try {
    decoder.ReadImage(input, image);
  } catch (const std::exception& e) {
    // The image keeps what was decoded before the failure and is written anyway.
    std::cout << "-----> " << e.what() << std::endl;
  }

  std::ofstream output(outputName, std::ios::out | std::ios::binary | std::ios::trunc);
  rvk::BmpEncoder writer;
  try {
    writer.WriteImage(output, image);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }

  const rvk::WallClockTime end = rvk::LocalWallClock();
  std::cout << '\n' << rvk::ElapsedMilliseconds(start, end) << " milliseconds " << std::endl;
  return 0;
}
