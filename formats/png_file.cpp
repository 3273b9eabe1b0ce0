// libpng reports errors by calling an error callback that must not return. We
// do not throw from it: libpng is C, and an exception would have to unwind its
// frames, which it is not built for and which would leave its state half
// updated. Nor do we use the simplified API: it applies gamma conversion when
// the file's gamma is not sRGB, so the pixels would not be the stored samples,
// and it hides the user limits. Instead the callback records the message and
// longjmps to the one setjmp in RunGuarded. Everything between that setjmp and
// the callback is libpng's C frames, our I/O callbacks (which call png_error
// only after their try blocks have ended) and the step functions, which hold
// only trivially destructible locals; so the jump skips no destructor, the
// condition under which C++ allows longjmp. The libpng structures are owned
// by guards in the calling C++ frames, which the jump never leaves, and C++
// exceptions are thrown there, after RunGuarded has returned.
#include "formats/png_file.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "formats/messages.h"
#include "image/stream_bytes.h"
#include "image/checked_size.h"

namespace rvk {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// No deflate stream expands more than 1032 times (a 258-byte match in two
// bits), so compressed data shorter than this fraction of the filtered rows
// cannot be a whole image.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Largest chunk libpng may buffer. Only PLTE and tRNS (at most 768 and 256
// bytes) are kept; every other ancillary chunk is skipped unread.
constexpr png_alloc_size_t kChunkMallocMax = 1 << 16;

enum class Failure { kNone, kLibpng, kTruncated, kStreamFailed };

// Shared by the callbacks and the calling frame; the calling frame owns it.
struct PngIo {
  std::istream* input = nullptr;
  std::ostream* output = nullptr;
  Failure failure = Failure::kNone;
  char message[160] = {};
  // libpng raises some errors after warnings that say what was wrong ("Invalid
  // IHDR data" after "Image width exceeds user limit"), so the last one is kept.
  char warning[160] = {};
};

PngIo& IoOf(png_structp png) { return *static_cast<PngIo*>(png_get_error_ptr(png)); }

void CopyText(char (&dst)[160], png_const_charp text) {
  std::snprintf(dst, sizeof dst, "%s", text != nullptr ? text : "unknown error");
}

[[noreturn]] void OnError(png_structp png, png_const_charp text) {
  PngIo& io = IoOf(png);
  if (io.failure == Failure::kNone) io.failure = Failure::kLibpng;
  if (io.message[0] == '\0') CopyText(io.message, text);
  png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp text) { CopyText(IoOf(png).warning, text); }

void ReadFromStream(png_structp png, png_bytep data, size_t n) {
  PngIo& io = *static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io.input->read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(io.input->gcount()) != n)
      io.failure = io.input->bad() ? Failure::kStreamFailed : Failure::kTruncated;
  } catch (...) {
    io.failure = Failure::kStreamFailed;
  }
  if (io.failure != Failure::kNone) png_error(png, "input failed");
}

void WriteToStream(png_structp png, png_bytep data, size_t n) {
  PngIo& io = *static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io.output->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!*io.output) io.failure = Failure::kStreamFailed;
  } catch (...) {
    io.failure = Failure::kStreamFailed;
  }
  if (io.failure != Failure::kNone) png_error(png, "the output stream failed");
}

void FlushStream(png_structp png) {
  PngIo& io = *static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io.output->flush();
    if (!*io.output) io.failure = Failure::kStreamFailed;
  } catch (...) {
    io.failure = Failure::kStreamFailed;
  }
  if (io.failure != Failure::kNone) png_error(png, "the output stream failed");
}

using Step = void (*)(png_structp png, png_infop info, void* arg);

// The one setjmp (see the top of the file). False when libpng reported an
// error; the reason is then in the PngIo.
bool RunGuarded(png_structp png, png_infop info, Step step, void* arg) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  step(png, info, arg);
  return true;
}

// Throws what a failed step recorded.
[[noreturn]] void ThrowReadFailure(const PngIo& io) {
  switch (io.failure) {
    case Failure::kTruncated: throw EImageFileCorrupt(msg::kPngTruncated);
    case Failure::kStreamFailed: throw EImageFileCorrupt(msg::kPngInputFailed);
    default: break;
  }
  std::string text = std::string(msg::kPngReadError) + io.message;
  if (io.warning[0] != '\0') text += std::string(" (") + io.warning + ")";
  throw EImageFileCorrupt(text);
}

// ---- reading ----

void ReadHeaderStep(png_structp png, png_infop info, void*) {
  png_set_sig_bytes(png, sizeof kPngSignature);
  // Nothing but the pixels matters, so every ancillary chunk except tRNS is
  // skipped unparsed: less to go wrong, nothing buffered, no colour handling.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
}

void TransformStep(png_structp png, png_infop info, void*) {
  const int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  // Transparency becomes an alpha channel that ReadPixelsStep checks.
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  png_set_bgr(png);
  // Interlacing is undone by ReadPixelsStep, one pass row at a time, so no
  // whole-image buffer of the expanded (possibly four-channel) rows is needed.
  png_read_update_info(png, info);
}

struct PixelJob {
  BitmapImage* image = nullptr;
  uint8_t* buffer = nullptr;  // one expanded row, where rows cannot go straight into the image
  uint32_t channels = 0;      // 3 or 4 (blue, green, red, alpha)
  bool interlaced = false;
  bool translucent = false;   // set when an alpha sample below 255 stopped the reading
};

void ReadPixelsStep(png_structp png, png_infop, void* arg) {
  PixelJob& job = *static_cast<PixelJob*>(arg);
  BitmapImage& image = *job.image;
  const uint32_t width = image.Width();
  const uint32_t height = image.Height();
  const int passes = job.interlaced ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t columns = job.interlaced ? PNG_PASS_COLS(width, pass) : width;
    const uint32_t rows = job.interlaced ? PNG_PASS_ROWS(height, pass) : height;
    // libpng skips empty passes too.
    if (columns == 0 || rows == 0) continue;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t y = job.interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
      uint8_t* dst = image.Row(y);
      if (job.buffer == nullptr) {
        png_read_row(png, dst, nullptr);
        continue;
      }
      png_read_row(png, job.buffer, nullptr);
      for (uint32_t i = 0; i < columns; ++i) {
        const uint8_t* src = job.buffer + size_t{i} * job.channels;
        if (job.channels == 4 && src[3] != 255) {
          job.translucent = true;
          return;
        }
        const uint32_t x = job.interlaced ? PNG_COL_FROM_PASS_COL(i, pass) : i;
        dst[3 * size_t{x}] = src[0];
        dst[3 * size_t{x} + 1] = src[1];
        dst[3 * size_t{x} + 2] = src[2];
      }
    }
  }
  // Checks the rest of the image data and the chunks up to IEND.
  png_read_end(png, nullptr);
}

struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// ---- writing ----

struct WriteJob {
  const BitmapImage* image = nullptr;
};

void WriteStep(png_structp png, png_infop info, void* arg) {
  const BitmapImage& image = *static_cast<WriteJob*>(arg)->image;
  png_set_IHDR(png, info, image.Width(), image.Height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (uint32_t y = 0; y < image.Height(); ++y) png_write_row(png, image.Row(y));
  png_write_end(png, nullptr);
}

struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

}  // namespace

void ReadPngFile(std::istream& input, BitmapImage& image) {
  uint8_t signature[sizeof kPngSignature] = {};
  // A stream that throws is treated as one that fails, as it must be inside libpng's callbacks.
  try {
    input.read(reinterpret_cast<char*>(signature), sizeof signature);
  } catch (...) {
    throw EImageFileCorrupt(msg::kPngInputFailed);
  }
  if (input.bad()) throw EImageFileCorrupt(msg::kPngInputFailed);
  const size_t got = static_cast<size_t>(input.gcount());
  if (std::memcmp(signature, kPngSignature, got) != 0 || got == 0) throw EImageFileCorrupt(msg::kPngNotAPngFile);
  if (got < sizeof signature) throw EImageFileCorrupt(msg::kPngTruncated);

  PngIo io;
  io.input = &input;
  ReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, OnError, OnWarning);
  if (guard.png == nullptr) throw std::bad_alloc();
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) throw std::bad_alloc();
  png_structp png = guard.png;
  png_infop info = guard.info;
  png_set_read_fn(png, &io, ReadFromStream);
  // Each dimension on its own; their product is checked below.
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxImagePixels), static_cast<png_uint_32>(kMaxImagePixels));
  png_set_chunk_malloc_max(png, kChunkMallocMax);

  if (!RunGuarded(png, info, ReadHeaderStep, nullptr)) ThrowReadFailure(io);
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const uint32_t fileChannels = png_get_channels(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;

  if (bitDepth == 16) throw EImageFileNotSupported(msg::kPngSixteenBit);
  if (!AllowedImageShape(width, height, 24)) throw EImageFileNotSupported(msg::kImageFileTooLarge);
  // The filtered rows of a non-interlaced image (interlaced ones are larger):
  // a seekable stream that cannot hold their deflated form is refused now.
  const uint64_t rowBytes = (uint64_t{width} * fileChannels * static_cast<uint64_t>(bitDepth) + 7) / 8;
  const uint64_t filtered = uint64_t{height} * (1 + rowBytes);
  const auto remaining = RemainingBytes(input);
  if (remaining && *remaining < (filtered + kMaxDeflateRatio - 1) / kMaxDeflateRatio)
    throw EImageFileCorrupt(msg::kPngTooShort);

  io.warning[0] = '\0';
  if (!RunGuarded(png, info, TransformStep, nullptr)) ThrowReadFailure(io);
  PixelJob job;
  job.channels = png_get_channels(png, info);
  job.interlaced = interlaced;
  if (png_get_bit_depth(png, info) != 8 || (job.channels != 3 && job.channels != 4) ||
      png_get_rowbytes(png, info) != size_t{width} * job.channels) {
    throw EImageFileError("INTERNAL ERROR - unexpected PNG row layout");
  }

  image.SetSize(0, 24, width, height);
  job.image = &image;
  // Uninitialised on purpose: libpng fills it before every use, and untouched
  // pages of a large buffer then cost nothing.
  std::unique_ptr<uint8_t[]> buffer;
  if (job.channels != 3 || interlaced) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size_t{width} * job.channels);
    job.buffer = buffer.get();
  }
  io.warning[0] = '\0';
  if (!RunGuarded(png, info, ReadPixelsStep, &job)) ThrowReadFailure(io);
  if (job.translucent) throw EImageFileNotSupported(msg::kPngTransparent);
}

void WritePngFile(std::ostream& output, const BitmapImage& image) {
  if (image.BitCount() != 24) throw EImageFileWriteError(msg::kPngWriteNot24Bit);
  if (image.Width() == 0 || image.Height() == 0) throw EImageFileWriteError(msg::kPngWriteEmpty);

  PngIo io;
  io.output = &output;
  WriteGuard guard;
  guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, OnError, OnWarning);
  if (guard.png == nullptr) throw std::bad_alloc();
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) throw std::bad_alloc();
  png_set_write_fn(guard.png, &io, WriteToStream, FlushStream);
  // libpng's default limits (a million per dimension) apply to writing too;
  // any image we hold is within what PNG can describe.
  png_set_user_limits(guard.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);

  WriteJob job{&image};
  if (!RunGuarded(guard.png, guard.info, WriteStep, &job)) {
    throw EImageFileWriteError(std::string(msg::kPngWriteError) + io.message);
  }
}

}  // namespace rvk
