// Raw 8-bit PPM (P6) in and out for the peer drivers, which time whole
// programs the way the others are timed: file in, file out.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ppm {

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, top row first
};

inline std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

inline bool WriteFile(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Only what the benchmark's inputs are: P6, maxval 255, comments allowed.
inline bool Read(const char* path, Image& image) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  size_t p = 2;
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return false;
  uint32_t fields[3] = {};
  for (uint32_t& field : fields) {
    for (;;) {
      while (p < bytes.size() && (bytes[p] == ' ' || bytes[p] == '\t' || bytes[p] == '\n' || bytes[p] == '\r')) ++p;
      if (p < bytes.size() && bytes[p] == '#') {
        while (p < bytes.size() && bytes[p] != '\n') ++p;
        continue;
      }
      break;
    }
    if (p >= bytes.size() || bytes[p] < '0' || bytes[p] > '9') return false;
    while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') field = field * 10 + (bytes[p++] - '0');
  }
  ++p;  // the single white-space byte before the samples
  if (fields[2] != 255) return false;
  const size_t size = size_t{fields[0]} * fields[1] * 3;
  if (bytes.size() < p + size) return false;
  image.width = fields[0];
  image.height = fields[1];
  image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.begin() + static_cast<std::ptrdiff_t>(p + size));
  return true;
}

inline bool Write(const char* path, uint32_t width, uint32_t height, const uint8_t* rgb) {
  char header[64];
  const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  std::vector<uint8_t> out(header, header + n);
  out.insert(out.end(), rgb, rgb + size_t{width} * height * 3);
  return WriteFile(path, out.data(), out.size());
}

}  // namespace ppm
