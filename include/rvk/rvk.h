/* RVK-LS lossless image codec: the C interface of the rvk library.
 *
 * Pixels are 8-bit R,G,B triples, rows top to bottom. Every function returns
 * RVK_OK (0) or one of the rvk_status codes below; for a failure of the codec
 * rvk_status_string() gives the message the encoder and decoder programs print.
 * Buffers handed out by the library are released with rvk_free(). No function
 * prints anything, and all of them may run concurrently in several threads. */
#ifndef RVK_RVK_H
#define RVK_RVK_H

#include <stddef.h>
#include <stdint.h>

#ifndef RVK_API
#if defined(__GNUC__) || defined(__clang__)
/* The shared library exports these functions and nothing else. */
#define RVK_API __attribute__((visibility("default")))
#else
#define RVK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define RVK_VERSION_MAJOR 1
#define RVK_VERSION_MINOR 0
#define RVK_VERSION_PATCH 0

/* Status codes. Their values never change; new codes are only ever added. */
typedef enum rvk_status {
  RVK_OK = 0,

  /* Reported by the interface itself. */
  RVK_ERROR_INVALID_ARGUMENT = 1, /* a NULL pointer where one is required, a bad options struct_size */
  RVK_ERROR_OUT_OF_MEMORY = 2,
  RVK_ERROR_ABORT = 3,            /* the progress callback asked to cancel */
  RVK_ERROR_INTERNAL = 4,         /* a failure without a code of its own */
  RVK_ERROR_STRIDE_TOO_SMALL = 5, /* stride < 3 * width */

  /* Image model. */
  RVK_ERROR_INVALID_BIT_COUNT = 10,
  RVK_ERROR_SUBSCRIPT_OUT_OF_RANGE = 11,

  /* Encoder: image modelling and file writing. */
  RVK_ERROR_NO_FILTERS_SELECTED = 20,
  RVK_ERROR_INVALID_COLOR_MODEL = 21,
  RVK_ERROR_ENCODER_NEEDS_24_BIT = 22,
  RVK_ERROR_OUTPUT_BUFFER_OVERRUN = 23,

  /* Entropy coding (both directions). */
  RVK_ERROR_COUNT_INDEX_OUT_OF_RANGE = 30,
  RVK_ERROR_SYMBOL_INDEX_OUT_OF_RANGE = 31,
  RVK_ERROR_MISSING_ARITHMETIC_CODE = 32,
  RVK_ERROR_NO_CORRECT_FREQUENCIES_AC = 33,
  RVK_ERROR_NO_CORRECT_SIZE_BUFFER_AC = 34,
  RVK_ERROR_MISSING_HUFFMAN_CODE = 35,
  RVK_ERROR_TOO_MANY_CODES_DEFINED = 36,
  RVK_ERROR_INVALID_HUFFMAN_CODE_GENERATED = 37,
  RVK_ERROR_MISSING_HUFFMAN_CODE_SIZE = 38,
  RVK_ERROR_DUPLICATE_HUFFMAN_VALUE = 39,
  RVK_ERROR_MISSING_HUFFMAN_VALUE = 40,
  RVK_ERROR_INVALID_HUFFMAN_RANGE = 41,
  RVK_ERROR_DUPLICATE_HUFFMAN_CODE = 42,
  RVK_ERROR_BAD_HUFFMAN_CODE_LENGTH = 43,
  RVK_ERROR_PREMATURE_END_OF_FILE = 44,
  RVK_ERROR_AC_NO_MODEL = 45,
  RVK_ERROR_AC_VALUE_OUT_OF_RANGE = 46,
  RVK_ERROR_AC_READ_PAST_END = 47,
  RVK_ERROR_AC_RANGE_COLLAPSED = 48,
  RVK_ERROR_AC_TOO_MANY_SYMBOLS = 49,
  RVK_ERROR_HUFFMAN_TOO_MANY_SYMBOLS = 50,
  RVK_ERROR_INVALID_HUFFMAN_MAX_LENGTH = 51,
  RVK_ERROR_DISTANCE_OUT_OF_RANGE = 52,
  RVK_ERROR_ANALYSIS_INCONSISTENT_BLOCK = 53,
  RVK_ERROR_INVALID_COMPRESSION_LEVEL = 54, /* options level outside 0..3 */
  RVK_ERROR_INVALID_SEGMENT_TABLE = 55,
  RVK_ERROR_CODED_STREAM_TOO_LARGE = 56,
  RVK_ERROR_INVALID_LITERAL_COUNT = 57,
  RVK_ERROR_INVALID_COMPRESSION_TYPE = 58,
  RVK_ERROR_INVALID_HUFFMAN_CODE_LENGTH = 59,
  RVK_ERROR_LENGTH_COMMAND_OUT_OF_RANGE = 60,
  RVK_ERROR_BAD_CODE = 61,
  RVK_ERROR_INVALID_HUFFMAN_DISTANCE_VALUE = 62,
  RVK_ERROR_INVALID_HUFFMAN_LITERAL_VALUE = 63,
  RVK_ERROR_MISSING_END_MARKER = 64,
  RVK_ERROR_EXTRA_DATA = 65,
  RVK_ERROR_STREAM_CHECKSUM_ERROR = 66,
  RVK_ERROR_REPEAT_WITHOUT_PREVIOUS_LENGTH = 67,
  RVK_ERROR_OVERSUBSCRIBED_CODE_LENGTHS = 68,
  RVK_ERROR_LENGTH_WITHOUT_DISTANCE_CODES = 69,
  RVK_ERROR_DISTANCE_TOO_FAR_BACK = 70,

  /* Container: signature, chunk framing, header and image-data chunks. */
  RVK_ERROR_NOT_RVK_LS_FILE = 100,
  RVK_ERROR_MISSING_IHDR_BLOCK = 101,
  RVK_ERROR_BLOCK_LENGTH_TOO_LARGE = 102,
  RVK_ERROR_INVALID_CRC = 103,
  RVK_ERROR_IDAT_BLOCK_EXPECTED = 104,
  RVK_ERROR_UNKNOWN_CRITICAL_CHUNK = 105,
  RVK_ERROR_NO_PIXEL_DATA = 106,
  RVK_ERROR_COLOR_MODEL_CHUNK_EMPTY = 107,
  RVK_ERROR_INVALID_COLOR_MODEL_PARAMETER = 108,
  RVK_ERROR_COLOR_MODEL_NEEDS_24_BITS = 109,
  RVK_ERROR_DUPLICATE_IHDR_BLOCK = 110,
  RVK_ERROR_INVALID_HEADER_LENGTH = 111,
  RVK_ERROR_INVALID_COMPRESSION_METHOD = 112,
  RVK_ERROR_INVALID_FILTER_METHOD = 113,
  RVK_ERROR_INVALID_INTERLACE_METHOD = 114,
  RVK_ERROR_INVALID_BIT_DEPTH = 115,
  RVK_ERROR_INVALID_BIT_DEPTH_FOR_COLOR_TYPE = 116,
  RVK_ERROR_INVALID_COLOR_TYPE = 117,
  RVK_ERROR_IMAGE_TOO_LARGE = 118, /* also: encoding more than 2^28 pixels */
  RVK_ERROR_PIXEL_LIMIT_EXCEEDED = 119,
  RVK_ERROR_UNSUPPORTED_IMAGE_TYPE = 120,
  RVK_ERROR_DUPLICATE_PLTE_BLOCK = 121,
  RVK_ERROR_GRAYSCALE_WITH_PLTE = 122,
  RVK_ERROR_PLTE_LENGTH_NOT_DIVISIBLE = 123,
  RVK_ERROR_PLTE_LENGTH_TOO_LARGE = 124,
  RVK_ERROR_MULTIPLE_DATA_SEGMENTS = 125,
  RVK_ERROR_PLTE_BEFORE_IDAT = 126,
  RVK_ERROR_NOT_DEFLATE_METHOD = 127,
  RVK_ERROR_INVALID_IDAT_FLAGS = 128,
  RVK_ERROR_INVALID_COMPRESSION_WINDOW = 129,
  RVK_ERROR_PRESET_DICTIONARY = 130,

  /* Container: ancillary chunks. */
  RVK_ERROR_BKGD_TOO_SMALL = 150,
  RVK_ERROR_BKGD_INDEX_TOO_LARGE = 151,
  RVK_ERROR_GAMA_AFTER_PLTE = 152,
  RVK_ERROR_GAMA_AFTER_IDAT = 153,
  RVK_ERROR_GAMA_TOO_SMALL = 154,
  RVK_ERROR_CHRM_AFTER_PLTE = 155,
  RVK_ERROR_CHRM_AFTER_IDAT = 156,
  RVK_ERROR_CHRM_LENGTH = 157,
  RVK_ERROR_HIST_BEFORE_PLTE = 158,
  RVK_ERROR_HIST_AFTER_IDAT = 159,
  RVK_ERROR_HIST_SIZE = 160,
  RVK_ERROR_SBIT_AFTER_IDAT = 161,
  RVK_ERROR_SBIT_AFTER_PLTE = 162,
  RVK_ERROR_SBIT_LENGTH = 163,
  RVK_ERROR_TRNS_AFTER_IDAT = 164,
  RVK_ERROR_TRNS_BEFORE_PLTE = 165,
  RVK_ERROR_TRNS_BLOCK_LENGTH = 166,
  RVK_ERROR_TRNS_CHUNK_LENGTH = 167,
  RVK_ERROR_TRNS_COLOR_TYPE = 168,
  RVK_ERROR_PHYS_AFTER_IDAT = 169,
  RVK_ERROR_PHYS_SIZE = 170,
  RVK_ERROR_PHYS_UNIT = 171,
  RVK_ERROR_TIME_SIZE = 172,
  RVK_ERROR_TEXT_KEYWORD = 173,
  RVK_ERROR_ZTXT_KEYWORD = 174
} rvk_status;

/* "MAJOR.MINOR.PATCH" of the library actually linked. */
RVK_API const char* rvk_version(void);

/* The message of a status code; for a failure of the codec exactly what the
 * programs print ("Abort", "Premature End-Of-File", "std::bad_alloc", ...).
 * "OK" for RVK_OK, "Unknown status" for a code not listed above; never NULL. */
RVK_API const char* rvk_status_string(int status);

/* Releases a buffer the library returned; NULL is allowed. */
RVK_API void rvk_free(void* p);

/* Encoder settings.
 *
 * struct_size makes the struct extensible: set it to sizeof(rvk_encode_options)
 * (rvk_encode_options_init and RVK_ENCODE_OPTIONS_INIT do). The library reads
 * only the fields that lie within struct_size, so a program built against an
 * older, shorter struct keeps working; fields a newer program adds beyond what
 * the library knows are ignored. A struct_size smaller than this first version
 * of the struct is RVK_ERROR_INVALID_ARGUMENT. */
typedef struct rvk_encode_options {
  size_t struct_size;
  /* 0 fastest (encoder -F), 1, 2 default, 3 maximal (-M). */
  int level;
  /* Non-zero: every match found is coded as a copy (-R). */
  int no_replacement_analysis;
  /* Non-zero: split blocks where their statistics change (-S). */
  int statistical_split;
  /* Non-zero: channels are coded as they are, no colour-model pass (-C). */
  int no_color_model;
  /* Called while the data stream is written, from 0 at its start (after the
   * image analysis, which reports nothing) to 100. A non-zero return cancels
   * the encoding, which then fails with RVK_ERROR_ABORT. May be NULL. */
  int (*progress)(void* user, unsigned percent);
  void* progress_user;
} rvk_encode_options;

#define RVK_ENCODE_OPTIONS_INIT {sizeof(rvk_encode_options), 2, 0, 0, 0, NULL, NULL}

/* Fills *options with the defaults (level 2, every switch off, no callback). */
RVK_API void rvk_encode_options_init(rvk_encode_options* options);

/* Encodes width x height pixels to a complete RVK-LS file.
 *
 * rgb: rows top to bottom, each starting `stride` bytes after the previous one
 * and holding width R,G,B triples; stride >= 3 * width (else
 * RVK_ERROR_STRIDE_TOO_SMALL). rgb may be NULL for an empty image. options may
 * be NULL for the defaults. An image with 0 width or height is valid; more than
 * 2^28 pixels is RVK_ERROR_IMAGE_TOO_LARGE. On success *out receives a buffer
 * of *out_size bytes (free it with rvk_free); on failure *out is NULL and
 * *out_size 0. The bytes are exactly those the encoder program writes for the
 * same pixels and options. */
RVK_API int rvk_encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride,
                           const rvk_encode_options* options, uint8_t** out, size_t* out_size);

/* Decodes a complete RVK-LS file of `size` bytes.
 *
 * On success *rgb receives 3 * width * height bytes, rows top to bottom with
 * no padding (stride 3 * width); it is never NULL on success, not even for an
 * empty image. Free it with rvk_free. On failure *rgb is NULL and the
 * dimensions 0. Images above 2^28 pixels are refused before any allocation;
 * to impose a lower limit on untrusted files, call rvk_read_info first. */
RVK_API int rvk_decode_rgb(const uint8_t* data, size_t size, uint8_t** rgb, uint32_t* width, uint32_t* height);

/* Reads the dimensions from the signature and the header chunk alone (its CRC
 * checked), without touching any pixel data: a file cut right after its header
 * is enough. The header is checked as rvk_decode_rgb checks it, with the same
 * status codes; a header of an image rvk_decode_rgb does not produce (anything
 * but 8-bit RGB without interlace) gives RVK_ERROR_UNSUPPORTED_IMAGE_TYPE.
 * On failure the dimensions are 0. */
RVK_API int rvk_read_info(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);

/* Progressive decoding: previews of a file that has not fully arrived, and
 * thumbnails that read only the start of a file.
 *
 * A file carries its pixels in levels. Level 1 is the coarse grid: every pixel
 * whose x and y are both multiples of the step 2^(levels - 1). Each further
 * level halves that spacing, and the last one, level `levels`, completes the
 * image. So once k levels are complete, every pixel whose x and y are
 * multiples of 2^(levels - k) is exact. Small images (shorter side up to 30
 * pixels) have a single level. */

/* How far a preview or thumbnail decode got.
 *
 * struct_size makes the struct extensible, as for rvk_encode_options: set it to
 * sizeof(rvk_preview_info) (RVK_PREVIEW_INFO_INIT does). The library writes
 * only the fields that lie within struct_size; a struct_size smaller than this
 * first version is RVK_ERROR_INVALID_ARGUMENT. */
typedef struct rvk_preview_info {
  size_t struct_size;
  uint32_t width;           /* of the full image */
  uint32_t height;
  uint32_t levels;          /* levels in the file, at least 1 */
  uint32_t levels_complete; /* 0 .. levels: levels decoded in full */
  /* 2^(levels - levels_complete): every pixel whose x and y are multiples of
   * it is exact. 0 while not even level 1 (the coarse grid) is complete. */
  uint32_t grid_step;
  /* Pixels decoded exactly: the complete levels and what arrived of the next
   * one, in the file's order. width * height when complete. */
  uint64_t pixels_decoded;
  int complete; /* non-zero: every pixel was decoded (levels_complete == levels) */
  /* Non-zero: complete, and the data stream's end and checksum were checked
   * too, so the pixels are exactly what rvk_decode_rgb returns. */
  int verified;
} rvk_preview_info;

#define RVK_PREVIEW_INFO_INIT {sizeof(rvk_preview_info), 0, 0, 0, 0, 0, 0, 0, 0}

/* Decodes whatever a file's first `size` bytes hold into a full-size image.
 *
 * data may be any prefix of an RVK-LS file that reaches past its header chunk,
 * as well as the whole file, which gives exactly rvk_decode_rgb's pixels (and
 * its failures: a complete file whose checksum is wrong still fails). Every
 * pixel decoded before the bytes ran out is exact; every other pixel is
 * interpolated in R,G,B from exact ones: a pixel of the level that arrived in
 * part takes the mean of its exact neighbours in that level's lattice (those
 * of the finest complete grid, and those of the level's first lattice that
 * arrived), and every finer pixel is bilinear between the four nearest pixels
 * of the grid this completes (beyond its last row and column, the nearest
 * one). Pixels of the coarse grid that did not arrive are black. The last
 * chunk may be cut anywhere: the part of it that arrived is used (its CRC
 * cannot be checked; those CRC bytes that did arrive are), and the data
 * stream is decoded up to the last of its blocks that arrived whole.
 *
 * Only running out of bytes is tolerated. Damage within the prefix still
 * fails with the status rvk_decode_rgb gives: a chunk that arrived whole with
 * a wrong CRC (RVK_ERROR_INVALID_CRC), corrupt data, a bad header. A prefix
 * that ends inside the signature or the header chunk fails with
 * RVK_ERROR_PREMATURE_END_OF_FILE (RVK_ERROR_NOT_RVK_LS_FILE when the bytes
 * it has are not the signature's). A prefix whose image data have not begun
 * succeeds with no level complete and a black image.
 *
 * On success *rgb, *width and *height are as for rvk_decode_rgb (the full
 * image's size), and *info, when info is not NULL, says how far the decoding
 * got. On failure *rgb is NULL, the dimensions 0 and *info left with zeros in
 * the fields after struct_size. */
RVK_API int rvk_decode_prefix(const uint8_t* data, size_t size, uint8_t** rgb, uint32_t* width, uint32_t* height,
                              rvk_preview_info* info);

/* Decodes a thumbnail at 1/2^scale_log2 of the size, reading only the levels
 * it needs and stopping the data stream where they end.
 *
 * The thumbnail has ceil(width / 2^scale_log2) x ceil(height / 2^scale_log2)
 * pixels; its pixel (i, j) is exactly the image's pixel (i * 2^scale_log2,
 * j * 2^scale_log2). No pixel is interpolated: scales finer than the coarse
 * grid need levels - scale_log2 levels, coarser ones the coarse grid alone,
 * whose pixels include every multiple of the larger step. scale_log2 0 is the
 * whole image, decoded and checked as rvk_decode_rgb does; values above 31
 * count as 31 (a 1 x 1 thumbnail of pixel (0, 0) for any image up to 2^31).
 *
 * data may be a prefix of the file as long as it holds the levels needed;
 * otherwise the call fails with RVK_ERROR_PREMATURE_END_OF_FILE (so does a
 * prefix cut inside the header). Damage before the point where decoding stops
 * fails as in rvk_decode_rgb; bytes after it are not looked at.
 *
 * On success *rgb receives the thumbnail (3 * *width bytes per row, rows top
 * to bottom, free it with rvk_free; never NULL), *width and *height its size,
 * and *info (may be NULL) the full image's size and the levels decoded. On
 * failure *rgb is NULL and the dimensions 0. */
RVK_API int rvk_decode_thumbnail(const uint8_t* data, size_t size, uint32_t scale_log2, uint8_t** rgb,
                                 uint32_t* width, uint32_t* height, rvk_preview_info* info);

#ifdef __cplusplus
}
#endif

#endif /* RVK_RVK_H */
