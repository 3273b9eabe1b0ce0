// Pins the encoder's exact output. Files must match an independent implementation
// byte for byte, so any change here (a speed-up, a clean-up) must leave these
// hashes as they are; a deliberate format change updates them with a note why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>

#include "codec/rvk_encoder.h"
#include "test_support.h"

namespace rvk {
namespace {

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct ImageCase {
  const char* pattern;
  uint32_t width, height;
};

// Small and large lattice counts, several blocks and chunks, grey (colour model), noise (raw lattices).
constexpr ImageCase kImages[] = {
    {"gradient", 97, 61}, {"grey", 64, 64}, {"noise", 50, 40}, {"stripes", 130, 90}, {"noise", 300, 300},
};

// level, replacement analysis, statistics split, colour model
struct OptionCase {
  int8_t level;
  bool replacement, statistics, colorModel;
};

constexpr OptionCase kOptions[] = {
    {2, true, false, true},  {0, true, false, true},  {1, true, false, true},   {3, true, false, true},
    {2, false, false, true}, {2, true, true, true},   {2, true, false, false},  {3, false, true, false},
    {0, false, true, true},  {3, true, true, true},
};

std::string Encode(const ImageCase& c, const OptionCase& o) {
  BitmapImage image;
  test::MakeImage24(image, c.width, c.height, c.pattern, 7);
  RvkEncoder encoder;
  std::ostringstream console;
  encoder.SetStatisticsStream(console);
  encoder.SetCompressionLevel(o.level);
  encoder.lzReplacementAnalysis = o.replacement;
  encoder.lzStatistics = o.statistics;
  encoder.colorModelPass = o.colorModel;
  std::ostringstream out;
  encoder.WriteImage(out, image);
  return out.str();
}

// Hashes in the order images x options; regenerate with RVK_PRINT_HASHES=1.
constexpr uint64_t kExpected[] = {
#include "output_hashes.inc"
};

TEST(OutputHashes, EncoderOutputIsUnchanged) {
  bool print = std::getenv("RVK_PRINT_HASHES") != nullptr;
  size_t i = 0;
  for (const ImageCase& c : kImages) {
    for (const OptionCase& o : kOptions) {
      uint64_t h = Fnv1a(Encode(c, o));
      if (print) {
        std::printf("0x%016llxull,\n", static_cast<unsigned long long>(h));
      } else if (i < std::size(kExpected)) {
        EXPECT_EQ(h, kExpected[i]) << c.pattern << " " << c.width << "x" << c.height << " level "
                                   << int{o.level} << " R" << o.replacement << " S" << o.statistics
                                   << " C" << o.colorModel;
      }
      ++i;
    }
  }
  if (!print) {
    EXPECT_EQ(i, std::size(kExpected));
  }
}

}  // namespace
}  // namespace rvk
