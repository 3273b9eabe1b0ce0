// Replays inputs through LLVMFuzzerTestOneInput without libFuzzer, so every fuzz
// target also builds with g++ and its seeds and crashers run as plain tests.
//
//   <target> [-mutations=N] [-seed=S] FILE|DIR...
//
// Arguments naming files or directories (searched recursively) are replayed in
// sorted order. With -mutations=N each input is also fed N random mutations
// (bit flips, byte stores, insertions, deletions, truncations, splices of
// little-endian words), reproducible from the seed. Other arguments starting
// with '-' are libFuzzer flags and are ignored.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void Run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

Bytes Mutate(Bytes b, std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  static const uint32_t kWords[] = {0, 1, 2, 3, 12, 40, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x7FFFFFFF,
                                    0x80000000u, 0xFFFFFFFFu, 0xFFFFFFF0u, 1u << 28, (1u << 28) + 1};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(rng());
        break;
      case 2:
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<long>(pick(b.size())));
        break;
      case 4:
        b.resize(pick(b.size() + 1));
        break;
      default:
        // Interesting little-endian words land on header fields far more
        // often than random bytes do.
        if (b.size() >= 4) {
          const size_t at = pick(b.size() - 3);
          const uint32_t w = kWords[pick(std::size(kWords))];
          for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(w >> (8 * i));
        }
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  uint64_t mutations = 0;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-mutations=", 0) == 0) {
      mutations = std::strtoull(arg.c_str() + 11, nullptr, 10);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (!arg.empty() && arg[0] == '-') {
      continue;
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());

  std::mt19937_64 rng(seed);
  uint64_t runs = 0;
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Run(input);
    ++runs;
    for (uint64_t m = 0; m < mutations; ++m) {
      Run(Mutate(input, rng));
      ++runs;
    }
  }
  std::printf("%zu inputs, %llu runs, no failure\n", files.size(), static_cast<unsigned long long>(runs));
  return 0;
}
