// The two checksums every byte passes through: CRC-32 over each chunk the
// encoder writes and the decoder reads, Adler-32 over the sample stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "container/checksums.h"
#include "entropy/adler32.h"
#include "micro_support.h"

namespace rvk::micro {
namespace {

// A chunk's worth of real stream bytes (an "IDAT" chunk holds at most 64 KiB).
std::vector<uint8_t> StreamBytes(size_t n) {
  const ModelStreams& s = GetSample().streams;
  n = std::min<size_t>(n, s.length);
  return std::vector<uint8_t>(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(n));
}

void BM_Crc32(benchmark::State& state) {
  const std::vector<uint8_t> bytes = StreamBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ExtendCrc(0xFFFFFFFFu, bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc32)->Arg(65536);

void BM_Adler32(benchmark::State& state) {
  const std::vector<uint8_t> bytes = StreamBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(AdlerUpdate(1u, bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Adler32)->Arg(65536);

// The single-byte form (a modulo per byte), beside the bulk form the matcher uses.
void BM_Adler32ByteByByte(benchmark::State& state) {
  const std::vector<uint8_t> bytes = StreamBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t adler = 1;
    for (uint8_t b : bytes) adler = AdlerUpdate(adler, b);
    benchmark::DoNotOptimize(adler);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Adler32ByteByByte)->Arg(65536);

}  // namespace
}  // namespace rvk::micro
