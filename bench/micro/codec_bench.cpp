// The encoder's and decoder's stages on the whole sample image, so that the
// time of each program can be split: colour-model costs, model selection and
// whole encodes; data-stream decoding alone, reconstruction alone, whole decodes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "codec/rvk_decoder.h"
#include "codec/rvk_encoder.h"
#include "container/byte_order.h"
#include "entropy/stream_decoder.h"
#include "image/clock.h"
#include "micro_support.h"
#include "model/color_model_choice.h"
#include "model/model_selection.h"
#include "model/reconstruction.h"

namespace rvk::micro {
namespace {

void SetPixelRate(benchmark::State& state, const BitmapImage& image) {
  state.counters["MP/s"] = benchmark::Counter(Megapixels(image), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * uint64_t{image.Width()} * image.Height()));
}

void BM_ColorModelCosts(benchmark::State& state) {
  const BitmapImage& image = GetSample().original;
  for (auto _ : state) benchmark::DoNotOptimize(ColorModelCosts(image));
  SetPixelRate(state, image);
}
BENCHMARK(BM_ColorModelCosts)->Unit(benchmark::kMillisecond);

void BM_SelectModel(benchmark::State& state) {
  const BitmapImage& image = GetSample().modelled;
  for (auto _ : state) {
    ModelStreams streams;
    SelectModel(image, 0xFFFFFFFFu, ClockNow(), NullConsole(), streams);
    benchmark::DoNotOptimize(streams.codedBits);
  }
  SetPixelRate(state, image);
}
BENCHMARK(BM_SelectModel)->Unit(benchmark::kMillisecond);

// Whole encodes as the programs' -F, default and -M -S run them (file reading excluded).
void BM_EncodeImage(benchmark::State& state) {
  const BitmapImage& original = GetSample().original;
  BitmapImage image;
  CountingBuffer counted;
  std::ostream output(&counted);
  for (auto _ : state) {
    state.PauseTiming();
    CopyImage(original, image);  // the encoder transforms the image in place
    counted.count = 0;
    RvkEncoder encoder;
    encoder.SetStatisticsStream(NullConsole());
    encoder.SetCompressionLevel(static_cast<int8_t>(state.range(0)));
    encoder.lzStatistics = state.range(1) != 0;
    state.ResumeTiming();
    encoder.WriteImage(output, image);
  }
  SetPixelRate(state, original);
  state.counters["bits/pixel"] = 8.0 * static_cast<double>(counted.count) / (Megapixels(original) * 1e6);
}
BENCHMARK(BM_EncodeImage)->ArgNames({"level", "S"})->Args({0, 0})->Args({2, 0})->Args({3, 1})->Unit(benchmark::kMillisecond);

// The "IDAT" chunks' data of an encoded file, handed to the stream decoder in order.
class IdatChunks : public StreamChunkSource {
 public:
  explicit IdatChunks(const std::string& file) {
    size_t p = 11;  // the signature
    while (p + 12 <= file.size()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
      const uint32_t n = GetBigEndian32(bytes + p);
      if (std::memcmp(bytes + p + 4, "IDAT", 4) == 0) chunks_.push_back({bytes + p + 8, n});
      p += 12 + size_t{n};
    }
  }
  void Start(StreamDecoder& decoder) {
    decoder_ = &decoder;
    next_ = 1;
    decoder.StartStream(chunks_.at(0).data, chunks_.at(0).size);
  }
  bool PullNextChunk() override {
    if (next_ >= chunks_.size()) return false;
    decoder_->AttachChunk(chunks_[next_].data, chunks_[next_].size);
    ++next_;
    return true;
  }

 private:
  struct Chunk {
    const uint8_t* data;
    uint32_t size;
  };
  std::vector<Chunk> chunks_;
  StreamDecoder* decoder_ = nullptr;
  size_t next_ = 0;
};

// Entropy decoding only: every byte of the data stream, no pixel reconstructed
// (neighbour runs deliver their placeholder, copies repeat what was stored).
void BM_DecodeDataStream(benchmark::State& state) {
  const Sample& s = GetSample();
  IdatChunks chunks(s.encoded);
  StreamDecoder decoder(chunks);
  decoder.AllocateWindow();
  const uint64_t total = s.streams.length;
  for (auto _ : state) {
    chunks.Start(decoder);
    decoder.ReadByte();  // the two stream header bytes
    decoder.ReadByte();
    decoder.ReadBlockHeader();
    for (uint64_t i = 0; i < total; ++i) decoder.StoreOutput(decoder.NextByte());
    benchmark::DoNotOptimize(decoder.Produced());
  }
  SetPixelRate(state, s.original);
}
BENCHMARK(BM_DecodeDataStream)->Unit(benchmark::kMillisecond);

// Replays the encoder's residual stream as literals: the reconstruction's work
// without the entropy decoding.
class ResidualReplay {
 public:
  explicit ResidualReplay(const std::vector<uint8_t>& residuals) : z_(residuals.data()) {}
  uint8_t NextByte() { return z_[p_++]; }
  bool ResidualFlag() const { return true; }
  uint32_t NeighbourMode() const { return 0; }
  void StoreOutput(uint8_t) {}

 private:
  const uint8_t* z_;
  size_t p_ = 0;
};

void BM_Reconstruction(benchmark::State& state) {
  const Sample& s = GetSample();
  BitmapImage image;
  image.SetSize(0, 24, s.modelled.Width(), s.modelled.Height());
  for (auto _ : state) {
    ResidualReplay replay(s.streams.residuals);
    ReconstructImage(image, replay, [](uint32_t) {}, NullConsole());
    benchmark::DoNotOptimize(image.PixelData());
  }
  if (std::memcmp(image.PixelData(), s.modelled.PixelData(), image.PixelBytes()) != 0)
    state.SkipWithError("the reconstruction did not give back the image");
  SetPixelRate(state, s.original);
}
BENCHMARK(BM_Reconstruction)->Unit(benchmark::kMillisecond);

// The whole decoder: chunks, data stream, reconstruction, inverse colour model;
// on one thread a single pass, on two the token pipeline.
void BM_DecodeImage(benchmark::State& state) {
  const Sample& s = GetSample();
  for (auto _ : state) {
    state.PauseTiming();
    std::istringstream input(s.encoded);
    BitmapImage image;
    RvkDecoder decoder;
    decoder.SetConsoleStream(NullConsole());
    decoder.SetThreads(static_cast<unsigned>(state.range(0)));
    state.ResumeTiming();
    decoder.ReadImage(input, image);
    benchmark::DoNotOptimize(image.PixelData());
  }
  SetPixelRate(state, s.original);
}
BENCHMARK(BM_DecodeImage)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rvk::micro
