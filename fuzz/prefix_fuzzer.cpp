// Previews and thumbnails of arbitrary bytes and of prefixes of them. Only the
// library's own refusals may leave; and wherever the whole input decodes, its
// preview must be that decode, every prefix past the header must give a
// preview whose decoded pixels are the decode's, with levels that never go
// back as the prefix grows, and every thumbnail must be the decode at the
// multiples of its step. Inputs are tried as they are and with the CRC of
// every complete chunk repaired, so that mutations reach the data stream.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "codec/rvk_decoder.h"
#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "entropy/messages.h"
#include "fuzz/fuzz_guard.h"
#include "model/lattice.h"
#include "model/preview.h"

namespace {

constexpr const char* kTarget = "prefix_fuzzer";
// Larger images only slow the fuzzer down; their headers are skipped.
constexpr uint64_t kFuzzPixelLimit = uint64_t{1} << 20;
// Signature and a header chunk of 13 bytes: where a preview may begin.
constexpr size_t kHeaderEnd = 11 + 12 + 13;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& Silent() {
  static NullBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

bool Decode(const std::string& bytes, rvk::BitmapImage& image) {
  std::istringstream in(bytes, std::ios::binary);
  rvk::RvkDecoder decoder;
  decoder.SetConsoleStream(Silent());
  decoder.SetPixelLimit(kFuzzPixelLimit);
  return rvk::fuzz::Guarded(kTarget, [&] { decoder.ReadImage(in, image); });
}

// The preview of the first `size` bytes; `message` holds a refusal.
bool Preview(const std::string& bytes, size_t size, rvk::BitmapImage& image, rvk::RvkDecoder::PreviewInfo& info,
             std::string& message) {
  rvk::RvkDecoder decoder;
  decoder.SetConsoleStream(Silent());
  decoder.SetPixelLimit(kFuzzPixelLimit);
  return rvk::fuzz::Guarded(kTarget, [&] {
    try {
      info = decoder.ReadPreview(reinterpret_cast<const uint8_t*>(bytes.data()), size, image);
    } catch (const rvk::EGraphicsException& e) {
      message = e.what();
      throw;
    }
  });
}

bool SamePixel(const rvk::BitmapImage& a, const rvk::BitmapImage& b, uint32_t x, uint32_t y) {
  return std::memcmp(a.Row(y) + 3 * x, b.Row(y) + 3 * x, 3) == 0;
}

bool SameImage(const rvk::BitmapImage& a, const rvk::BitmapImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (uint32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), size_t{a.Width()} * 3) != 0) return false;
  return true;
}

// The first `pixels` pixels of the walk (coarse grid, then per level the
// centre, column and row lattices) are the decode's.
bool DecodedPixelsAgree(const rvk::BitmapImage& preview, const rvk::BitmapImage& full, uint64_t pixels) {
  const uint32_t width = full.Width(), height = full.Height();
  const uint32_t coarse = 1u << rvk::LevelCount(width, height);
  uint64_t seen = 0;
  auto visit = [&](uint32_t firstRow, uint32_t firstColumn, uint32_t step) {
    for (uint32_t y = firstRow; y < height; y += step)
      for (uint32_t x = firstColumn; x < width; x += step) {
        if (seen++ >= pixels) return true;
        if (!SamePixel(preview, full, x, y)) return false;
      }
    return true;
  };
  if (!visit(0, 0, coarse)) return false;
  for (uint32_t step = coarse; step >= 2; step /= 2) {
    const uint32_t h = step / 2;
    if (!visit(h, h, step) || !visit(h, 0, step) || !visit(0, h, step)) return false;
  }
  return true;
}

void CheckAgainstDecode(const std::string& bytes, const uint8_t* data, size_t size) {
  rvk::BitmapImage full;
  const bool decoded = Decode(bytes, full) && full.BitCount() == 24;

  rvk::BitmapImage image;
  rvk::RvkDecoder::PreviewInfo info;
  std::string message;
  const bool previewed = Preview(bytes, bytes.size(), image, info, message);
  if (decoded && (!previewed || !info.verified || !SameImage(image, full)))
    rvk::fuzz::Bug(kTarget, "preview of a whole file differs from its decode", message.c_str());
  if (!decoded) return;

  // Prefixes at points the input chooses, in growing order.
  uint32_t lastLevels = 0;
  uint64_t lastPixels = 0;
  for (int i = 1; i <= 4; ++i) {
    const size_t cut = kHeaderEnd + (bytes.size() - kHeaderEnd) * (i * 64 - (data[i % size] & 31)) / 256;
    rvk::BitmapImage part;
    rvk::RvkDecoder::PreviewInfo reached;
    message.clear();
    if (!Preview(bytes, cut, part, reached, message))
      rvk::fuzz::Bug(kTarget, "a prefix of a good file is refused", message.c_str());
    if (part.Width() != full.Width() || part.Height() != full.Height())
      rvk::fuzz::Bug(kTarget, "preview of a prefix", "not full size");
    if (!DecodedPixelsAgree(part, full, reached.progress.pixelsDecoded))
      rvk::fuzz::Bug(kTarget, "preview of a prefix", "decoded pixels differ from the decode");
    if (reached.progress.levelsComplete < lastLevels || reached.progress.pixelsDecoded < lastPixels)
      rvk::fuzz::Bug(kTarget, "preview of a prefix", "a longer prefix reached less");
    lastLevels = reached.progress.levelsComplete;
    lastPixels = reached.progress.pixelsDecoded;
  }

  const uint32_t k = data[0] % 6;
  rvk::BitmapImage thumbnail, expected;
  rvk::RvkDecoder decoder;
  decoder.SetConsoleStream(Silent());
  decoder.SetPixelLimit(kFuzzPixelLimit);
  if (!rvk::fuzz::Guarded(kTarget, [&] {
        decoder.ReadThumbnail(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), k, thumbnail);
      }))
    rvk::fuzz::Bug(kTarget, "thumbnail", "a good file is refused");
  rvk::SubsampleGrid(full, k, expected);
  if (!SameImage(thumbnail, expected)) rvk::fuzz::Bug(kTarget, "thumbnail", "differs from the decode");
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::streambuf* const quiet = std::cout.rdbuf(new NullBuffer);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Arbitrary bytes and an arbitrary prefix of them: refusals only.
  rvk::BitmapImage image;
  rvk::RvkDecoder::PreviewInfo info;
  std::string message;
  Preview(bytes, size, image, info, message);
  if (size > 0) Preview(bytes, data[0] * size / 256, image, info, message);
  if (size > kHeaderEnd) {
    CheckAgainstDecode(bytes, data, size);
    const std::string repaired = rvk::fuzz::RepairCrcs(bytes);
    if (repaired != bytes) CheckAgainstDecode(repaired, data, size);
  }
  return 0;
}
