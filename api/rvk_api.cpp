// The C interface over RvkEncoder and RvkDecoder. Every entry point catches
// everything: exceptions become status codes here and never reach C callers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <mutex>
#include <new>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "api/status_table.h"
#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "container/checksums.h"
#include "image/bitmap_image.h"
#include "image/checked_size.h"
#include "rvk/rvk.h"

#define RVK_STRINGIFY_(x) #x
#define RVK_STRINGIFY(x) RVK_STRINGIFY_(x)
#define RVK_HEADER_VERSION \
  RVK_STRINGIFY(RVK_VERSION_MAJOR) "." RVK_STRINGIFY(RVK_VERSION_MINOR) "." RVK_STRINGIFY(RVK_VERSION_PATCH)
#ifdef RVK_LIBRARY_VERSION
static_assert(std::string_view(RVK_LIBRARY_VERSION) == RVK_HEADER_VERSION,
              "include/rvk/rvk.h and project() disagree on the version");
#endif

namespace rvk::api {
namespace {

// The encoder's statistics and the decoder's timings are for the programs; a
// library prints nothing. A stream without a buffer drops every write.
class SilentStream : public std::ostream {
 public:
  SilentStream() : std::ostream(nullptr) {}
};

// The encoder's output, grown in place with realloc so that the finished file
// is handed over without a copy.
class MallocOutput : public std::streambuf {
 public:
  MallocOutput() = default;
  MallocOutput(const MallocOutput&) = delete;
  MallocOutput& operator=(const MallocOutput&) = delete;
  ~MallocOutput() override { std::free(data_); }

  bool Failed() const { return failed_; }
  size_t Size() const { return size_; }
  uint8_t* Release() {
    // Give back the doubling's slack; keeping the larger block is fine if that fails.
    if (size_ > 0 && size_ < capacity_) {
      if (void* smaller = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(smaller);
    }
    uint8_t* p = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return p;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!Reserve(1)) return traits_type::eof();
    data_[size_++] = static_cast<uint8_t>(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    if (!Reserve(static_cast<size_t>(n))) return 0;
    std::memcpy(data_ + size_, s, static_cast<size_t>(n));
    size_ += static_cast<size_t>(n);
    return n;
  }

 private:
  bool Reserve(size_t more) {
    if (capacity_ - size_ >= more) return true;
    // A short write would leave a truncated file that looks complete.
    if (failed_ || more > SIZE_MAX / 2 - size_) return Fail();
    const size_t wanted = std::max({capacity_ * 2, size_ + more, size_t{1} << 16});
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return Fail();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
    return true;
  }
  bool Fail() {
    failed_ = true;
    return false;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// Reads the caller's bytes in place.
class MemoryInput : public std::streambuf {
 public:
  MemoryInput(const uint8_t* data, size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

// Mirrors what the programs report: the message of the exception, or the
// allocation failure, as a code.
int StatusOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return RVK_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    return StatusOfMessage(e.what());
  } catch (...) {
    return RVK_ERROR_INTERNAL;
  }
}

// Size of the first version of rvk_encode_options; callers may pass more, never less.
constexpr size_t kFirstOptionsSize = offsetof(rvk_encode_options, progress_user) + sizeof(void*);

struct ProgressTarget {
  int (*function)(void* user, unsigned percent);
  void* user;
};

void ForwardProgress(BitmapImageCoder&, void* data, uint32_t, uint32_t, uint32_t percent, bool& cancel) {
  const ProgressTarget* target = static_cast<const ProgressTarget*>(data);
  if (target->function(target->user, percent) != 0) cancel = true;
}

// The CRC table is built on first use; building it once here, before any
// coder runs, keeps concurrent calls from racing on it.
void PrepareSharedTables() {
  static std::once_flag once;
  std::call_once(once, [] { CrcTable(); });
}

int Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, const rvk_encode_options* given,
           uint8_t** out, size_t* outSize) {
  rvk_encode_options options;
  rvk_encode_options_init(&options);
  if (given != nullptr) {
    if (given->struct_size < kFirstOptionsSize) return RVK_ERROR_INVALID_ARGUMENT;
    std::memcpy(&options, given, std::min(given->struct_size, sizeof options));
    options.struct_size = sizeof options;
  }
  if (uint64_t{stride} < uint64_t{width} * 3) return RVK_ERROR_STRIDE_TOO_SMALL;
  // The decoder's limits, so that whatever is encoded can be decoded.
  if (!AllowedImageShape(width, height, 24)) return RVK_ERROR_IMAGE_TOO_LARGE;
  const bool empty = width == 0 || height == 0;
  if (rgb == nullptr && !empty) return RVK_ERROR_INVALID_ARGUMENT;
  // Checked before narrowing: 256 would otherwise become level 0.
  if (options.level < 0 || options.level > 3) return RVK_ERROR_INVALID_COMPRESSION_LEVEL;

  PrepareSharedTables();
  // The encoder transforms the image's colours in place: it gets a private copy.
  BitmapImage image;
  image.SetSize(0, 24, width, height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* source = rgb + y * stride;
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = source[3 * x + 2];
      row[3 * x + 1] = source[3 * x + 1];
      row[3 * x + 2] = source[3 * x];
    }
  }

  SilentStream silent;
  RvkEncoder encoder;
  encoder.SetStatisticsStream(silent);
  encoder.SetCompressionLevel(static_cast<int8_t>(options.level));
  encoder.lzReplacementAnalysis = options.no_replacement_analysis == 0;
  encoder.lzStatistics = options.statistical_split != 0;
  encoder.colorModelPass = options.no_color_model == 0;
  ProgressTarget target{options.progress, options.progress_user};
  if (target.function != nullptr) encoder.SetProgressFunction(ForwardProgress, &target);

  MallocOutput buffer;
  std::ostream stream(&buffer);
  encoder.WriteImage(stream, image);
  if (!stream || buffer.Failed()) return RVK_ERROR_OUT_OF_MEMORY;
  *outSize = buffer.Size();
  *out = buffer.Release();
  return RVK_OK;
}

// Hands out `image` as top-to-bottom R,G,B rows without padding. At most
// 3 * 2^28 bytes (the decoder refused anything larger); one byte for an empty
// image, so that success always comes with a buffer.
int HandOut(const BitmapImage& image, uint8_t** rgb, uint32_t* width, uint32_t* height) {
  const uint32_t w = image.Width(), h = image.Height();
  const size_t rowBytes = size_t{w} * 3;
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(std::max<size_t>(rowBytes * h, 1)));
  if (pixels == nullptr) return RVK_ERROR_OUT_OF_MEMORY;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.Row(y);
    uint8_t* target = pixels + y * rowBytes;
    for (uint32_t x = 0; x < w; ++x) {
      target[3 * x] = row[3 * x + 2];
      target[3 * x + 1] = row[3 * x + 1];
      target[3 * x + 2] = row[3 * x];
    }
  }
  *rgb = pixels;
  *width = w;
  *height = h;
  return RVK_OK;
}

int Decode(const uint8_t* data, size_t size, uint8_t** rgb, uint32_t* width, uint32_t* height) {
  MemoryInput bytes(data, size);
  std::istream input(&bytes);
  BitmapImage image;
  {
    SilentStream silent;
    RvkDecoder decoder;
    decoder.SetConsoleStream(silent);
    decoder.ReadImage(input, image);
  }
  if (image.BitCount() != 24) return RVK_ERROR_UNSUPPORTED_IMAGE_TYPE;
  return HandOut(image, rgb, width, height);
}

int ReadHeader(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  MemoryInput bytes(data, size);
  std::istream input(&bytes);
  SilentStream silent;
  RvkDecoder decoder;
  decoder.SetConsoleStream(silent);
  decoder.ReadInfo(input, *width, *height);
  return RVK_OK;
}

// Size of the first version of rvk_preview_info.
constexpr size_t kFirstPreviewInfoSize = offsetof(rvk_preview_info, verified) + sizeof(int);

// Zeroes what the caller's struct holds after struct_size; false for a struct_size
// too small. A NULL info is allowed.
bool ClearPreviewInfo(rvk_preview_info* info) {
  if (info == nullptr) return true;
  if (info->struct_size < kFirstPreviewInfoSize) return false;
  const size_t known = std::min(info->struct_size, sizeof *info);
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->struct_size, 0, known - sizeof info->struct_size);
  return true;
}

// A preview (scaleLog2 null) or a thumbnail.
int DecodeProgressive(const uint8_t* data, size_t size, const uint32_t* scaleLog2, uint8_t** rgb, uint32_t* width,
                      uint32_t* height, rvk_preview_info* info) {
  PrepareSharedTables();
  BitmapImage image;
  RvkDecoder::PreviewInfo reached;
  {
    SilentStream silent;
    RvkDecoder decoder;
    decoder.SetConsoleStream(silent);
    // An empty prefix is a cut signature; the decoder is never handed NULL.
    static const uint8_t kNothing = 0;
    const uint8_t* bytes = data != nullptr ? data : &kNothing;
    reached = scaleLog2 != nullptr ? decoder.ReadThumbnail(bytes, size, *scaleLog2, image)
                                   : decoder.ReadPreview(bytes, size, image);
  }
  const int status = HandOut(image, rgb, width, height);
  if (status != RVK_OK || info == nullptr) return status;
  rvk_preview_info out{};
  out.width = reached.width;
  out.height = reached.height;
  out.levels = reached.progress.levels;
  out.levels_complete = reached.progress.levelsComplete;
  out.grid_step = reached.progress.gridStep;
  out.pixels_decoded = reached.progress.pixelsDecoded;
  out.complete = reached.progress.Complete() ? 1 : 0;
  out.verified = reached.verified ? 1 : 0;
  const size_t known = std::min(info->struct_size, sizeof out);
  std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeof out.struct_size,
              reinterpret_cast<const uint8_t*>(&out) + sizeof out.struct_size, known - sizeof out.struct_size);
  return RVK_OK;
}

}  // namespace
// The argument checks and exception boundary both entry points share.
int DecodeProgressiveChecked(const uint8_t* data, size_t size, const uint32_t* scaleLog2, uint8_t** rgb,
                             uint32_t* width, uint32_t* height, rvk_preview_info* info) {
  if (rgb != nullptr) *rgb = nullptr;
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  const bool infoUsable = ClearPreviewInfo(info);
  if (rgb == nullptr || width == nullptr || height == nullptr || (data == nullptr && size != 0) || !infoUsable)
    return RVK_ERROR_INVALID_ARGUMENT;
  try {
    return DecodeProgressive(data, size, scaleLog2, rgb, width, height, info);
  } catch (...) {
    return StatusOfCurrentException();
  }
}

}  // namespace rvk::api

extern "C" {

const char* rvk_version(void) { return RVK_HEADER_VERSION; }

const char* rvk_status_string(int status) { return rvk::api::MessageOfStatus(status); }

void rvk_free(void* p) { std::free(p); }

void rvk_encode_options_init(rvk_encode_options* options) {
  if (options == nullptr) return;
  *options = rvk_encode_options RVK_ENCODE_OPTIONS_INIT;
}

int rvk_encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride,
                   const rvk_encode_options* options, uint8_t** out, size_t* out_size) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (out == nullptr || out_size == nullptr) return RVK_ERROR_INVALID_ARGUMENT;
  try {
    return rvk::api::Encode(rgb, width, height, stride, options, out, out_size);
  } catch (...) {
    return rvk::api::StatusOfCurrentException();
  }
}

int rvk_decode_rgb(const uint8_t* data, size_t size, uint8_t** rgb, uint32_t* width, uint32_t* height) {
  if (rgb != nullptr) *rgb = nullptr;
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (rgb == nullptr || width == nullptr || height == nullptr || (data == nullptr && size != 0))
    return RVK_ERROR_INVALID_ARGUMENT;
  try {
    return rvk::api::Decode(data, size, rgb, width, height);
  } catch (...) {
    return rvk::api::StatusOfCurrentException();
  }
}

int rvk_read_info(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (width == nullptr || height == nullptr || (data == nullptr && size != 0)) return RVK_ERROR_INVALID_ARGUMENT;
  try {
    return rvk::api::ReadHeader(data, size, width, height);
  } catch (...) {
    return rvk::api::StatusOfCurrentException();
  }
}

int rvk_decode_prefix(const uint8_t* data, size_t size, uint8_t** rgb, uint32_t* width, uint32_t* height,
                      rvk_preview_info* info) {
  return rvk::api::DecodeProgressiveChecked(data, size, nullptr, rgb, width, height, info);
}

int rvk_decode_thumbnail(const uint8_t* data, size_t size, uint32_t scale_log2, uint8_t** rgb, uint32_t* width,
                         uint32_t* height, rvk_preview_info* info) {
  return rvk::api::DecodeProgressiveChecked(data, size, &scale_log2, rgb, width, height, info);
}

}  // extern "C"
