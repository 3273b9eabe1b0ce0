// Times the JPEG-LS peer as a program: "e in.ppm out.jls" or "d in.jls out.ppm".
// Line interleave and default parameters, as the comparison asks.
#include <charls/charls.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "ppm_io.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "e") != 0 && std::strcmp(argv[1], "d") != 0)) {
    std::fprintf(stderr, "usage: %s e in.ppm out.jls | d in.jls out.ppm\n", argv[0]);
    return 1;
  }
  try {
    if (argv[1][0] == 'e') {
      ppm::Image image;
      if (!ppm::Read(argv[2], image)) return std::fprintf(stderr, "cannot read %s\n", argv[2]), 1;
      const charls::frame_info frame{image.width, image.height, 8, 3};
      const std::vector<uint8_t> coded =
          charls::jpegls_encoder::encode(image.rgb, frame, charls::interleave_mode::line);
      return ppm::WriteFile(argv[3], coded.data(), coded.size()) ? 0 : 2;
    }
    const std::vector<uint8_t> coded = ppm::ReadFile(argv[2]);
    charls::jpegls_decoder decoder(coded, true);
    const charls::frame_info frame = decoder.frame_info();
    if (frame.bits_per_sample != 8 || frame.component_count != 3) return std::fprintf(stderr, "not 8-bit RGB\n"), 2;
    std::vector<uint8_t> rgb(decoder.destination_size());
    decoder.decode(rgb);  // pixel-interleaved for line and sample interleave
    return ppm::Write(argv[3], frame.width, frame.height, rgb.data()) ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
