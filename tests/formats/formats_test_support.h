#pragma once
// Helpers shared by the image-file tests: a stream that cannot seek (as a pipe
// is), ImageMagick's reading of a file, and images as plain RGB bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "image/bitmap_image.h"
#include "test_support.h"

namespace rvk::test {

using Bytes = std::vector<uint8_t>;

inline const char* const kConvert = "/usr/bin/convert";

// Serves a byte string a few bytes at a time and cannot seek, like standard
// input from a pipe; readers must then manage without knowing the size.
class PipeBuffer : public std::streambuf {
 public:
  explicit PipeBuffer(const Bytes& bytes, size_t piece = 7) : bytes_(bytes), piece_(piece) {}

 protected:
  int_type underflow() override {
    if (at_ >= bytes_.size()) return traits_type::eof();
    const size_t n = std::min(piece_, bytes_.size() - at_);
    std::memcpy(window_, bytes_.data() + at_, n);
    at_ += n;
    setg(window_, window_, window_ + n);
    return traits_type::to_int_type(window_[0]);
  }

 private:
  Bytes bytes_;
  size_t piece_;
  size_t at_ = 0;
  char window_[64] = {};
};

// A seekable stream over the bytes (a file) or a PipeBuffer-backed one (a pipe).
struct InputOver {
  InputOver(const Bytes& bytes, bool seekable)
      : text(bytes.begin(), bytes.end()), file(text, std::ios::binary), pipeBuffer(bytes), pipe(&pipeBuffer) {
    stream = seekable ? static_cast<std::istream*>(&file) : &pipe;
  }
  std::string text;
  std::istringstream file;
  PipeBuffer pipeBuffer;
  std::istream pipe;
  std::istream* stream;
};

// The image's pixels as red, green, blue, top row first.
inline Bytes RgbOf(const BitmapImage& image) {
  Bytes out;
  out.reserve(size_t{image.Width()} * image.Height() * 3);
  for (uint32_t y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < image.Width(); ++x) out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return out;
}

// ImageMagick's own reading of a file, as 8-bit red, green, blue.
inline Bytes ConvertRgb(const std::string& path) {
  const RunResult run = RunProgram({kConvert, path, "-depth", "8", "rgb:-"});
  EXPECT_EQ(run.status, 0) << run.err;
  return Bytes(run.out.begin(), run.out.end());
}

// Runs convert with the given arguments and expects success.
inline void Convert(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kConvert};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult run = RunProgram(argv);
  ASSERT_EQ(run.status, 0) << run.err;
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace rvk::test
