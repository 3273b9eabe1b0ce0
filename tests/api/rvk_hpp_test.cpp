// The C++ layer, built as C++17 against nothing but the public headers: the
// same bytes as the C interface, errors as rvk::error, buffers that free themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rvk/rvk.hpp"

namespace {

// Rows of `stride` bytes; the padding is filled with a marker.
std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, size_t stride) {
  // Every byte starts as the marker 0xEE, so the padding past width * 3 in each row keeps it;
  // readers of these rows must compare only the first width * 3 bytes of each row.
  std::vector<uint8_t> rgb(stride * height, 0xEE);
  // A fixed seed and a linear congruential step give the same pixels on every run; state >> 28
  // adds a value from 0 to 15 to a gradient, so the data is neither flat nor random.
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width * 3; ++x) {
      state = state * 1103515245u + 12345u;
      rgb[y * stride + x] = static_cast<uint8_t>((x + 2 * y) * 7 + (state >> 28));
    }
  return rgb;
}

// Encodes through the C interface and copies the result into a vector, releasing the library's
// allocation with rvk_free, so C++ results can be compared with it byte for byte.
std::vector<uint8_t> CEncode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, size_t stride,
                             const rvk_encode_options* options) {
  uint8_t* out = nullptr;
  size_t size = 0;
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a value; if the
  // call fails and leaves out null and size zero, the result is an empty vector.
  EXPECT_EQ(rvk_encode_rgb(rgb.data(), w, h, stride, options, &out, &size), RVK_OK);
  std::vector<uint8_t> bytes(out, out + size);
  rvk_free(out);
  return bytes;
}

// Copies a buffer's bytes into a vector so that == can compare it with the result of CEncode.
std::vector<uint8_t> Bytes(const rvk::buffer& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Returns the status of the rvk::error that the call throws, or RVK_OK if nothing is thrown, and
// checks that what() equals the C status string; other exception types pass through. Only
// captureless lambdas convert to this function pointer, so callers build their inputs inside the
// lambda.
int StatusOf(void (*call)()) {
  try {
    call();
  } catch (const rvk::error& e) {
    EXPECT_STREQ(e.what(), rvk_status_string(e.status()));
    return e.status();
  }
  return RVK_OK;
}

TEST(RvkHpp, RoundTripWithPaddedRows) {
  const uint32_t w = 37, h = 23;
  // 37 * 3 + 5 = 116, so each input row carries 5 padding bytes that must not reach the decoded
  // image.
  const size_t stride = w * 3 + 5;
  const auto rgb = Pixels(w, h, stride);
  const rvk::buffer file = rvk::encode_rgb(rgb.data(), w, h, stride);
  ASSERT_FALSE(file.empty());

  const rvk::info info = rvk::read_info(file.data(), file.size());
  EXPECT_EQ(info.width, w);
  EXPECT_EQ(info.height, h);

  const rvk::image image = rvk::decode_rgb(file.data(), file.size());
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  // The decoded image is tightly packed: stride 111 for width 37, not the 116 of the input.
  EXPECT_EQ(image.stride(), size_t{w} * 3);
  ASSERT_EQ(image.rgb.size(), size_t{w} * 3 * h);
  // Compared row by row because the source and the decoded image have different strides.
  for (uint32_t y = 0; y < h; ++y)
    EXPECT_EQ(std::memcmp(image.rgb.data() + y * image.stride(), rgb.data() + y * stride, w * 3), 0) << y;
  EXPECT_STREQ(rvk::version(), rvk_version());
}

TEST(RvkHpp, EmptyImage) {
  // Width 0 with null pixels is accepted, and the height of 7 survives the round trip with no
  // pixel bytes.
  const rvk::buffer file = rvk::encode_rgb(nullptr, 0, 7, 0);
  const rvk::image image = rvk::decode_rgb(file.data(), file.size());
  EXPECT_EQ(image.width, 0u);
  EXPECT_EQ(image.height, 7u);
  EXPECT_TRUE(image.rgb.empty());
}

// Each case sets the same four fields through rvk::encode_settings and through rvk_encode_options;
// both C++ overloads must give exactly the bytes the C call gives.
TEST(RvkHpp, SettingsGiveTheSameBytesAsTheCOptions) {
  struct Case {
    int level;
    bool noReplacement, statistics, noColorModel;
  };
  const uint32_t w = 64, h = 48;
  const auto rgb = Pixels(w, h, w * 3);
  for (const Case& c : {Case{2, false, false, false}, Case{0, false, true, false}, Case{1, true, false, true},
                        Case{3, true, true, false}}) {
    rvk_encode_options options;
    // Initialised first so that every field not set below has the same default as in
    // encode_settings.
    rvk_encode_options_init(&options);
    options.level = c.level;
    options.no_replacement_analysis = c.noReplacement;
    options.statistical_split = c.statistics;
    options.no_color_model = c.noColorModel;
    rvk::encode_settings settings;
    settings.level = c.level;
    settings.no_replacement_analysis = c.noReplacement;
    settings.statistical_split = c.statistics;
    settings.no_color_model = c.noColorModel;
    const auto expected = CEncode(rgb, w, h, w * 3, &options);
    EXPECT_EQ(Bytes(rvk::encode_rgb(rgb.data(), w, h, w * 3, settings)), expected) << c.level;
    EXPECT_EQ(Bytes(rvk::encode_rgb(rgb.data(), w, h, w * 3, &options)), expected) << c.level;
  }
}

TEST(RvkHpp, ProgressAndCancel) {
  const uint32_t w = 200, h = 150;
  const auto rgb = Pixels(w, h, w * 3);
  rvk::encode_settings settings;
  std::vector<unsigned> seen;
  // Returning false lets encoding go on; the reports are kept to check that the last one is 100.
  settings.progress = [&](unsigned percent) {
    seen.push_back(percent);
    return false;
  };
  rvk::encode_rgb(rgb.data(), w, h, w * 3, settings);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);

  // Returning true cancels; encode_rgb then throws rvk::error with RVK_ERROR_ABORT and the message
  // "Abort".
  settings.progress = [](unsigned) { return true; };
  try {
    rvk::encode_rgb(rgb.data(), w, h, w * 3, settings);
    FAIL() << "no exception";
  } catch (const rvk::error& e) {
    EXPECT_EQ(e.status(), RVK_ERROR_ABORT);
    EXPECT_STREQ(e.what(), "Abort");
  }
}

// An exception from the callback must not unwind through the C library: it
// cancels the encoding and reaches the caller unchanged.
TEST(RvkHpp, ExceptionFromTheCallbackReachesTheCaller) {
  const auto rgb = Pixels(50, 50, 150);
  rvk::encode_settings settings;
  int calls = 0;
  settings.progress = [&](unsigned) -> bool {
    // Throws on the second progress report; the final check on calls shows that no report follows
    // the throw.
    if (++calls == 2) throw std::out_of_range("from the callback");
    return false;
  };
  EXPECT_THROW(
      {
        try {
          rvk::encode_rgb(rgb.data(), 50, 50, 150, settings);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "from the callback");
          throw;
        }
      },
      std::out_of_range);
  EXPECT_EQ(calls, 2);
}

TEST(RvkHpp, FailuresThrowTheirStatus) {
  EXPECT_EQ(StatusOf([] {
              // Twenty bytes, 1, 2, 3 and then zeros, are not an rvk file.
              const uint8_t junk[20] = {1, 2, 3};
              rvk::decode_rgb(junk, sizeof junk);
            }),
            RVK_ERROR_NOT_RVK_LS_FILE);
  EXPECT_EQ(StatusOf([] { rvk::read_info(nullptr, 0); }), RVK_ERROR_NOT_RVK_LS_FILE);
  EXPECT_EQ(StatusOf([] {
              const uint8_t rgb[12] = {};
              // A stride of 11 is below the 4 * 3 = 12 bytes that one row of width 4 needs.
              rvk::encode_rgb(rgb, 4, 1, 11);
            }),
            RVK_ERROR_STRIDE_TOO_SMALL);
  EXPECT_EQ(StatusOf([] {
              const uint8_t rgb[3] = {};
              rvk::encode_settings settings;
              settings.level = 9;
              rvk::encode_rgb(rgb, 1, 1, 3, settings);
            }),
            RVK_ERROR_INVALID_COMPRESSION_LEVEL);
  EXPECT_EQ(StatusOf([] {
              const auto rgb = Pixels(8, 8, 24);
              const rvk::buffer file = rvk::encode_rgb(rgb.data(), 8, 8, 24);
              // Half of a valid file makes decode_rgb fail its CRC check; decode_prefix below
              // accepts the same half file.
              rvk::decode_rgb(file.data(), file.size() / 2);
            }),
            RVK_ERROR_INVALID_CRC);
  // Compile-time check that callers can catch rvk::error as std::runtime_error.
  static_assert(std::is_base_of_v<std::runtime_error, rvk::error>);
}

TEST(RvkHpp, PrefixPreviewAndThumbnail) {
  const uint32_t w = 70, h = 64;  // two levels below the coarse grid
  const auto rgb = Pixels(w, h, size_t{w} * 3);
  const rvk::buffer file = rvk::encode_rgb(rgb.data(), w, h, size_t{w} * 3);

  const rvk::preview whole = rvk::decode_prefix(file.data(), file.size());
  ASSERT_EQ(whole.rgb.size(), size_t{w} * 3 * h);
  EXPECT_EQ(std::memcmp(whole.rgb.data(), rgb.data(), whole.rgb.size()), 0);
  EXPECT_EQ(whole.info.levels, 3u);
  EXPECT_TRUE(whole.info.complete && whole.info.verified);

  // Half the file still gives a full-size image; only verified is false.
  const rvk::preview part = rvk::decode_prefix(file.data(), file.size() / 2);
  EXPECT_EQ(part.width, w);
  EXPECT_EQ(part.height, h);
  EXPECT_EQ(part.rgb.size(), size_t{w} * 3 * h);
  EXPECT_FALSE(part.info.verified);
  EXPECT_EQ(std::memcmp(part.rgb.data(), rgb.data(), 3), 0);  // pixel (0, 0) is on every grid

  // Thumbnail at level 2: 70 and 64 divided by 4 and rounded up give the 18 by 16 asserted below,
  // while info keeps the full size.
  const rvk::preview quarter = rvk::decode_thumbnail(file.data(), file.size(), 2);
  ASSERT_EQ(quarter.width, 18u);
  ASSERT_EQ(quarter.height, 16u);
  EXPECT_EQ(quarter.info.width, w);
  // Thumbnail pixel (1, 1) equals source pixel (4, 4): row offset 4 * w * 3, column offset 4 * 3.
  EXPECT_EQ(std::memcmp(quarter.rgb.data() + quarter.stride() + 3, rgb.data() + 4 * w * 3 + 4 * 3, 3), 0);

  // Empty input reports premature end here, where read_info reports that the input is not an rvk
  // file.
  EXPECT_EQ(StatusOf([] { rvk::decode_prefix(nullptr, 0); }), RVK_ERROR_PREMATURE_END_OF_FILE);
  EXPECT_EQ(StatusOf([] {
              const uint8_t start[5] = {0x89, 'R', 'V', 'K', '-'};
              rvk::decode_thumbnail(start, sizeof start, 1);
            }),
            RVK_ERROR_PREMATURE_END_OF_FILE);
}

TEST(RvkHpp, BufferOwnership) {
  const auto rgb = Pixels(9, 9, 27);
  rvk::buffer a = rvk::encode_rgb(rgb.data(), 9, 9, 27);
  const size_t size = a.size();
  const uint8_t* bytes = a.data();
  // Moving hands over the pointer: b has the same address and size, and a is left empty with null
  // data.
  rvk::buffer b = std::move(a);
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  a = std::move(b);
  EXPECT_EQ(a.data(), bytes);
  // release gives up ownership and leaves a empty; the caller must then free the bytes with
  // rvk_free.
  uint8_t* released = a.release();
  EXPECT_EQ(released, bytes);
  EXPECT_TRUE(a.empty());
  rvk_free(released);
}

}  // namespace
