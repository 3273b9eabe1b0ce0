/*
 * Gives tests a per-process scratch folder, whole-file reads and writes, and a way to run a
 * program under resource limits through a launcher, which writes the status, peakRssKiB and
 * cpuSeconds values to a report file. RunProgram forks, points the child's standard streams at
 * files in the scratch folder, applies limits and environment, and then execs the launcher with
 * the report path before the program's own arguments. The parent waits and parses that report. The
 * rest builds 24-bit images from named patterns, compares pixel rows and lists dot-prefixed files
 * beside a path.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace rvk::test {

namespace fs = std::filesystem;

namespace {

// execv runs this path as given without searching PATH, so it must name the executable itself.
const char* const kLauncher = RVK_LAUNCHER_PATH;

// The per-process folder goes away with the process, so test runs leave nothing behind.
struct TempFolder {
  fs::path path;
  // The process id in the name keeps concurrent test processes in separate folders;
  // create_directories throws if the folder cannot be made.
  TempFolder() : path(fs::temp_directory_path() / ("rvk_test_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

std::string TempPath(const std::string& name) {
  // Built on the first call and removed by its destructor at program exit, so every path shares
  // one folder.
  static const TempFolder folder;
  return (folder.path / name).string();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, because the iterators compare equal at
  // once.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return fs::exists(path); }

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // These names are fixed, so each call overwrites the previous call's output files.
  const std::string outPath = TempPath("run_stdout.txt"), errPath = TempPath("run_stderr.txt"),
                    reportPath = TempPath("run_report.txt");
  // Without this, a stale report from an earlier run would be parsed if the launcher wrote none.
  std::remove(reportPath.c_str());
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(options.standardInput.empty() ? "/dev/null" : options.standardInput.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The descriptors are replaced before exec, so the launched program inherits them as standard
    // input, output and error.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.fileSizeBytes != 0) {
      signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails instead of killing
      const rlimit limit{options.fileSizeBytes, options.fileSizeBytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceBytes != 0) {
      const rlimit limit{options.addressSpaceBytes, options.addressSpaceBytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    for (const auto& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args = {const_cast<char*>(kLauncher), const_cast<char*>(reportPath.c_str())};
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv returns; the parent then sees exit status 127 and throws.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only the launcher's own exit is checked here; the program's status comes from the report.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("launcher failed");
  std::ifstream report(reportPath);
  if (!(report >> result.status >> result.peakRssKiB >> result.cpuSeconds)) throw std::runtime_error("no report");
  auto out = ReadFileBytes(outPath), err = ReadFileBytes(errPath);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}

std::vector<std::string> TemporariesBeside(const std::string& path) {
  const fs::path target(path);
  // For "out.bmp" this matches every file whose name starts with ".out.bmp"; rfind at position 0
  // tests for a prefix.
  std::string prefix(1, '.');
  prefix += target.filename().string();
  std::vector<std::string> found;
  // A bare file name is looked up in the current directory.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  return found;
}

void MakeImage24(BitmapImage& image, uint32_t width, uint32_t height, const std::string& pattern,
                 uint32_t seed) {
  image.SetSize(0, 24, width, height);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t b, g, r;
      if (pattern == "flat") {
        b = 40; g = 120; r = 200;
      } else if (pattern == "gradient") {
        b = static_cast<uint8_t>(x * 3 + y); g = static_cast<uint8_t>(x + y * 2); r = static_cast<uint8_t>(x * y / 7);
      } else if (pattern == "grey") {
        b = g = r = static_cast<uint8_t>((x * 5 + y * 3) ^ (x * y >> 3));
      } else if (pattern == "noise") {
        uint32_t v = rng();
        b = static_cast<uint8_t>(v); g = static_cast<uint8_t>(v >> 8); r = static_cast<uint8_t>(v >> 16);
      } else if (pattern == "stripes") {
        uint8_t v = ((x / 4 + y / 3) & 1) ? 230 : 20;
        b = v; g = static_cast<uint8_t>(v / 2); r = static_cast<uint8_t>(255 - v);
      } else {
        throw std::invalid_argument("unknown pattern " + pattern);
      }
      row[3 * x] = b; row[3 * x + 1] = g; row[3 * x + 2] = r;
    }
  }
}

bool SamePixels(const BitmapImage& a, const BitmapImage& b) {
  if (a.BitCount() != b.BitCount() || a.Width() != b.Width() || a.Height() != b.Height()) return false;
  // Only the bytes the pixels occupy are compared, so a 24-bit row of width 5 compares 15 bytes
  // and ignores anything after them.
  size_t rowBytes = (size_t{a.BitCount()} * a.Width() + 7) / 8;
  for (uint32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), rowBytes) != 0) return false;
  return true;
}

}  // namespace rvk::test
