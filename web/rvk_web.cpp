// The entry points the browser module calls: the C interface with the pixel
// layouts a page has (R,G,B,A from a canvas) and plain integer arguments, so
// that the JavaScript side never needs to know a struct layout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <emscripten/emscripten.h>
#include <pthread.h>

#include "rvk/rvk.h"

namespace {

// Replaces a decoded R,G,B buffer by an opaque R,G,B,A one.
int ExpandToRgba(uint8_t** pixels, uint32_t width, uint32_t height) {
  const size_t count = size_t{width} * height;
  // At most 2^28 pixels reach here: the decoder refuses more.
  uint8_t* rgba = static_cast<uint8_t*>(std::malloc(count * 4 > 0 ? count * 4 : 1));
  if (rgba == nullptr) {
    rvk_free(*pixels);
    *pixels = nullptr;
    return RVK_ERROR_OUT_OF_MEMORY;
  }
  const uint8_t* rgb = *pixels;
  for (size_t i = 0; i < count; ++i) {
    rgba[4 * i] = rgb[3 * i];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = 255;
  }
  rvk_free(*pixels);
  *pixels = rgba;
  return RVK_OK;
}

}  // namespace

extern "C" {

// The module is built without threads. The C interface runs each call on the
// calling thread; should a code path ever try to start one, the run stops
// loudly here instead of quietly taking a fallback that the tests would miss.
int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  std::fputs("rvk: a thread was started in the single-threaded WebAssembly build\n", stderr);
  std::abort();
}

// channels: 3 for R,G,B or 4 for R,G,B,255.
EMSCRIPTEN_KEEPALIVE int rvk_web_decode(const uint8_t* data, size_t size, int channels, uint8_t** pixels,
                                        uint32_t* width, uint32_t* height) {
  if (channels != 3 && channels != 4) return RVK_ERROR_INVALID_ARGUMENT;
  int status = rvk_decode_rgb(data, size, pixels, width, height);
  if (status == RVK_OK && channels == 4) status = ExpandToRgba(pixels, *width, *height);
  if (status != RVK_OK) *width = *height = 0;
  return status;
}

// A prefix of a file (or all of it) as rvk_decode_prefix decodes it. progress
// receives six numbers: levels, levels complete, grid step, pixels decoded
// (below 2^32: images are capped at 2^28 pixels), complete, verified.
EMSCRIPTEN_KEEPALIVE int rvk_web_decode_prefix(const uint8_t* data, size_t size, int channels, uint8_t** pixels,
                                               uint32_t* width, uint32_t* height, uint32_t* progress) {
  if (channels != 3 && channels != 4) return RVK_ERROR_INVALID_ARGUMENT;
  rvk_preview_info info = RVK_PREVIEW_INFO_INIT;
  int status = rvk_decode_prefix(data, size, pixels, width, height, &info);
  if (status == RVK_OK && channels == 4) status = ExpandToRgba(pixels, *width, *height);
  if (status != RVK_OK) {
    *width = *height = 0;
    return status;
  }
  progress[0] = info.levels;
  progress[1] = info.levels_complete;
  progress[2] = info.grid_step;
  progress[3] = static_cast<uint32_t>(info.pixels_decoded);
  progress[4] = info.complete != 0;
  progress[5] = info.verified != 0;
  return RVK_OK;
}

// pixels: width * height pixels of `channels` bytes (3 or 4; the fourth is
// dropped), rows top to bottom without padding. The switches are the options'
// meaning, not the C struct's negations: replacement analysis and the colour
// model pass are on by default.
EMSCRIPTEN_KEEPALIVE int rvk_web_encode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                        int level, int replacement, int statistics, int colorModel,
                                        uint8_t** out, size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  if (channels != 3 && channels != 4) return RVK_ERROR_INVALID_ARGUMENT;
  rvk_encode_options options;
  rvk_encode_options_init(&options);
  options.level = level;
  options.no_replacement_analysis = replacement == 0;
  options.statistical_split = statistics != 0;
  options.no_color_model = colorModel == 0;
  if (channels == 3) return rvk_encode_rgb(pixels, width, height, size_t{width} * 3, &options, out, outSize);

  // The library takes packed triples: the alpha bytes are dropped first.
  const size_t count = size_t{width} * height;
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(count * 3 > 0 ? count * 3 : 1));
  if (rgb == nullptr) return RVK_ERROR_OUT_OF_MEMORY;
  for (size_t i = 0; i < count; ++i) {
    rgb[3 * i] = pixels[4 * i];
    rgb[3 * i + 1] = pixels[4 * i + 1];
    rgb[3 * i + 2] = pixels[4 * i + 2];
  }
  const int status = rvk_encode_rgb(rgb, width, height, size_t{width} * 3, &options, out, outSize);
  std::free(rgb);
  return status;
}

}  // extern "C"
