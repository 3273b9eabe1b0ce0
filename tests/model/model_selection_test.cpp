/*
 * Checks SelectModel and PlanModel against ReferenceModel, a direct per-sample reading of the same
 * choices. These functions turn a 24-bit image into a lattice-order sample stream, a residual
 * stream, an estimated coded size and statistics text. ReorderIntoLatticeOrder moves the
 * reference's row-order buffers into the encoder's layout. DecodeResiduals rebuilds samples from
 * residuals the way a reader does. The other tests cover thread-count independence, on-demand
 * stretches through ModelPlan::Fill, RefineRowModes, the segment table, the filter-byte marks and
 * the text format.
 */
#include "model/model_selection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image/exceptions.h"
#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/messages.h"
#include "model/predictors.h"
#include "test_support.h"

namespace rvk {
namespace {

// The lattice order stated plainly: a row-order buffer ((3W + 1) bytes per row,
// filter byte first) reordered into the filter bytes, the coarse grid, then per
// level the centre, column and row lattices.
void ReorderIntoLatticeOrder(const uint8_t* src, uint32_t width, uint32_t height, uint8_t* dst) {
  // Each row-order row is a filter byte followed by 3W sample bytes; the output has the same
  // length, H + 3WH, since every sample lands in exactly one lattice.
  const size_t stride = size_t{3} * width + 1;
  const uint32_t levels = LevelCount(width, height);
  const uint32_t coarse = 1u << levels;
  size_t pos = 0;
  // All H filter bytes come first in row order, so a reader has every mode mark before any
  // lattice.
  for (uint32_t y = 0; y < height; ++y) dst[pos++] = src[y * stride];
  auto copyLattice = [&](uint32_t firstRow, uint32_t firstColumn, uint32_t step) {
    for (uint32_t y = firstRow; y < height; y += step) {
      const uint8_t* row = src + y * stride + 1;
      for (uint32_t x = firstColumn; x < width; x += step) {
        std::memcpy(dst + pos, row + 3 * size_t{x}, 3);
        pos += 3;
      }
    }
  };
  // With L = 0 the grid is every pixel and the level loop below does nothing.
  copyLattice(0, 0, coarse);
  // Coarsest step first, centre then column then row: the decoding order CheckWalk verifies, so a
  // reader consumes this layout front to back.
  for (uint32_t step = coarse; step >= 2; step /= 2) {
    for (LatticeKind kind : {kCentreLattice, kColumnLattice, kRowLattice}) {
      const LatticeWalk walk = WalkOf(kind, step);
      copyLattice(walk.firstRow, walk.firstColumn, step);
    }
  }
}

using Hist = std::array<uint32_t, 256>;

// A plain, one-sample-at-a-time reading of the model selection, used to check the
// fast one byte for byte: the row-order buffers, the estimate D and the statistics text.
struct ReferenceModel {
  int64_t W, H;
  std::vector<uint8_t> s, z;  // row order, (3W + 1) bytes per row, filter byte first
  // Sum of coded bits over every lattice and the coarse grid, compared exactly with codedBits.
  double D = 0;
  std::ostringstream text;

  // Skips the row's filter byte, then 3 bytes per pixel.
  size_t At(int64_t x, int64_t y, int c) const { return size_t(y * (3 * W + 1) + 1 + 3 * x + c); }
  uint8_t Get(int64_t x, int64_t y, int c) const {
    // Neighbours outside the image read as 0.
    return (x < 0 || y < 0 || x >= W || y >= H) ? 0 : s[At(x, y, c)];
  }

  explicit ReferenceModel(const BitmapImage& image) : W(image.Width()), H(image.Height()) {
    s.assign(size_t(H * (3 * W + 1)), 0);
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) s[At(x, y, c)] = image.Row(uint32_t(y))[3 * x + 2 - c];
    // z starts as a copy, so raw lattices and filter bytes are already in place; only predicted
    // samples and the grid are overwritten later.
    z = s;
    Run();
  }

  // Prediction of one sample in mode m: kind 1 centre, 2 column, 3 row.
  uint8_t Pred(int kind, int m, int64_t x, int64_t y, int64_t B, int c) const {
    // Centre samples use the four diagonal neighbours at distance h plus the samples B left and B
    // above; column and row samples use the four axis neighbours at distance h and pass 0 for the
    // extra two.
    const int64_t h = B / 2;
    if (kind == 1)
      return Predict(m, Get(x - h, y - h, c), Get(x + h, y - h, c), Get(x + h, y + h, c), Get(x - h, y + h, c),
                     Get(x - B, y, c), Get(x, y - B, c));
    return Predict(m, Get(x - h, y, c), Get(x, y - h, c), Get(x + h, y, c), Get(x, y + h, c), 0, 0);
  }

  template <class F>
  void ForLatticeRow(int kind, int64_t B, F f) const {
    // Column lattices start at x = 0, centre and row lattices at x = h, as WalkOf's firstColumn.
    const int64_t x0 = kind == 2 ? 0 : B / 2;
    for (int64_t x = x0; x < W; x += B)
      for (int c = 0; c < 3; ++c) f(x, c);
  }

  void Run() {
    const uint32_t L = LevelCount(uint32_t(W), uint32_t(H));
    // Steps run finest first; predictions read only sample bytes of s, which never change, so the
    // order fixes only the statistics lines and the order of additions to D.
    for (uint32_t level = 1; level <= L; ++level) {
      const int64_t B = int64_t{1} << level, h = B / 2;
      const int kinds[3] = {3, 2, 1};  // row, column, centre
      bool predicted[3];
      // First pass: a lattice is predicted only if mode 1 or mode 2 over the whole lattice costs
      // fewer total bits than its raw bytes.
      for (int i = 0; i < 3; ++i) {
        Hist raw{}, m1{}, m2{};
        for (int64_t y = kinds[i] == 3 ? 0 : h; y < H; y += B)
          ForLatticeRow(kinds[i], B, [&](int64_t x, int c) {
            uint8_t v = s[At(x, y, c)];
            ++raw[v];
            // Residuals wrap modulo 256, e.g. value 3 with prediction 10 gives 249.
            ++m1[uint8_t(v - Pred(kinds[i], 1, x, y, B, c))];
            ++m2[uint8_t(v - Pred(kinds[i], 2, x, y, B, c))];
          });
        double r = EntropyBits(raw.data(), 256);
        predicted[i] = EntropyBits(m1.data(), 256) < r || EntropyBits(m2.data(), 256) < r;
      }
      for (int i = 0; i < 3; ++i) {
        const int kind = kinds[i];
        Hist lattice{};
        // No choice can equal 3, so each lattice's first predicted row writes its mode whenever
        // its carrier row exists.
        int current = 3;
        for (int64_t y = kind == 3 ? 0 : h; y < H; y += B) {
          if (!predicted[i]) {
            ForLatticeRow(kind, B, [&](int64_t x, int c) { ++lattice[s[At(x, y, c)]]; });
            continue;
          }
          // Each row tries its modes separately; the lowest per-symbol entropy wins, ties going to
          // the earlier mode, so mode 2 must be strictly cheaper than mode 1.
          const std::vector<int> modes = kind == 1 ? std::vector<int>{1, 2, 4, 5} : std::vector<int>{1, 2};
          std::vector<double> e;
          for (int m : modes) {
            Hist hm{};
            ForLatticeRow(kind, B, [&](int64_t x, int c) { ++hm[uint8_t(s[At(x, y, c)] - Pred(kind, m, x, y, B, c))]; });
            e.push_back(EntropyPerSymbol(hm.data(), 256));
          }
          int choice;
          if (kind == 1) {
            if (e[0] <= e[1] && e[0] <= e[2] && e[0] <= e[3]) choice = 1;
            else if (e[1] <= e[2] && e[1] <= e[3]) choice = 2;
            else if (e[2] <= e[3]) choice = 4;
            else choice = 5;
          } else {
            choice = e[1] < e[0] ? 2 : 1;
          }
          // Centre marks go in bits 0-2 and column marks in bits 4-5 of row y itself; row-lattice
          // marks go in bits 6-7 of row y + h, e.g. B = 4 puts the mark for row 0 on row 2.
          const int64_t carrier = kind == 3 ? y + h : y;
          const int shift = kind == 3 ? 6 : kind == 2 ? 4 : 0;
          // Marks are written only on a change, OR-ed into both streams. Past the last row nothing
          // is written and current stays, as a reader also keeps its mode, so the residuals still
          // match.
          if (carrier < H && choice != current) {
            s[size_t(carrier * (3 * W + 1))] |= uint8_t(choice << shift);
            z[size_t(carrier * (3 * W + 1))] |= uint8_t(choice << shift);
            current = choice;
          }
          ForLatticeRow(kind, B, [&](int64_t x, int c) {
            uint8_t r = uint8_t(s[At(x, y, c)] - Pred(kind, current, x, y, B, c));
            z[At(x, y, c)] = r;
            ++lattice[r];
          });
        }
        // One line per lattice: step first, then row, column, centre; D gets the lattice's total
        // bits, raw or residual.
        text << '\n' << B << " - entropi " << EntropyPerSymbol(lattice.data(), 256) << " bpb";
        D += EntropyBits(lattice.data(), 256);
      }
    }
    // The coarse grid is scored last, with Paeth over grid neighbours at distance S, taken as 0
    // when x < S or y < S.
    const int64_t S = int64_t{1} << L;
    Hist raw{}, paeth{};
    auto paethOf = [&](int64_t x, int64_t y, int c) {
      return uint8_t(s[At(x, y, c)] - PredictPaeth(x >= S ? Get(x - S, y, c) : 0, y >= S ? Get(x, y - S, c) : 0,
                                                    x >= S && y >= S ? Get(x - S, y - S, c) : 0));
    };
    for (int64_t y = 0; y < H; y += S)
      for (int64_t x = 0; x < W; x += S)
        for (int c = 0; c < 3; ++c) {
          ++raw[s[At(x, y, c)]];
          ++paeth[paethOf(x, y, c)];
        }
    // Paeth is used only if strictly cheaper than raw.
    if (EntropyBits(paeth.data(), 256) < EntropyBits(raw.data(), 256)) {
      D += EntropyBits(paeth.data(), 256);
      // Carrier rows are at least h >= 1, so row 0's filter byte holds no lattice mark and can be
      // assigned the grid's Paeth flag 4.
      s[0] = z[0] = 4;
      for (int64_t y = 0; y < H; y += S)
        for (int64_t x = 0; x < W; x += S)
          for (int c = 0; c < 3; ++c) z[At(x, y, c)] = paethOf(x, y, c);
    } else {
      D += EntropyBits(raw.data(), 256);
    }
    // Counts every residual byte but no filter byte; the progressive figure divides D by the 3WH
    // sample bytes.
    Hist all{};
    for (int64_t y = 0; y < H; ++y)
      for (int64_t i = 0; i < 3 * W; ++i) ++all[z[size_t(y * (3 * W + 1) + 1 + i)]];
    // The timing appears as MS because the fast code's output is masked the same way before
    // comparing.
    text << "\nvubir predict MS milliseconds \nentropi " << EntropyPerSymbol(all.data(), 256)
         << " bpb\nentropi progres " << D / double(H * 3 * W) << " bpb\n";
  }
};

// Replaces the elapsed-time number, possibly negative, so runs with different timings compare
// equal.
std::string MaskMilliseconds(const std::string& text) {
  return std::regex_replace(text, std::regex("vubir predict -?[0-9]+ milliseconds"), "vubir predict MS milliseconds");
}

struct ImageCase {
  uint32_t width, height;
  const char* pattern;
};

std::string Name(const ImageCase& c) {
  return std::string(c.pattern) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Smooth with texture: prediction pays, and the per-row choices vary.
void MakePhotoLike(BitmapImage& image, uint32_t w, uint32_t h) {
  image.SetSize(0, 24, w, h);
  uint32_t seed = 7;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // A linear congruential step from a fixed seed, so the image is identical on every run.
      seed = seed * 1103515245 + 12345;
      uint8_t* px = image.Row(y) + 3 * x;
      // base rises quadratically for smooth gradients; channel 0 adds 3 bits of noise, channel 1 a
      // block pattern stepping by 40 every 9 columns and 5 rows, and channel 2 mirrors base with 2
      // bits of noise.
      int base = int((x * x + 3 * y * y) / 50 + x / 3);
      px[0] = uint8_t(base + ((seed >> 16) & 7));
      px[1] = uint8_t(base / 2 + ((x / 9 + y / 5) & 1) * 40);
      px[2] = uint8_t(255 - base + ((seed >> 20) & 3));
    }
}

// photo is built here; every other pattern name goes to test::MakeImage24 with the extra argument
// 11.
void MakeCase(BitmapImage& image, const ImageCase& c) {
  if (std::string(c.pattern) == "photo") {
    MakePhotoLike(image, c.width, c.height);
  } else {
    test::MakeImage24(image, c.width, c.height, c.pattern, 11);
  }
}

class ModelSelectionCase : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ModelSelectionCase, MatchesPlainReadingByteForByte) {
  BitmapImage image;
  MakeCase(image, GetParam());
  ReferenceModel ref(image);
  const uint32_t W = image.Width(), H = image.Height();
  // One filter byte per row plus three per pixel, e.g. 31x31 gives 31 + 2883 = 2914.
  const uint32_t T = H + 3 * W * H;
  // The sample stream carries kSampleSlack bytes past T, which must stay zero.
  std::vector<uint8_t> wantS(T + kSampleSlack, 0), wantZ(T, 0);
  ReorderIntoLatticeOrder(ref.s.data(), W, H, wantS.data());
  ReorderIntoLatticeOrder(ref.z.data(), W, H, wantZ.data());
  // Lattice rows are shared out over the threads: the result may not depend on their count.
  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::ostringstream console;
    ModelStreams out;
    // 0xFFFFFFFF sets every predictor mask bit; the mask test below shows mask 1 gives the same
    // streams and mask 0 throws.
    SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, out, threads);
    ASSERT_EQ(out.length, T);
    ASSERT_GE(out.samples.size(), T + kSampleSlack);
    ASSERT_GE(out.residuals.size(), T);
    for (size_t i = T; i < T + kSampleSlack; ++i) ASSERT_EQ(out.samples[i], 0) << "slack byte " << i;
    EXPECT_TRUE(std::equal(wantS.begin(), wantS.begin() + T, out.samples.begin())) << "sample stream differs";
    EXPECT_TRUE(std::equal(wantZ.begin(), wantZ.end(), out.residuals.begin())) << "residual stream differs";
    // Exact double equality: the fast code must add the same per-lattice bit counts in the same
    // order as Run.
    EXPECT_EQ(out.codedBits, ref.D);
    EXPECT_EQ(MaskMilliseconds(console.str()), ref.text.str());
  }
}

// The encoder holds neither stream whole: the plan produces any stretch of both
// on demand, byte for byte the whole streams, with the same statistics lines.
// Stretches: every segment, every segment with its neighbours' edges, and
// random ones that start and end inside lattice rows. Each goes to a buffer of
// exactly its size, so that a write outside it shows under the sanitizer.
TEST_P(ModelSelectionCase, PlanProducesAnyStretchOfTheStreams) {
  BitmapImage image;
  MakeCase(image, GetParam());
  std::ostringstream wholeConsole;
  ModelStreams whole;
  SelectModel(image, 0xFFFFFFFFu, ClockNow(), wholeConsole, whole);
  const uint32_t T = whole.length;
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::ostringstream console;
    ModelPlan plan;
    PlanModel(image, 0xFFFFFFFFu, ClockNow(), console, plan, threads);
    ASSERT_EQ(plan.length, T);
    EXPECT_EQ(plan.codedBits, whole.codedBits);
    EXPECT_EQ(MaskMilliseconds(console.str()), MaskMilliseconds(wholeConsole.str()));
    EXPECT_EQ(plan.segments.segmentEnds, whole.segments.segmentEnds);
    EXPECT_EQ(plan.segments.segmentKinds, whole.segments.segmentKinds);
    std::vector<std::pair<uint32_t, uint32_t>> stretches;
    uint32_t begin = 0;
    for (uint32_t k = 0; k < plan.segments.segmentCount; ++k) {
      const uint32_t end = plan.segments.segmentEnds[k];
      stretches.push_back({begin, end});
      // Reaches 5 bytes back and 7 forward, clipped to [0, T], so the stretch crosses both segment
      // borders.
      stretches.push_back({begin > 5 ? begin - 5 : 0, std::min(T, end + 7)});
      begin = end;
    }
    std::mt19937 rng(17);
    for (int n = 0; n < 40 && T > 0; ++n) {
      // a is in [0, T) and b in [a + 1, T], so each stretch is non-empty and ends inside the
      // stream.
      const uint32_t a = rng() % T, b = a + 1 + rng() % (T - a);
      stretches.push_back({a, b});
    }
    for (const auto& [a, b] : stretches) {
      std::vector<uint8_t> samples(b - a), residuals(b - a);
      plan.Fill(a, b, samples.data(), residuals.data());
      ASSERT_TRUE(std::equal(samples.begin(), samples.end(), whole.samples.begin() + a)) << a << ".." << b;
      ASSERT_TRUE(std::equal(residuals.begin(), residuals.end(), whole.residuals.begin() + a)) << a << ".." << b;
    }
  }
}

// Sizes fall on both sides of the 30/31 level limit, run up to four levels, and include 1x1 and
// tall or wide shapes.
INSTANTIATE_TEST_SUITE_P(Images, ModelSelectionCase,
                         ::testing::Values(ImageCase{1, 1, "noise"}, ImageCase{10, 7, "gradient"},
                                           ImageCase{30, 200, "photo"}, ImageCase{31, 31, "grey"},
                                           ImageCase{31, 31, "noise"}, ImageCase{64, 64, "gradient"},
                                           ImageCase{121, 90, "stripes"}, ImageCase{125, 67, "photo"},
                                           ImageCase{200, 150, "photo"}, ImageCase{67, 300, "photo"},
                                           ImageCase{62, 61, "flat"}, ImageCase{640, 420, "photo"},
                                           ImageCase{520, 300, "noise"}),
                         [](const auto& info) { return Name(info.param); });

// Decodes lattice-order residuals the way a reader does (mode state from the filter
// bytes, decoding order) and returns the lattice-order samples it rebuilds.
std::vector<uint8_t> DecodeResiduals(const std::vector<uint8_t>& z, int64_t W, int64_t H) {
  // The rebuilt image, 3 bytes per pixel in row order; get reads 0 outside it, like the encoder's
  // Get.
  std::vector<uint8_t> plane(size_t(3 * W * H), 0);
  auto get = [&](int64_t x, int64_t y, int c) -> uint8_t {
    return (x < 0 || y < 0 || x >= W || y >= H) ? 0 : plane[size_t((y * W + x) * 3 + c)];
  };
  // Filter bytes are copied unchanged, since the residual stream holds the same filter bytes as
  // the sample stream.
  std::vector<uint8_t> out(z.begin(), z.begin() + H);
  size_t pos = size_t(H);
  const uint32_t L = LevelCount(uint32_t(W), uint32_t(H));
  const int64_t S = int64_t{1} << L;
  for (int64_t y = 0; y < H; y += S)
    for (int64_t x = 0; x < W; x += S)
      for (int c = 0; c < 3; ++c) {
        // Grid Paeth is on only when row 0's whole filter byte is 4; neighbours are earlier grid
        // samples at distance S.
        uint8_t p = z[0] == 4 ? PredictPaeth(x >= S ? get(x - S, y, c) : 0, y >= S ? get(x, y - S, c) : 0,
                                             x >= S && y >= S ? get(x - S, y - S, c) : 0)
                              : 0;
        plane[size_t((y * W + x) * 3 + c)] = uint8_t(z[pos++] + p);
        out.push_back(plane[size_t((y * W + x) * 3 + c)]);
      }
  for (int64_t B = S; B >= 2; B /= 2) {
    const int64_t h = B / 2;
    for (int kind : {1, 2, 3}) {
      // Resets to 3 for each lattice, mirroring current in ReferenceModel::Run.
      int mode = 3;
      for (int64_t y = kind == 3 ? 0 : h; y < H; y += B) {
        uint8_t field = 0;
        // The fields as Run writes them; the row-lattice field is absent when row y + h is past
        // the end.
        if (kind == 1) field = z[size_t(y)] & 7;
        if (kind == 2) field = (z[size_t(y)] >> 4) & 3;
        if (kind == 3 && y + h < H) field = z[size_t(y + h)] >> 6;
        // A zero field keeps the mode of the previous row.
        if (field != 0) mode = field;
        for (int64_t x = kind == 2 ? 0 : h; x < W; x += B)
          for (int c = 0; c < 3; ++c) {
            uint8_t p = kind == 1 ? Predict(mode, get(x - h, y - h, c), get(x + h, y - h, c), get(x + h, y + h, c),
                                            get(x - h, y + h, c), get(x - B, y, c), get(x, y - B, c))
                                  : Predict(mode, get(x - h, y, c), get(x, y - h, c), get(x + h, y, c),
                                            get(x, y + h, c), 0, 0);
            // Adds the prediction back modulo 256, using neighbours already rebuilt in this order.
            plane[size_t((y * W + x) * 3 + c)] = uint8_t(z[pos++] + p);
            out.push_back(plane[size_t((y * W + x) * 3 + c)]);
          }
      }
    }
  }
  return out;
}

TEST_P(ModelSelectionCase, ResidualsDecodeToTheSamples) {
  BitmapImage image;
  MakeCase(image, GetParam());
  std::ostringstream console;
  ModelStreams out;
  SelectModel(image, 1, ClockNow(), console, out);
  std::vector<uint8_t> decoded = DecodeResiduals(out.residuals, image.Width(), image.Height());
  ASSERT_EQ(decoded.size(), out.length);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), out.samples.begin()));
}

// Re-chosen row modes (raw rows among predicted ones included) still give
// residual streams that decode to the samples, the same for any thread count;
// only the filter bytes change among the samples.
TEST_P(ModelSelectionCase, RefinedRowModesDecodeToTheSamples) {
  BitmapImage image;
  MakeCase(image, GetParam());
  std::ostringstream console;
  ModelPlan original;
  PlanModel(image, 0xFFFFFFFFu, ClockNow(), console, original);
  const uint32_t T = original.length;
  std::vector<uint8_t> before(T + kSampleSlack, 0), unused(T);
  original.Fill(0, T, before.data(), unused.data());
  // Literals everywhere, and only in every other stretch of 100 bytes.
  std::vector<uint8_t> sparse(T);
  // Positions 100-199, 300-399, ... get 1 and the rest 0; the null mask stands for literals
  // everywhere.
  for (uint32_t p = 0; p < T; ++p) sparse[p] = (p / 100) % 2;
  for (const uint8_t* mask : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(sparse.data())}) {
    std::vector<uint8_t> firstFilter;
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(mask ? "sparse literals" : "all literals") + ", threads " + std::to_string(threads));
      ModelPlan plan;
      PlanModel(image, 0xFFFFFFFFu, ClockNow(), console, plan);
      RefineRowModes(plan, threads, mask);
      if (threads == 1) firstFilter = plan.filter;
      // The one-thread pass sets firstFilter, so the three-thread pass must reproduce its filter
      // bytes exactly.
      EXPECT_EQ(plan.filter, firstFilter);
      std::vector<uint8_t> samples(T + kSampleSlack, 0), residuals(T);
      plan.Fill(0, T, samples.data(), residuals.data());
      const std::vector<uint8_t> decoded = DecodeResiduals(residuals, image.Width(), image.Height());
      ASSERT_EQ(decoded.size(), T);
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), samples.begin()));
      // Past the first H bytes the samples must equal the unrefined ones: refinement changes only
      // filter bytes.
      EXPECT_TRUE(std::equal(samples.begin() + image.Height(), samples.end(), before.begin() + image.Height()));
    }
  }
}

// A byte that never stays a literal costs nothing in any mode: with no
// literals at all every lattice is left raw, without a single mark.
TEST(ModelSelection, RowModesWithoutLiteralsLeaveEveryLatticeRaw) {
  BitmapImage image;
  MakePhotoLike(image, 200, 150);
  std::ostringstream console;
  ModelPlan plan;
  PlanModel(image, 0xFFFFFFFFu, ClockNow(), console, plan);
  // Without a predicted lattice beyond index 0 before refinement, the checks below would show
  // nothing.
  ASSERT_TRUE(std::any_of(plan.lattices.begin() + 1, plan.lattices.end(), [](const auto& l) { return l.predicted; }));
  const std::vector<uint8_t> none(plan.length, 0);
  // A mask of zeros: no position is a literal.
  RefineRowModes(plan, 1, none.data());
  for (size_t k = 1; k < plan.lattices.size(); ++k) EXPECT_FALSE(plan.lattices[k].predicted) << k;
  EXPECT_EQ(plan.filter[0] & ~kPaethFilterByte, 0);  // the grid's Paeth flag alone stays
  for (size_t y = 1; y < plan.filter.size(); ++y) EXPECT_EQ(plan.filter[y], 0) << y;
}

TEST(ModelSelection, SegmentTableDescribesTheWalk) {
  struct Case {
    uint32_t w, h;
  };
  for (const Case c : {Case{10, 7}, Case{31, 31}, Case{121, 90}, Case{250, 123}}) {
    BitmapImage image;
    test::MakeImage24(image, c.w, c.h, "gradient");
    std::ostringstream console;
    ModelStreams out;
    SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, out);
    const SegmentTable& t = out.segments;
    const uint32_t L = LevelCount(c.w, c.h), S = 1u << L;
    // One segment for the grid plus three per level, e.g. 121x90 has L = 2 and 7 segments.
    ASSERT_EQ(t.segmentCount, 3 * L + 1);
    ASSERT_GE(t.segmentEnds.size(), size_t{3} * L + 2);
    EXPECT_EQ(t.segmentKinds[0], 1);
    EXPECT_EQ(t.segmentSteps[0], S);
    EXPECT_EQ(t.segmentWidths[0], (c.w - 1) / S + 1);
    // The first segment also holds the H filter bytes: for 31x31, S = 2 and a 16 by 16 grid give
    // 31 + 768 = 799.
    EXPECT_EQ(t.segmentEnds[0], c.h + 3 * ((c.w - 1) / S + 1) * ((c.h - 1) / S + 1));
    uint32_t s = 1;
    for (uint32_t B = S; B >= 2; B /= 2) {
      const uint32_t h = B / 2;
      struct Seg {
        uint8_t kind;
        uint32_t width, rows;
      };
      // Counts positions h, h + B, ... or 0, B, ... below each side, e.g. 31x31 at B = 2 has 15
      // centre columns and 15 rows, 675 bytes.
      const Seg segs[3] = {{1, (c.w - h - 1) / B + 1, (c.h - h - 1) / B + 1},
                           {2, (c.w - 1) / B + 1, (c.h - h - 1) / B + 1},
                           {3, (c.w - h - 1) / B + 1, (c.h - 1) / B + 1}};
      for (const Seg& g : segs) {
        EXPECT_EQ(t.segmentKinds[s], g.kind);
        EXPECT_EQ(t.segmentSteps[s], B);
        EXPECT_EQ(t.segmentWidths[s], g.width);
        EXPECT_EQ(t.segmentEnds[s] - t.segmentEnds[s - 1], 3 * g.width * g.rows) << "segment " << s;
        ++s;
      }
    }
    // The last segment ends at the stream length.
    EXPECT_EQ(t.segmentEnds[t.segmentCount - 1], out.length);
  }
}

TEST(ModelSelection, TwoLevelNoiseKeepsLatticesRaw) {
  // Every byte 0 or 255 at random: raw costs 1 bit, any prediction spreads the residuals.
  BitmapImage image;
  image.SetSize(0, 24, 64, 64);
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t i = 0; i < 3 * 64; ++i) image.Row(y)[i] = (rng() & 1) ? 255 : 0;
  std::ostringstream console;
  ModelStreams out;
  SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, out);
  // Rows 1 to 63 carry no mark; row 0 is excluded because it may hold the grid's Paeth flag.
  for (uint32_t y = 1; y < 64; ++y) EXPECT_EQ(out.samples[y], 0) << "row " << y;
  // Lattice samples are stored raw: both streams agree past the coarse grid.
  const uint32_t coarseEnd = out.segments.segmentEnds[0];
  EXPECT_TRUE(std::equal(out.samples.begin() + coarseEnd, out.samples.begin() + out.length,
                         out.residuals.begin() + coarseEnd));
}

TEST(ModelSelection, FirstRowOfEveryPredictedLatticeIsMarked) {
  BitmapImage image;
  // 130 lies in 121..240, so the steps are 2, 4 and 8.
  MakePhotoLike(image, 130, 130);  // L = 3
  std::ostringstream console;
  ModelStreams out;
  SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, out);
  const uint8_t* filter = out.samples.data();
  // Mode starts at 3, so each predicted lattice's first row is marked, and all three fields for
  // step B land on row h.
  for (uint32_t B = 2; B <= 8; B *= 2) {
    const uint32_t h = B / 2;
    EXPECT_NE(filter[h] & 0xC0, 0) << "row lattice, B " << B;     // row 0's mode, carried by row h
    EXPECT_NE(filter[h] & 0x30, 0) << "column lattice, B " << B;  // row h
    EXPECT_NE(filter[h] & 0x07, 0) << "centre lattice, B " << B;  // row h
  }
  // Every carrier row is an odd multiple of some h <= 4, so rows that are multiples of 8 stay 0.
  for (uint32_t y = 8; y < 130; y += 8) EXPECT_EQ(filter[y], 0) << "coarse row " << y;
  // Bit 3 lies between the centre and column fields and is never set.
  for (uint32_t y = 0; y < 130; ++y) EXPECT_EQ(filter[y] & 0x08, 0);
}

TEST(ModelSelection, StatisticsLinesPerLevel) {
  struct Case {
    uint32_t w, h;
    std::vector<uint32_t> steps;
  };
  // Empty images print numbers too (no 0/0 "nan").
  const Case cases[] = {{30, 30, {}}, {31, 31, {2, 2, 2}}, {121, 90, {2, 2, 2, 4, 4, 4}},
                        {0, 0, {}},   {0, 7, {}},         {7, 0, {}}};
  for (const Case& c : cases) {
    BitmapImage image;
    test::MakeImage24(image, c.w, c.h, "gradient");
    std::ostringstream console;
    ModelStreams out;
    SelectModel(image, 0xFFFFFFFFu, ClockNow(), console, out);
    std::string expr;
    // One line per lattice, steps rising from 2, then the timing, overall and progressive entropy
    // lines.
    for (uint32_t B : c.steps) expr += "\\n" + std::to_string(B) + " - entropi [0-9.e+-]+ bpb";
    expr += "\\nvubir predict [0-9]+ milliseconds \\nentropi [0-9.e+-]+ bpb\\nentropi progres [0-9.e+-]+ bpb\\n";
    EXPECT_TRUE(std::regex_match(console.str(), std::regex(expr))) << console.str();
  }
}

TEST(ModelSelection, PredictorMaskDoesNotChangeTheStreams) {
  BitmapImage image;
  MakePhotoLike(image, 90, 70);
  std::ostringstream c1, c2;
  ModelStreams all, one;
  SelectModel(image, 0xFFFFFFFFu, ClockNow(), c1, all);
  // Mask 1 against every bit must yield identical streams.
  SelectModel(image, 1, ClockNow(), c2, one);
  EXPECT_EQ(all.samples, one.samples);
  EXPECT_EQ(all.residuals, one.residuals);
}

TEST(ModelSelection, NoFilterTypeIsAnInternalError) {
  BitmapImage image;
  test::MakeImage24(image, 40, 40, "gradient");
  std::ostringstream console;
  ModelStreams out;
  try {
    SelectModel(image, 0, ClockNow(), console, out);
    FAIL() << "expected ERvkError";
  } catch (const ERvkError& e) {
    EXPECT_STREQ(e.what(), msg::kNoFiltersSelected);
  }
  // The error comes before any statistics are printed.
  EXPECT_TRUE(console.str().empty());
}

}  // namespace
}  // namespace rvk
