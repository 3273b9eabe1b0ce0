#pragma once
// Helpers shared by the tests: temporary files, running the built programs,
// and synthetic images.
#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap_image.h"

namespace rvk::test {

// A fresh file path inside a per-process temporary folder.
std::string TempPath(const std::string& name);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

struct RunResult {
  int status = -1;   // exit status, or -1 when the program did not exit normally
  std::string out;   // standard output
  std::string err;   // standard error
  long peakRssKiB = 0;     // the child's own peak resident memory
  double cpuSeconds = 0;   // the child's user plus system time
};

// How the child starts the program; a limit of 0 leaves it as it is.
struct RunOptions {
  std::string standardInput = {};  // file for standard input; /dev/null when empty
  uint64_t fileSizeBytes = 0;     // RLIMIT_FSIZE: writes beyond fail with EFBIG (SIGXFSZ ignored)
  uint64_t addressSpaceBytes = 0; // RLIMIT_AS: allocations beyond fail
  std::vector<std::string> environment = {};  // extra NAME=value entries
};

// Runs a program with the given arguments (argv[0] included) and no standard input.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Files in `path`'s folder whose names start with "." + its file name: what an
// interrupted or failed write through a temporary file could leave behind.
std::vector<std::string> TemporariesBeside(const std::string& path);

// 24-bit image of the given size whose pixels follow a named pattern:
// "flat", "gradient", "grey", "noise" (seeded), "stripes".
void MakeImage24(BitmapImage& image, uint32_t width, uint32_t height, const std::string& pattern,
                 uint32_t seed = 1);

// True when both images have the same shape and the same pixel bytes in every row.
bool SamePixels(const BitmapImage& a, const BitmapImage& b);

}  // namespace rvk::test
