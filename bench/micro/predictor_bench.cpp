// The predictors over the finest centre lattice of the sample image, row by
// row: each sample's six neighbours gathered beforehand, so that only the
// prediction is timed, with the image's own branch patterns.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "micro_support.h"
#include "model/predictors.h"

namespace rvk::micro {
namespace {

// Structure of arrays: index k picks the same sample and channel in all six vectors.
struct Neighbours {
  std::vector<uint8_t> a, b, c, d, e, f;  // UL, UR, DR, DL, L2, U2 per sample
  // Entries per lattice row, three channels per lattice column.
  size_t rowSamples = 0;
};

// Built once from the modelled image: lattice points have odd x and y with x + 1 < w and y + 1 <
// h. For 1600 x 1200 that gives x = 1..1597 (799 columns) and y = 1..1197 (599 rows), so 2397
// entries per row.
const Neighbours& CentreLattice() {
  static const Neighbours n = [] {
    Neighbours out;
    const BitmapImage& image = GetSample().modelled;
    const uint32_t w = image.Width(), h = image.Height();
    // Reads outside the image give 0; only e (x - 2 at x = 1) and f (y - 2 at y = 1) can go
    // outside, since the diagonal neighbours stay in range.
    auto at = [&](int64_t x, int64_t y, uint32_t c) -> uint8_t {
      if (x < 0 || y < 0 || x >= w || y >= h) return 0;
      return image.Row(static_cast<uint32_t>(y))[3 * x + c];
    };
    for (int64_t y = 1; y + 1 < h; y += 2)
      for (int64_t x = 1; x + 1 < w; x += 2)
        for (uint32_t c = 0; c < 3; ++c) {
          out.a.push_back(at(x - 1, y - 1, c));
          out.b.push_back(at(x + 1, y - 1, c));
          out.c.push_back(at(x + 1, y + 1, c));
          out.d.push_back(at(x - 1, y + 1, c));
          out.e.push_back(at(x - 2, y, c));
          out.f.push_back(at(x, y - 2, c));
        }
    // Equals the entries pushed per y, so every rowSamples-long stretch of the flat arrays is one
    // lattice row.
    out.rowSamples = 3 * ((w - 1) / 2);
    return out;
  }();
  return n;
}

template <class Predictor>
void RunPredictor(benchmark::State& state, Predictor predict) {
  const Neighbours& n = CentreLattice();
  const size_t count = n.a.size();
  // One row of output, overwritten for each row.
  std::vector<uint8_t> out(n.rowSamples);
  for (auto _ : state) {
    // One lattice row at a time, as the model selection and the reconstruction walk it.
    for (size_t row = 0; row + n.rowSamples <= count; row += n.rowSamples) {
      for (size_t i = 0; i < n.rowSamples; ++i) {
        const size_t k = row + i;
        // Every predictor is called through the same six-argument form; each lambda ignores the
        // neighbours its predictor does not take.
        out[i] = predict(n.a[k], n.b[k], n.c[k], n.d[k], n.e[k], n.f[k]);
      }
      // Escaping the buffer and clobbering memory after each row stops the compiler dropping the
      // stores or merging rows.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  // Items and bytes both count one per sample and channel, so items/s and bytes/s report the same
  // rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}

// The lane forms over whole rows through unaliased pointers, as the encoder's
// model selection runs them: the row loops vectorise.
template <class Predictor>
void RunPredictorRows(benchmark::State& state, Predictor predict) {
  const Neighbours& n = CentreLattice();
  const size_t count = n.a.size();
  std::vector<uint8_t> out(n.rowSamples);
  // The __restrict pointers promise that no input overlaps `o`, which lets the per-row loop
  // vectorise; this holds because `out` is a separate vector.
  auto row = [&](const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
                 const uint8_t* __restrict d, const uint8_t* __restrict e, const uint8_t* __restrict f,
                 uint8_t* __restrict o, size_t samples) {
    for (size_t i = 0; i < samples; ++i) o[i] = predict(a[i], b[i], c[i], d[i], e[i], f[i]);
  };
  for (auto _ : state) {
    for (size_t k = 0; k + n.rowSamples <= count; k += n.rowSamples) {
      // Each pointer starts at the row's first entry; the row's entries are contiguous in all six
      // arrays.
      row(&n.a[k], &n.b[k], &n.c[k], &n.d[k], &n.e[k], &n.f[k], out.data(), n.rowSamples);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_PredictDirectional(benchmark::State& state) {
  RunPredictor(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t, uint8_t) {
    return PredictDirectional(a, b, c, d);
  });
}
BENCHMARK(BM_PredictDirectional);

void BM_PredictBracketed(benchmark::State& state) {
  RunPredictor(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t, uint8_t) {
    return PredictBracketed(a, b, c, d);
  });
}
BENCHMARK(BM_PredictBracketed);

void BM_PredictMidpoint(benchmark::State& state) {
  RunPredictor(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return PredictMidpoint(a, b, c, d, e, f);
  });
}
BENCHMARK(BM_PredictMidpoint);

void BM_PredictShiftMatch(benchmark::State& state) {
  RunPredictor(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return PredictShiftMatch(a, b, c, d, e, f);
  });
}
BENCHMARK(BM_PredictShiftMatch);

void BM_PredictPaeth(benchmark::State& state) {
  // Paeth takes only a, b and c: the upper-left, upper-right and lower-right neighbours.
  RunPredictor(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t, uint8_t, uint8_t) {
    return PredictPaeth(a, b, c);
  });
}
BENCHMARK(BM_PredictPaeth);

void BM_RowDirectional(benchmark::State& state) {
  RunPredictorRows(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t, uint8_t) {
    return lanes::Directional(a, b, c, d);
  });
}
BENCHMARK(BM_RowDirectional);

void BM_RowBracketed(benchmark::State& state) {
  RunPredictorRows(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t, uint8_t) {
    return lanes::Bracketed(a, b, c, d);
  });
}
BENCHMARK(BM_RowBracketed);

void BM_RowMidpoint(benchmark::State& state) {
  RunPredictorRows(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return lanes::Midpoint(a, b, c, d, e, f);
  });
}
BENCHMARK(BM_RowMidpoint);

void BM_RowShiftMatch(benchmark::State& state) {
  RunPredictorRows(state, [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return lanes::ShiftMatch(a, b, c, d, e, f);
  });
}
BENCHMARK(BM_RowShiftMatch);

}  // namespace
}  // namespace rvk::micro
