/*
 * Builds once per process the Sample every micro-benchmark shares. GetSample keeps it in a
 * function-local static, so the first call pays for everything: reading or synthesising the image,
 * copying it, choosing the colour model, running SelectModel and encoding the whole file at
 * default settings. ReadImageFile turns any failure into false, and BuildSample then falls back to
 * SyntheticImage and says so in the description.
 */
#include "micro_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "bmp/bmp_reader.h"
#include "codec/rvk_encoder.h"
#include "formats/image_file.h"
#include "formats/png_file.h"
#include "formats/pnm_file.h"
#include "image/clock.h"
#include "image/rgb_expand.h"
#include "model/color_model_choice.h"

namespace rvk::micro {

namespace {

// Returns false for a file that cannot be opened, an unknown kind or any exception from the
// readers, so the caller can fall back; `image` is written only after a read succeeds.
bool ReadImageFile(const std::string& path, BitmapImage& image) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  try {
    SniffedInput input(file);
    BitmapImage read;
    switch (input.Kind()) {
      case ImageFileKind::kBmp: BmpDecoder().ReadImage(input.Stream(), read); break;
      case ImageFileKind::kPng: ReadPngFile(input.Stream(), read); break;
      case ImageFileKind::kPnm: ReadPnmFile(input.Stream(), read); break;
      default: return false;
    }
    ExpandToRgb24(read, image);
    return true;
  } catch (...) {
    return false;
  }
}

// Smooth shading with noise: roughly what a photograph gives the coder.
void SyntheticImage(BitmapImage& image) {
  const uint32_t w = 1600, h = 1200;
  image.SetSize(0, 24, w, h);
  // The fixed seed makes the synthetic image the same on every run, so timings compare across
  // runs.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        // Each channel has its own horizontal frequency (c + 1): at x = 100, y = 0, c = 0 this
        // gives 128 + 90 * sin(0.4), about 163, before noise; the clamp keeps lround inside
        // uint8_t.
        const double v = 128 + 90 * std::sin(x * 0.004 * (c + 1) + y * 0.003) + noise(rng);
        row[3 * x + c] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
  }
}

Sample* BuildSample() {
  auto* s = new Sample;
  const char* env = std::getenv("RVK_MICRO_IMAGE");
  // An unset or empty variable both fall back to the built-in default path.
  const std::string path = env != nullptr && *env != '\0' ? env : RVK_MICRO_DEFAULT_IMAGE;
  if (ReadImageFile(path, s->original)) {
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    s->description = path.substr(path.find_last_of('/') + 1);
  } else {
    SyntheticImage(s->original);
    s->description = "synthetic (" + path + " not readable; scripts/fetch-samples.sh fetches it)";
  }
  s->description += ", " + std::to_string(s->original.Width()) + " x " + std::to_string(s->original.Height());

  CopyImage(s->original, s->modelled);
  s->colorModel = ChooseColorModel(s->modelled);
  SelectModel(s->modelled, 0xFFFFFFFFu, ClockNow(), NullConsole(), s->streams);

  // The encoder works on its own copy, so `original` stays as read whatever WriteImage does to its
  // input.
  BitmapImage copy;
  CopyImage(s->original, copy);
  RvkEncoder encoder;
  encoder.SetStatisticsStream(NullConsole());
  std::ostringstream file;
  encoder.WriteImage(file, copy);
  s->encoded = file.str();
  return s;
}

}  // namespace

const Sample& GetSample() {
  // main calls this before RunSpecifiedBenchmarks, so building the sample is never inside a timed
  // loop.
  static const Sample* sample = BuildSample();
  return *sample;
}

void CopyImage(const BitmapImage& source, BitmapImage& target) {
  // The target is always 24-bit without a palette; the memcpy needs the source in that same
  // layout.
  target.SetSize(0, 24, source.Width(), source.Height());
  std::memcpy(target.PixelData(), source.PixelData(), source.PixelBytes());
}

std::ostream& NullConsole() {
  // A stream with a null buffer fails every write, so output sent here is dropped.
  static std::ostream null(nullptr);
  return null;
}

}  // namespace rvk::micro
