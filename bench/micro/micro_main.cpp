// Google Benchmark's main, plus the sample image built before any timing and
// named in the output's context.
#include <benchmark/benchmark.h>

#include "micro_support.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("image", rvk::micro::GetSample().description);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
