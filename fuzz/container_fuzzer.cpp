// Feeds arbitrary bytes to the RVK-LS reader. Only the library's own refusals
// are expected; internal errors, allocation failures and foreign exceptions
// abort. Each input is read twice: as it is, and with the CRC of every complete
// chunk repaired, so that mutations inside the chunks reach the header
// handlers and the data-stream decoder instead of stopping at "Invalid CRC".
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "codec/rvk_decoder.h"
#include "fuzz/fuzz_guard.h"

namespace {

// Images up to the reader's own limit are allowed, but zeroing and walking a
// few hundred megabytes only slows the fuzzer down; such headers are skipped.
constexpr uint64_t kFuzzPixelLimit = uint64_t{1} << 22;

// The reader prints timing lines; keep them off the fuzzer's console.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Outcome {
  std::string message;  // empty when the read succeeded
  std::string pixels;
};

Outcome ReadChecked(const std::string& bytes, bool verbose, unsigned threads) {
  std::istringstream in(bytes, std::ios::binary);
  rvk::RvkDecoder decoder;
  decoder.SetVerboseOutput(verbose);
  decoder.SetThreads(threads);
  rvk::BitmapImage image;
  Outcome outcome;
  rvk::fuzz::Guarded("container_fuzzer", [&] {
    try {
      decoder.ReadImage(in, image);
    } catch (const rvk::EGraphicsException& e) {
      outcome.message = e.what();
      throw;
    }
  });
  if (outcome.message.empty() && image.PixelData() != nullptr)
    outcome.pixels.assign(reinterpret_cast<const char*>(image.PixelData()), image.PixelBytes());
  return outcome;
}

// One thread decodes and predicts in one pass, two run a pipeline of token
// batches: both must give the same pixels or the same refusal.
void ReadBothWays(const std::string& bytes, bool verbose) {
  const Outcome one = ReadChecked(bytes, verbose, 1);
  const Outcome two = ReadChecked(bytes, verbose, 2);
  if (one.message != two.message) rvk::fuzz::Bug("container_fuzzer", "threads disagree", two.message.c_str());
  if (one.pixels != two.pixels) rvk::fuzz::Bug("container_fuzzer", "threads disagree", "pixels");
}


// True when the bytes start with a header chunk of more than kFuzzPixelLimit pixels.
bool HugeHeader(const std::string& bytes) {
  if (bytes.size() < 11 + 16 || bytes.compare(11 + 4, 4, "IHDR") != 0) return false;
  const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + 11 + 8);
  return uint64_t{rvk::GetBigEndian32(header)} * rvk::GetBigEndian32(header + 4) > kFuzzPixelLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the standard streams flush at exit, after local statics are gone.
  static std::streambuf* const quiet = std::cout.rdbuf(new NullBuffer);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (HugeHeader(bytes)) return 0;
  // The listing path reads the same fields again; cover it on a share of the inputs.
  const bool verbose = size > 0 && (data[size - 1] & 1) != 0;
  ReadBothWays(bytes, verbose);
  const std::string repaired = rvk::fuzz::RepairCrcs(bytes);
  if (repaired != bytes) ReadBothWays(repaired, verbose);
  return 0;
}
