// Feeds arbitrary bytes to the RVK-LS reader. Only the library's own refusals
// are expected; internal errors, allocation failures and foreign exceptions
// abort. Each input is read twice: as it is, and with the CRC of every complete
// chunk repaired, so that mutations inside the chunks reach the header
// handlers and the data-stream decoder instead of stopping at "Invalid CRC".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "container/checksums.h"
#include "container/png_decoder.h"
#include "image/exceptions.h"

namespace {

// Images up to the reader's own limit are allowed, but zeroing and walking a
// few hundred megabytes only slows the fuzzer down; such headers are skipped.
constexpr uint64_t kFuzzPixelLimit = uint64_t{1} << 22;

[[noreturn]] void Bug(const char* what, const char* detail) {
  std::fprintf(stderr, "container_fuzzer: %s: %s\n", what, detail);
  std::abort();
}

// The reader prints timing lines; keep them off the fuzzer's console.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void ReadChecked(const std::string& bytes, bool verbose) {
  std::istringstream in(bytes, std::ios::binary);
  rvk::PngDecoder decoder;
  decoder.SetVerboseOutput(verbose);
  rvk::BitmapImage image;
  try {
    decoder.ReadImage(in, image);
  } catch (const rvk::EGraphicsException& e) {
    if (std::string_view(e.what()).starts_with("INTERNAL ERROR - ")) Bug("internal error", e.what());
  } catch (const std::bad_alloc&) {
    Bug("allocation failed", "std::bad_alloc");
  } catch (const std::exception& e) {
    Bug("foreign exception", e.what());
  } catch (...) {
    Bug("foreign exception", "not derived from std::exception");
  }
}

// Rewrites the CRC of every chunk that is complete in the buffer.
std::string RepairCrcs(std::string bytes) {
  size_t at = 11;
  while (at + 12 <= bytes.size()) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    uint64_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    if (at + 12 + length > bytes.size()) break;
    const auto* type = reinterpret_cast<const uint8_t*>(bytes.data() + at + 4);
    uint32_t crc = rvk::ChunkCrc(type, type + 4, static_cast<size_t>(length));
    size_t crcAt = at + 8 + static_cast<size_t>(length);
    for (int i = 0; i < 4; ++i) bytes[crcAt + i] = static_cast<char>(crc >> (24 - 8 * i));
    at = crcAt + 4;
  }
  return bytes;
}

// True when the bytes start with a header chunk of more than kFuzzPixelLimit pixels.
bool HugeHeader(const std::string& bytes) {
  if (bytes.size() < 11 + 16 || bytes.compare(11 + 4, 4, "IHDR") != 0) return false;
  auto word = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return word(11 + 8) * word(11 + 12) > kFuzzPixelLimit;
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
  ReadChecked(bytes, verbose);
  const std::string repaired = RepairCrcs(bytes);
  if (repaired != bytes) ReadChecked(repaired, verbose);
  return 0;
}
