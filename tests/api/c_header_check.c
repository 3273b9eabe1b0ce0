/* Compiled as C99 with -pedantic-errors: the public header must stand on its
 * own in C, and the interface must be usable without any C++ around it. */
#include "rvk/rvk.h"

#include <string.h>

static int count_calls(void* user, unsigned percent) {
  (void)percent;
  ++*(int*)user;
  return 0;
}

/* 0 when a 2x2 image with padded rows survives encode, info, decode, preview
 * and thumbnail. */
int rvk_c_roundtrip_check(void) {
  const uint8_t rgb[2 * 8] = {255, 0, 0, 0, 255, 0, 99, 99, 0, 0, 255, 1, 2, 3, 99, 99};
  rvk_encode_options options = RVK_ENCODE_OPTIONS_INIT;
  uint8_t* file = NULL;
  uint8_t* pixels = NULL;
  size_t size = 0;
  uint32_t width = 0, height = 0;
  int calls = 0, result = 0, row;

  options.level = 3;
  options.progress = count_calls;
  options.progress_user = &calls;
  if (rvk_encode_rgb(rgb, 2, 2, 8, &options, &file, &size) != RVK_OK || calls == 0) return 1;
  if (rvk_read_info(file, size, &width, &height) != RVK_OK || width != 2 || height != 2) result = 2;
  if (result == 0 && rvk_decode_rgb(file, size, &pixels, &width, &height) != RVK_OK) result = 3;
  for (row = 0; result == 0 && row < 2; ++row)
    if (memcmp(pixels + row * 6, rgb + row * 8, 6) != 0) result = 4;
  if (strcmp(rvk_status_string(RVK_ERROR_ABORT), "Abort") != 0) result = 5;
  rvk_free(pixels);
  pixels = NULL;
  {
    rvk_preview_info info = RVK_PREVIEW_INFO_INIT;
    if (result == 0 && (rvk_decode_prefix(file, size, &pixels, &width, &height, &info) != RVK_OK || !info.verified))
      result = 6;
    rvk_free(pixels);
    pixels = NULL;
    if (result == 0 && (rvk_decode_thumbnail(file, size, 1, &pixels, &width, &height, &info) != RVK_OK ||
                        width != 1 || height != 1 || memcmp(pixels, rgb, 3) != 0))
      result = 7;
    rvk_free(pixels);
  }
  rvk_free(file);
  return result;
}
