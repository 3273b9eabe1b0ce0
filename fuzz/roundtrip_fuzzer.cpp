// Encodes an image built from the input and decodes it again: the decoder must
// give back exactly the pixels the encoder was handed, whatever the options.
// Any exception on this path is a bug, since the image is always valid.
//
// Input layout:
//   byte 0   options: bits 0-1 compression level, bit 2 no replacement analysis,
//            bit 3 statistical split, bit 4 no colour-model pass, bit 5 plain
//            row filter only, bits 6-7 how the pixels are built (see Fill*)
//   byte 1   width  (mod 65)
//   byte 2   height (mod 65); a byte of 130..194 (quotient 2) turns on extra
//            effort, which with level 3 iterates its passes
//   rest     pixel source, used cyclically so that short inputs still fill the image
//
// Empty images (width or height 0) are included: the encoder writes a file
// with no samples and the decoder reads it back as an empty image of the same
// shape, so they must round-trip like any other.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "fuzz/fuzz_guard.h"
#include "image/bitmap_image.h"

namespace {

constexpr const char* kTarget = "roundtrip_fuzzer";
constexpr uint32_t kMaxSide = 64;

// Discards the encoder's statistics and the decoder's timing lines.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The pixel source: the bytes after the header, repeated; all zero when there are none.
class Source {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() {
    if (size_ == 0) return 0;
    const uint8_t b = data_[at_];
    at_ = at_ + 1 == size_ ? 0 : at_ + 1;
    return b;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Pixel byte c of (x, y) in the image being built, 0 outside it.
uint8_t At(const rvk::BitmapImage& image, int64_t x, int64_t y, int c) {
  if (x < 0 || y < 0) return 0;
  return image.Row(static_cast<uint32_t>(y))[3 * x + c];
}

// Bytes as they come: a source of 3 bytes is a flat image, a source of one row
// repeats vertically, other lengths make diagonal patterns.
void FillCyclic(rvk::BitmapImage& image, Source& src) {
  for (uint32_t y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < 3 * image.Width(); ++x) row[x] = src.Next();
  }
}

// Bytes are residuals against the mean of the left and upper neighbours, so
// small source values give smooth images, what the predictors are made for.
void FillSmooth(rvk::BitmapImage& image, Source& src) {
  for (uint32_t y = 0; y < image.Height(); ++y) {
    for (uint32_t x = 0; x < image.Width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        const int left = At(image, int64_t{x} - 1, y, c), up = At(image, x, int64_t{y} - 1, c);
        const int mean = x == 0 ? up : y == 0 ? left : (left + up) / 2;
        image.Row(y)[3 * x + c] = static_cast<uint8_t>(mean + static_cast<int8_t>(src.Next()));
      }
    }
  }
}

// Quads of (run length, B, G, R): horizontal runs that cross row ends, and
// repeated runs, for the LZ matcher and its neighbour runs.
void FillRuns(rvk::BitmapImage& image, Source& src) {
  uint32_t left = 0;
  uint8_t pixel[3] = {};
  for (uint32_t y = 0; y < image.Height(); ++y) {
    for (uint32_t x = 0; x < image.Width(); ++x) {
      if (left == 0) {
        left = 1 + src.Next() % 32;
        for (uint8_t& b : pixel) b = src.Next();
      }
      --left;
      std::memcpy(image.Row(y) + 3 * x, pixel, 3);
    }
  }
}

// One smooth grey level per pixel with small signed offsets for blue and red
// (one byte, two nibbles): channels that move together, for the colour model.
void FillCorrelated(rvk::BitmapImage& image, Source& src) {
  for (uint32_t y = 0; y < image.Height(); ++y) {
    for (uint32_t x = 0; x < image.Width(); ++x) {
      const int left = At(image, int64_t{x} - 1, y, 1), up = At(image, x, int64_t{y} - 1, 1);
      const int mean = x == 0 ? up : y == 0 ? left : (left + up) / 2;
      const int grey = static_cast<uint8_t>(mean + static_cast<int8_t>(src.Next()));
      const uint8_t offsets = src.Next();
      uint8_t* p = image.Row(y) + 3 * x;
      p[0] = static_cast<uint8_t>(grey + (offsets & 0x0F) - 8);
      p[1] = static_cast<uint8_t>(grey);
      p[2] = static_cast<uint8_t>(grey + (offsets >> 4) - 8);
    }
  }
}

bool SameImage(const rvk::BitmapImage& a, const rvk::BitmapImage& b) {
  if (a.BitCount() != b.BitCount() || a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (uint32_t y = 0; a.Width() != 0 && y < a.Height(); ++y) {
    if (std::memcmp(a.Row(y), b.Row(y), 3 * size_t{a.Width()}) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the standard streams flush at exit, after local statics are gone.
  static NullBuffer* const quiet = new NullBuffer;
  static std::ostream statistics(quiet);
  static const bool silenced = (std::cout.rdbuf(quiet), true);
  (void)silenced;
  if (size < 3) return 0;

  const uint8_t options = data[0];
  const uint32_t width = data[1] % (kMaxSide + 1), height = data[2] % (kMaxSide + 1);
  Source src(data + 3, size - 3);

  // The encoder leaves its input colour-transformed, so it gets a copy.
  rvk::BitmapImage original, encoded, decoded;
  std::string file;
  rvk::fuzz::Guarded(kTarget, [&] {
    original.SetSize(0, 24, width, height);
    switch (options >> 6) {
      case 0: FillCyclic(original, src); break;
      case 1: FillSmooth(original, src); break;
      case 2: FillRuns(original, src); break;
      default: FillCorrelated(original, src); break;
    }
    encoded.SetSize(0, 24, width, height);
    // An empty image may have no pixel buffer at all.
    if (original.PixelBytes() != 0) std::memcpy(encoded.PixelData(), original.PixelData(), original.PixelBytes());

    rvk::RvkEncoder encoder;
    encoder.SetStatisticsStream(statistics);
    encoder.SetCompressionLevel(static_cast<int8_t>(options & 3));
    encoder.lzReplacementAnalysis = (options & 0x04) == 0;
    encoder.lzStatistics = (options & 0x08) != 0;
    encoder.colorModelPass = (options & 0x10) == 0;
    encoder.SetUsePredictors((options & 0x20) == 0);
    encoder.extraEffort = data[2] / (kMaxSide + 1) == 2;
    std::ostringstream out(std::ios::binary);
    try {
      encoder.WriteImage(out, encoded);
    } catch (const rvk::EGraphicsException& e) {
      rvk::fuzz::Bug(kTarget, "encoder refused a valid image", e.what());
    }
    file = out.str();

    std::istringstream in(file, std::ios::binary);
    try {
      rvk::RvkDecoder().ReadImage(in, decoded);
    } catch (const rvk::EGraphicsException& e) {
      rvk::fuzz::Bug(kTarget, "decoder refused the encoder's file", e.what());
    }
  });
  if (!SameImage(original, decoded)) rvk::fuzz::Bug(kTarget, "round trip", "decoded image differs from the input");
  return 0;
}
