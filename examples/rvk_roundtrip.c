/* Reads a binary PPM (P6, maxval 255), encodes it to RVK-LS, decodes the file
 * again and checks that every pixel came back. Exit status 0 only then.
 *
 *   rvk_roundtrip image.ppm [output.rvk]
 */
#include <rvk/rvk.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Next header number, skipping white space and # comments. */
static int read_number(FILE* in, unsigned long* value) {
  /* Alternates between skipping white space and skipping a '#' comment up to its newline, so
     comments may sit between any two header numbers. */
  int c = fgetc(in);
  for (;;) {
    while (c != EOF && isspace(c)) c = fgetc(in);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = fgetc(in);
  }
  /* A sign, a letter or end of file here fails the header. */
  if (c == EOF || !isdigit(c)) return 0;
  *value = 0;
  while (c != EOF && isdigit(c)) {
    /* Bounds the value before multiplying so unsigned long cannot wrap: the largest accepted is
       100000000 * 10 + 9 = 1000000009. */
    if (*value > 100000000UL) return 0;
    *value = *value * 10 + (unsigned long)(c - '0');
    c = fgetc(in);
  }
  /* Exactly one white-space character separates the header from the pixels. */
  return c != EOF && isspace(c);
}

static uint8_t* read_ppm(const char* path, uint32_t* width, uint32_t* height) {
  FILE* in = fopen(path, "rb");
  unsigned long w = 0, h = 0, maxval = 0;
  uint8_t* rgb = NULL;
  size_t bytes;
  if (in == NULL) {
    perror(path);
    return NULL;
  }
  if (fgetc(in) != 'P' || fgetc(in) != '6' || !read_number(in, &w) || !read_number(in, &h) ||
      !read_number(in, &maxval) || maxval != 255) {
    fprintf(stderr, "%s: not a binary PPM with maxval 255\n", path);
    fclose(in);
    return NULL;
  }
  bytes = (size_t)w * h * 3;
  /* Asks for at least one byte, so a zero-pixel image still gets a non-NULL buffer and NULL means
     only out of memory. */
  rgb = malloc(bytes > 0 ? bytes : 1);
  if (rgb == NULL || fread(rgb, 1, bytes, in) != bytes) {
    fprintf(stderr, "%s: %s\n", path, rgb == NULL ? "out of memory" : "pixel data cut short");
    free(rgb);
    fclose(in);
    return NULL;
  }
  fclose(in);
  *width = (uint32_t)w;
  *height = (uint32_t)h;
  return rgb;
}

int main(int argc, char** argv) {
  uint32_t width = 0, height = 0, info_width = 0, info_height = 0, decoded_width = 0, decoded_height = 0;
  uint8_t* rgb;
  uint8_t* file = NULL;
  uint8_t* decoded = NULL;
  size_t file_size = 0;
  rvk_encode_options options;
  int status, ok;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s image.ppm [output.rvk]\n", argv[0]);
    return 2;
  }
  rgb = read_ppm(argv[1], &width, &height);
  if (rgb == NULL) return 1;

  rvk_encode_options_init(&options);
  options.level = 3;
  /* The row stride is width * 3 because read_ppm returns tightly packed rows. */
  status = rvk_encode_rgb(rgb, width, height, (size_t)width * 3, &options, &file, &file_size);
  if (status != RVK_OK) {
    fprintf(stderr, "encoding failed: %s\n", rvk_status_string(status));
    free(rgb);
    return 1;
  }
  /* The encoded file is written before decoding, so it is kept even when decoding then fails. */
  if (argc == 3) {
    FILE* out = fopen(argv[2], "wb");
    if (out == NULL || fwrite(file, 1, file_size, out) != file_size || fclose(out) != 0) {
      fprintf(stderr, "%s: cannot write\n", argv[2]);
      rvk_free(file);
      free(rgb);
      return 1;
    }
  }

  /* The header is read on its own first; rvk_decode_rgb runs only when that succeeds. */
  status = rvk_read_info(file, file_size, &info_width, &info_height);
  if (status == RVK_OK) status = rvk_decode_rgb(file, file_size, &decoded, &decoded_width, &decoded_height);
  if (status != RVK_OK) {
    fprintf(stderr, "decoding failed: %s\n", rvk_status_string(status));
    rvk_free(file);
    free(rgb);
    return 1;
  }
  /* Both the header's and the decoder's dimensions must match the PPM's; memcmp runs only after
     all four checks pass, through the && chain. */
  ok = info_width == width && info_height == height && decoded_width == width && decoded_height == height &&
       memcmp(decoded, rgb, (size_t)width * height * 3) == 0;
  printf("rvk %s: %lux%lu pixels, %lu bytes raw, %lu bytes encoded: %s\n", rvk_version(), (unsigned long)width,
         (unsigned long)height, (unsigned long)width * height * 3, (unsigned long)file_size,
         ok ? "identical after decoding" : "DIFFERENT after decoding");
  rvk_free(decoded);
  rvk_free(file);
  free(rgb);
  return ok ? 0 : 1;
}
