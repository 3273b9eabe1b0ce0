// Times the QOI peer as a program: "e in.ppm out.qoi" or "d in.qoi out.ppm".
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ppm_io.h"

// Exits with 1 for a usage error or an unreadable PPM, with 2 for a failed encode, decode or
// write, and with 0 on success.
int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "e") != 0 && std::strcmp(argv[1], "d") != 0)) {
    std::fprintf(stderr, "usage: %s e in.ppm out.qoi | d in.qoi out.ppm\n", argv[0]);
    return 1;
  }
  if (argv[1][0] == 'e') {
    ppm::Image image;
    if (!ppm::Read(argv[2], image)) return std::fprintf(stderr, "cannot read %s\n", argv[2]), 1;
    // Three channels to match ppm::Read's packed R,G,B rows, which are laid out top row first, the
    // order qoi_encode expects.
    const qoi_desc desc{image.width, image.height, 3, QOI_SRGB};
    int size = 0;
    // The returned buffer is heap memory owned by this program, hence the std::free below once it
    // is written out.
    void* coded = qoi_encode(image.rgb.data(), &desc, &size);
    if (coded == nullptr) return std::fprintf(stderr, "encoding failed\n"), 2;
    const bool ok = ppm::WriteFile(argv[3], static_cast<const uint8_t*>(coded), static_cast<size_t>(size));
    std::free(coded);
    return ok ? 0 : 2;
  }
  const std::vector<uint8_t> coded = ppm::ReadFile(argv[2]);
  qoi_desc desc{};
  // Asks for three channels whatever the file holds, so an RGBA file still yields packed RGB for
  // the PPM. An empty or too-short file makes qoi_decode return null.
  void* rgb = qoi_decode(coded.data(), static_cast<int>(coded.size()), &desc, 3);
  if (rgb == nullptr) return std::fprintf(stderr, "decoding failed\n"), 2;
  const bool ok = ppm::Write(argv[3], desc.width, desc.height, static_cast<const uint8_t*>(rgb));
  std::free(rgb);
  return ok ? 0 : 2;
}
