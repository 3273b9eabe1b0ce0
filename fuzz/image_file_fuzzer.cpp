// Feeds arbitrary bytes to the PNG and PNM readers, as a file (which can tell
// its size) and as a pipe (which cannot), the pipe through the sniffing
// wrapper the programs use. Only the readers' own refusals are expected. An
// image that reads must come back exactly through both writers.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "fuzz/fuzz_guard.h"

namespace {

constexpr const char* kTarget = "image_file_fuzzer";
// Images up to the readers' own limit are allowed, but libpng clears whole
// rows of a wide image and zeroing hundreds of megabytes only slows the fuzzer
// down; PNG headers claiming more are skipped (PNM readers touch no more
// memory than the data fill).
constexpr uint64_t kFuzzPixelLimit = uint64_t{1} << 22;
// Round trips cost a compression each; larger images are only read.
constexpr uint64_t kRoundTripPixelLimit = uint64_t{1} << 16;

// Serves the bytes and cannot seek, like standard input from a pipe.
class PipeBuffer : public std::streambuf {
 public:
  explicit PipeBuffer(const std::string& bytes) : bytes_(bytes) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  std::string bytes_;
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool HugePngHeader(const uint8_t* data, size_t size) {
  if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
  return uint64_t{Be32(data + 16)} * Be32(data + 20) > kFuzzPixelLimit;
}

bool SamePixels(const rvk::BitmapImage& a, const rvk::BitmapImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitCount() != b.BitCount()) return false;
  for (uint32_t y = 0; a.Width() != 0 && y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), size_t{a.Width()} * 3) != 0) return false;
  return true;
}

void RoundTrip(const rvk::BitmapImage& image) {
  if (uint64_t{image.Width()} * image.Height() > kRoundTripPixelLimit) return;
  rvk::BitmapImage back;
  std::stringstream ppm(std::ios::in | std::ios::out | std::ios::binary);
  const bool ppmRead = rvk::fuzz::Guarded(kTarget, [&] {
    rvk::WritePpmFile(ppm, image);
    rvk::ReadPnmFile(ppm, back);
  });
  if (!ppmRead || !SamePixels(image, back)) rvk::fuzz::Bug(kTarget, "round trip", "PPM pixels differ");
  if (image.Width() == 0 || image.Height() == 0) return;  // PNG cannot hold them
  std::stringstream png(std::ios::in | std::ios::out | std::ios::binary);
  const bool pngRead = rvk::fuzz::Guarded(kTarget, [&] {
    rvk::WritePngFile(png, image);
    rvk::ReadPngFile(png, back);
  });
  if (!pngRead || !SamePixels(image, back)) rvk::fuzz::Bug(kTarget, "round trip", "PNG pixels differ");
}

template <class Reader>
void ReadAsFile(const std::string& bytes, Reader read) {
  std::istringstream in(bytes, std::ios::binary);
  rvk::BitmapImage image;
  if (rvk::fuzz::Guarded(kTarget, [&] { read(in, image); })) RoundTrip(image);
}

void ReadAsPipe(const std::string& bytes) {
  PipeBuffer buffer(bytes);
  std::istream pipe(&buffer);
  rvk::SniffedInput input(pipe);
  rvk::BitmapImage image;
  rvk::fuzz::Guarded(kTarget, [&] {
    switch (input.Kind()) {
      case rvk::ImageFileKind::kPng: rvk::ReadPngFile(input.Stream(), image); break;
      case rvk::ImageFileKind::kPnm: rvk::ReadPnmFile(input.Stream(), image); break;
      default: break;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (HugePngHeader(data, size)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadAsFile(bytes, rvk::ReadPngFile);
  ReadAsFile(bytes, rvk::ReadPnmFile);
  ReadAsPipe(bytes);
  return 0;
}
