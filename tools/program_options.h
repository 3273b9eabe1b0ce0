#pragma once
// What both programs share on their command lines beyond their own options:
// the whole-word options, standard streams as files, and a silent console.
#include <sched.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace rvk::cli {

#ifndef RVK_VERSION
#define RVK_VERSION "unknown"
#endif
inline constexpr const char* kVersion = RVK_VERSION;

// "-" names standard input or output.
inline bool IsStandardStream(const std::string& name) { return name == "-"; }

// Standard input for "-", else `file` opened on the name; null when it cannot be opened.
inline std::istream* OpenInput(const std::string& name, std::ifstream& file) {
  if (IsStandardStream(name)) return &std::cin;
  file.open(name, std::ios::binary);
  return file.fail() ? nullptr : &file;
}

enum class WholeWordOption { kNone, kHelp, kVersion };

// -h, --help and --version are looked for among the options, and among all
// arguments when there are too few for the two file names (`encoder -h`).
inline WholeWordOption FindWholeWordOption(int argc, char** argv) {
  const int end = argc < 3 ? argc : argc - 2;
  for (int i = 1; i < end; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || (a[0] == '-' && a[1] == 'h')) return WholeWordOption::kHelp;
    if (std::strcmp(a, "--version") == 0) return WholeWordOption::kVersion;
  }
  return WholeWordOption::kNone;
}

// The default of -T: the cores this process may run on (so `taskset` limits it too).
inline unsigned DefaultThreadCount() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
  return 1;
}

inline constexpr unsigned kMaxThreads = 256;

// "-T<n>": the number of threads, 1 to kMaxThreads; the output is the same for any.
inline bool ParseThreadCount(const char* text, unsigned& threads) {
  const char* end = text + std::strlen(text);
  unsigned n = 0;
  const auto [stop, error] = std::from_chars(text, end, n);
  if (text == end || error != std::errc() || stop != end || n < 1 || n > kMaxThreads) return false;
  threads = n;
  return true;
}

// Discards everything written to it: the console of -q.
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(nullptr) {}
};

}  // namespace rvk::cli
