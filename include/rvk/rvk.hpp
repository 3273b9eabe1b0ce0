// RVK-LS lossless image codec: a header-only C++ (C++17 and later) layer over
// the C interface in rvk.h. Failures throw rvk::error, which carries the
// status code; buffers from the library free themselves.
#ifndef RVK_RVK_HPP
#define RVK_RVK_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "rvk.h"

namespace rvk {

// A failed call: what() is the message the programs print, status() the code.
class error : public std::runtime_error {
 public:
  explicit error(int status) : std::runtime_error(rvk_status_string(status)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

namespace detail {

struct free_deleter {
  void operator()(uint8_t* p) const noexcept { rvk_free(p); }
};

inline void check(int status) {
  if (status != RVK_OK) throw error(status);
}

struct progress_state {
  const std::function<bool(unsigned)>* callback;
  std::exception_ptr failure;
};

// Exceptions must not unwind through the library: one thrown by the callback
// cancels the encoding and is rethrown to the caller afterwards.
inline int forward_progress(void* user, unsigned percent) noexcept {
  progress_state* state = static_cast<progress_state*>(user);
  try {
    return (*state->callback)(percent) ? 1 : 0;
  } catch (...) {
    state->failure = std::current_exception();
    return 1;
  }
}

}  // namespace detail

// Bytes the library allocated, released with rvk_free.
class buffer {
 public:
  buffer() noexcept = default;
  // Takes ownership of `data`, which must come from the library.
  buffer(uint8_t* data, size_t size) noexcept : data_(data), size_(data != nullptr ? size : 0) {}
  buffer(buffer&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  buffer& operator=(buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  uint8_t* data() noexcept { return data_.get(); }
  const uint8_t* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t* begin() noexcept { return data(); }
  uint8_t* end() noexcept { return data() + size_; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size_; }
  uint8_t& operator[](size_t i) noexcept { return data_.get()[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return data_.get()[i]; }

  // Hands the bytes over; the caller frees them with rvk_free.
  uint8_t* release() noexcept {
    size_ = 0;
    return data_.release();
  }

 private:
  std::unique_ptr<uint8_t, detail::free_deleter> data_;
  size_t size_ = 0;
};

// A decoded image: rows top to bottom, 3 * width bytes each (R, G, B), no padding.
struct image {
  uint32_t width = 0;
  uint32_t height = 0;
  buffer rgb;
  size_t stride() const noexcept { return size_t{width} * 3; }
};

struct info {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The encoder's settings with C++ types; see rvk_encode_options.
struct encode_settings {
  int level = 2;
  bool no_replacement_analysis = false;
  bool statistical_split = false;
  bool no_color_model = false;
  // Called with 0..100; returning true cancels (rvk::error with RVK_ERROR_ABORT).
  std::function<bool(unsigned percent)> progress;
};

inline const char* version() noexcept { return rvk_version(); }

// options == nullptr: the defaults.
inline buffer encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride,
                         const rvk_encode_options* options = nullptr) {
  uint8_t* out = nullptr;
  size_t size = 0;
  detail::check(rvk_encode_rgb(rgb, width, height, stride, options, &out, &size));
  return buffer(out, size);
}

inline buffer encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride,
                         const encode_settings& settings) {
  rvk_encode_options options;
  rvk_encode_options_init(&options);
  options.level = settings.level;
  options.no_replacement_analysis = settings.no_replacement_analysis;
  options.statistical_split = settings.statistical_split;
  options.no_color_model = settings.no_color_model;
  detail::progress_state state{&settings.progress, nullptr};
  if (settings.progress) {
    options.progress = &detail::forward_progress;
    options.progress_user = &state;
  }
  uint8_t* out = nullptr;
  size_t size = 0;
  const int status = rvk_encode_rgb(rgb, width, height, stride, &options, &out, &size);
  buffer result(out, size);
  if (state.failure) std::rethrow_exception(state.failure);
  detail::check(status);
  return result;
}

inline image decode_rgb(const uint8_t* data, size_t size) {
  uint8_t* rgb = nullptr;
  image result;
  detail::check(rvk_decode_rgb(data, size, &rgb, &result.width, &result.height));
  result.rgb = buffer(rgb, result.stride() * result.height);
  return result;
}

inline info read_info(const uint8_t* data, size_t size) {
  info result;
  detail::check(rvk_read_info(data, size, &result.width, &result.height));
  return result;
}

// A preview or thumbnail (see rvk_decode_prefix, rvk_decode_thumbnail): the
// pixels, and how far the decoding got in the full image.
struct preview : image {
  rvk_preview_info info = RVK_PREVIEW_INFO_INIT;
};

// The full-size image that a prefix of a file (or the whole file) holds.
inline preview decode_prefix(const uint8_t* data, size_t size) {
  uint8_t* rgb = nullptr;
  preview result;
  detail::check(rvk_decode_prefix(data, size, &rgb, &result.width, &result.height, &result.info));
  result.rgb = buffer(rgb, result.stride() * result.height);
  return result;
}

// The image at 1/2^scale_log2 of its size, from the levels that this needs.
inline preview decode_thumbnail(const uint8_t* data, size_t size, uint32_t scale_log2) {
  uint8_t* rgb = nullptr;
  preview result;
  detail::check(rvk_decode_thumbnail(data, size, scale_log2, &rgb, &result.width, &result.height, &result.info));
  result.rgb = buffer(rgb, result.stride() * result.height);
  return result;
}

}  // namespace rvk

#endif  // RVK_RVK_HPP
