// The encoder's parse and the range coder on the sample image's real streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/encode.h"
#include "entropy/bit_reader.h"
#include "entropy/deflate_tables.h"
#include "entropy/lz_block.h"
#include "entropy/lz_matcher.h"
#include "entropy/range_decoder.h"
#include "entropy/range_encoder.h"
#include "entropy/stream_sink.h"
#include "entropy/stream_writer.h"
#include "micro_support.h"

namespace rvk::micro {
namespace {

SampleStreams StreamsOf(const Sample& s) {
  SampleStreams v;
  v.samples = s.streams.samples.data();
  v.residuals = s.streams.residuals.data();
  v.length = s.streams.length;
  v.segments = &s.streams.segments;
  v.image = &s.modelled;
  return v;
}

// The whole sample stream parsed into blocks, as the stream writer drives the
// matcher (symbol counting included, coding excluded), at the search limits of
// levels 0 (-F), 2 (default) and 3 (-M).
void BM_LzMatcherParse(benchmark::State& state) {
  const Sample& s = GetSample();
  const SampleStreams streams = StreamsOf(s);
  const uint32_t limit = SearchLimitOf(static_cast<int8_t>(state.range(0)));
  ACEncoder literal, distance;
  LzBlock block;
  uint64_t symbols = 0;
  for (auto _ : state) {
    LzMatcher matcher(streams, limit);
    bool finished = false;
    symbols = 0;
    while (!finished) {
      literal.ResetBlock();
      distance.ResetBlock();
      finished = matcher.FillBlock(block, literal, distance, true);
      symbols += block.symbolCount;
    }
    benchmark::DoNotOptimize(matcher.Adler());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streams.length));
  state.counters["MP/s"] = benchmark::Counter(Megapixels(s.modelled), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/symbol"] = static_cast<double>(streams.length) / static_cast<double>(symbols);
}
BENCHMARK(BM_LzMatcherParse)->ArgName("level")->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The literal/length symbols of the block the matcher fills at the middle of
// the stream (default level): what the literal coder really sees, end symbol last.
std::vector<uint32_t> BlockSymbols() {
  static const std::vector<uint32_t> symbols = [] {
    const Sample& s = GetSample();
    LzMatcher matcher(StreamsOf(s), 128);
    ACEncoder literal, distance;
    LzBlock block;
    bool finished = false;
    while (!finished) {
      literal.ResetBlock();
      distance.ResetBlock();
      finished = matcher.FillBlock(block, literal, distance, false);
      if (matcher.Position() >= s.streams.length / 2) break;
    }
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < block.symbolCount; ++i) {
      const uint32_t v = block.symbols[i];
      out.push_back(v < 256 ? v : LengthCode(v - 256));
      if (v >= 256) ++i;  // the distance entry goes to the other coder
    }
    out.push_back(256);
    return out;
  }();
  return symbols;
}

// Counting, model building and coding of one block.
void BM_RangeEncodeBlock(benchmark::State& state) {
  const std::vector<uint32_t> symbols = BlockSymbols();
  ACEncoder coder;
  for (auto _ : state) {
    coder.ResetBlock();
    for (uint32_t s : symbols) coder.CountSymbol(s);
    coder.BuildModel();
    for (uint32_t s : symbols) coder.EncodeSymbol(s);
    coder.FinishStream();
    benchmark::DoNotOptimize(coder.CodedSize());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * symbols.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * symbols.size()));
  state.counters["bits/symbol"] = 8.0 * coder.CodedSize() / static_cast<double>(symbols.size());
}
BENCHMARK(BM_RangeEncodeBlock)->Unit(benchmark::kMicrosecond);

// Reading the block's model and coded bytes, then decoding every symbol.
void BM_RangeDecodeBlock(benchmark::State& state) {
  const std::vector<uint32_t> symbols = BlockSymbols();
  ACEncoder coder;
  for (uint32_t s : symbols) coder.CountSymbol(s);
  coder.BuildModel();
  for (uint32_t s : symbols) coder.EncodeSymbol(s);
  coder.FinishStream();
  // Laid out as the stream carries it: description, 16-bit size, coded bytes.
  std::vector<uint8_t> block(coder.Description(), coder.Description() + coder.DescriptionSize());
  block.push_back(static_cast<uint8_t>(coder.CodedSize() & 0xFF));
  block.push_back(static_cast<uint8_t>(coder.CodedSize() >> 8));
  block.insert(block.end(), coder.CodedStream(), coder.CodedStream() + coder.CodedSize());
  std::vector<uint8_t> lengths(coder.FreqLengths(), coder.FreqLengths() + kACSymbolCount);

  ACDecoder decoder;
  for (auto _ : state) {
    VectorBitReader reader(block);
    decoder.StartBlock(reader, kACSymbolCount, lengths.data());
    uint32_t sum = 0;
    for (size_t i = 0; i < symbols.size(); ++i) sum += decoder.DecodeSymbol();
    benchmark::DoNotOptimize(sum);
  }
  VectorBitReader reader(block);
  decoder.StartBlock(reader, kACSymbolCount, lengths.data());
  for (uint32_t s : symbols)
    if (decoder.DecodeSymbol() != s) state.SkipWithError("the range decoder did not return the coded symbols");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * symbols.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * symbols.size()));
}
BENCHMARK(BM_RangeDecodeBlock)->Unit(benchmark::kMicrosecond);

// A sink that only counts what reaches it: the writer's own work is timed.
class CountingSink : public StreamSink {
 public:
  uint64_t bits = 0;
  void WriteBits(uint32_t, uint32_t count) override { bits += count; }
  void AppendStreamBytes(const uint8_t*, uint32_t count) override { bits = (bits + 7) / 8 * 8 + 8ull * count; }
  void WriteChecksum(uint32_t) override { bits = (bits + 7) / 8 * 8 + 32; }
};

// The whole data stream (parse, block analyses, coding) as the encoder writes
// it at -F, default and -M -S, on one and on two threads.
void BM_WriteImageData(benchmark::State& state) {
  const Sample& s = GetSample();
  const SampleStreams streams = StreamsOf(s);
  const auto level = static_cast<int8_t>(state.range(0));
  const StreamSettings settings{level, SearchLimitOf(level), true, state.range(1) != 0,
                                static_cast<unsigned>(state.range(2))};
  ACEncoder literal, distance;
  bitBufferOutput extra;
  HuffmanEncoder huffman;
  EncoderCoders coders{distance, literal, extra, huffman};
  CountingSink sink;
  for (auto _ : state) {
    sink.bits = 0;
    WriteImageData(sink, coders, streams, settings, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streams.length));
  state.counters["MP/s"] = benchmark::Counter(Megapixels(s.modelled), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bits/pixel"] = static_cast<double>(sink.bits) / (Megapixels(s.modelled) * 1e6);
}
BENCHMARK(BM_WriteImageData)
    ->ArgNames({"level", "S", "threads"})
    ->Args({0, 0, 1})->Args({2, 0, 1})->Args({3, 1, 1})
    ->Args({0, 0, 2})->Args({2, 0, 2})->Args({3, 1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace rvk::micro
