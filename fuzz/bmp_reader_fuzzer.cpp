// Feeds arbitrary bytes to the bitmap reader. Only the library's own refusals
// are expected; anything else aborts. An accepted image must also survive the
// writer and read back to the same pixels.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "bmp/bmp_reader.h"
#include "bmp/bmp_writer.h"
#include "fuzz/fuzz_guard.h"

namespace {

using rvk::fuzz::Bug;

constexpr const char* kTarget = "bmp_reader_fuzzer";

// Round trips beyond this many pixel bytes would only slow the fuzzer down.
constexpr size_t kRoundTripLimit = size_t{1} << 22;

// Reads, letting only the library's refusals through; true when accepted.
bool ReadChecked(const std::string& bytes, rvk::BitmapImage& image) {
  std::istringstream in(bytes, std::ios::binary);
  rvk::BmpDecoder decoder;
  return rvk::fuzz::Guarded(kTarget, [&] { decoder.ReadImage(in, image); });
}

bool SameImage(const rvk::BitmapImage& a, const rvk::BitmapImage& b) {
  if (a.BitCount() != b.BitCount() || a.Width() != b.Width() || a.Height() != b.Height() ||
      a.ColorCount() != b.ColorCount() || a.PixelBytes() != b.PixelBytes()) {
    return false;
  }
  for (uint32_t i = 0; i < a.ColorCount(); ++i) {
    const rvk::ColorMapEntry &x = a.ColorMap(i), &y = b.ColorMap(i);
    if (x.blue != y.blue || x.green != y.green || x.red != y.red) return false;
  }
  return a.PixelBytes() == 0 || std::memcmp(a.PixelData(), b.PixelData(), a.PixelBytes()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rvk::BitmapImage image;
  if (!ReadChecked(std::string(reinterpret_cast<const char*>(data), size), image)) return 0;
  if (image.PixelBytes() > kRoundTripLimit) return 0;

  std::ostringstream out(std::ios::binary);
  try {
    rvk::BmpEncoder().WriteImage(out, image);
  } catch (const std::exception& e) {
    Bug(kTarget, "writer refused an image the reader produced", e.what());
  }
  rvk::BitmapImage back;
  if (!ReadChecked(out.str(), back)) Bug(kTarget, "round trip", "the reader refused the writer's file");
  if (!SameImage(image, back)) Bug(kTarget, "round trip", "pixels or colour map changed");
  return 0;
}
