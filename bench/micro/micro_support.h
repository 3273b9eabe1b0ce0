#pragma once
// The real image every micro-benchmark works on, and what the encoder makes of
// it, built once per process so that each benchmark times only its own stage.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "image/bitmap_image.h"
#include "model/color_model.h"
#include "model/model_selection.h"

namespace rvk::micro {

struct Sample {
  std::string description;  // where the pixels came from
  BitmapImage original;     // 24-bit, as read
  BitmapImage modelled;     // after the encoder's colour model
  ColorModelParams colorModel;
  ModelStreams streams;     // SelectModel's output for `modelled`
  std::string encoded;      // the whole file at the default settings
};

// Loads $RVK_MICRO_IMAGE (BMP, PNG or PPM), else the default sample photograph,
// else a synthetic image (and says so in the description).
const Sample& GetSample();

void CopyImage(const BitmapImage& source, BitmapImage& target);

inline double Megapixels(const BitmapImage& image) {
  return static_cast<double>(image.Width()) * image.Height() / 1e6;
}

// Output that only counts bytes: the encoder's file and statistics cost no copying.
class CountingBuffer : public std::streambuf {
 public:
  uint64_t count = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<uint64_t>(n);
    return n;
  }
};

// A stream without a buffer: the console lines go nowhere.
std::ostream& NullConsole();

}  // namespace rvk::micro
