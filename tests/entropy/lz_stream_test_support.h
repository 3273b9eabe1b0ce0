#pragma once
// Test-side helpers for the matcher and the data-stream writer: sample streams
// laid out in lattice order (coded raw, so residuals equal samples), the image
// position of every stream byte, and an independent walker that decodes a
// written data stream and checks every symbol against the streams it came from.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "entropy/adler32.h"
#include "entropy/bit_reader.h"
#include "entropy/deflate_tables.h"
#include "entropy/huffman_decoder.h"
#include "entropy/range_decoder.h"
#include "image/bitmap_image.h"
#include "model/lattice.h"
#include "model/sample_stream.h"

namespace rvk::test {

// Where a stream byte sits in the image: pixel (x, y) and stream channel (0 = red).
struct StreamPixel {
  int64_t x = -1, y = -1;
  uint32_t channel = 0;
  uint32_t segment = 0;
};

struct LatticeStreams {
  std::vector<uint8_t> samples;    // T + 500 spare zero bytes
  std::vector<uint8_t> residuals;  // T bytes
  SegmentTable segments;
  std::vector<StreamPixel> pixels;  // per stream offset (filter bytes: x = y = -1)
  SampleStreams view;

  LatticeStreams() = default;
  LatticeStreams(const LatticeStreams&) = delete;
  LatticeStreams& operator=(const LatticeStreams&) = delete;

  void Bind(const BitmapImage* image) {
    view.samples = samples.data();
    view.residuals = residuals.data();
    view.length = static_cast<uint32_t>(residuals.size());
    view.segments = &segments;
    view.image = image;
  }
};

// The image in lattice order with filter bytes 0: every lattice raw, so the
// residual stream equals the sample stream and any decoder reproduces the image.
inline void BuildLatticeStreams(const BitmapImage& image, LatticeStreams& out) {
  const uint32_t w = image.Width(), h = image.Height();
  const uint32_t levels = LevelCount(w, h);
  const uint32_t coarse = 1u << levels;
  std::vector<uint8_t>& v = out.samples;
  v.assign(h, 0);
  out.pixels.assign(h, StreamPixel{});
  SegmentTable& t = out.segments;
  t = SegmentTable{};
  auto addPixel = [&](uint32_t x, uint32_t y, uint32_t segment) {
    const uint8_t* p = image.Row(y) + 3 * x;
    for (uint32_t c = 0; c < 3; ++c) {
      v.push_back(p[2 - c]);
      out.pixels.push_back({x, y, c, segment});
    }
  };
  auto close = [&](uint32_t width, uint32_t step, uint8_t kind) {
    t.segmentEnds.push_back(static_cast<uint32_t>(v.size()));
    t.segmentWidths.push_back(static_cast<uint16_t>(width));
    t.segmentSteps.push_back(static_cast<uint16_t>(step));
    t.segmentKinds.push_back(kind);
    ++t.segmentCount;
  };
  for (uint32_t y = 0; y < h; y += coarse)
    for (uint32_t x = 0; x < w; x += coarse) addPixel(x, y, 0);
  close((w - 1) / coarse + 1, coarse, kCentreLattice);
  for (uint32_t step = coarse; step >= 2; step /= 2) {
    const LatticeKind kinds[3] = {kCentreLattice, kColumnLattice, kRowLattice};
    for (LatticeKind kind : kinds) {
      const LatticeWalk walk = WalkOf(kind, step);
      for (uint32_t y = walk.firstRow; y < h; y += step)
        for (uint32_t x = walk.firstColumn; x < w; x += step) addPixel(x, y, t.segmentCount);
      close(LatticeRowWidth(w, walk.firstColumn, step), step, kind);
    }
  }
  t.segmentEnds.push_back(t.segmentEnds.back());  // the spare entry
  out.residuals = v;
  v.resize(v.size() + kSampleSlack, 0);
  out.Bind(&image);
}

// The byte a neighbour run with this code reproduces at stream offset p, or -1
// when the neighbour lies outside the image. Offsets written out per kind.
inline int NeighbourByte(const BitmapImage& image, const SegmentTable& t, const StreamPixel& px, uint32_t code) {
  const int64_t half = t.segmentSteps[px.segment] / 2;
  int64_t dy = 0, dx = 0;
  if (t.segmentKinds[px.segment] == kCentreLattice) {
    const int64_t table[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
    dy = table[code - 1][0] * half;
    dx = table[code - 1][1] * half;
  } else {
    const int64_t table[4][2] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};
    dy = table[code - 1][0] * half;
    dx = table[code - 1][1] * half;
  }
  const int64_t y = px.y + dy, x = px.x + dx;
  if (y < 0 || x < 0 || y >= image.Height() || x >= image.Width()) return -1;
  return image.Row(static_cast<uint32_t>(y))[3 * x + 2 - px.channel];
}

// What the walker learned about a stream.
struct StreamReport {
  std::string error;  // empty when everything checked out
  uint32_t chunkCount = 0;
  std::vector<uint32_t> chunkSizes;
  uint8_t header[2] = {0, 0};
  uint32_t blockCount = 0;
  uint32_t blocksWithoutDistances = 0;
  uint32_t maxCodedSize = 0;
  uint64_t literals = 0, copies = 0, runs = 0;
  uint32_t adler = 0;
  std::vector<uint8_t> data;  // the concatenated chunk data
};

// Splits a sequence of chunks (no signature) into their data, checking framing and CRCs.
inline bool ReadChunks(const std::vector<uint8_t>& file, size_t offset, StreamReport& r,
                       const char* onlyType = "IDAT") {
  while (offset < file.size()) {
    if (file.size() - offset < 12) return r.error = "truncated chunk", false;
    const uint8_t* p = file.data() + offset;
    const uint32_t n = GetBigEndian32(p);
    if (file.size() - offset < 12 + uint64_t{n}) return r.error = "chunk past the end", false;
    const std::string type(reinterpret_cast<const char*>(p + 4), 4);
    if (GetBigEndian32(p + 8 + n) != ChunkCrc(p + 4, p + 8, n)) return r.error = "bad CRC in " + type, false;
    offset += 12 + n;
    if (type != onlyType) continue;
    if (n > 65536) return r.error = "chunk above 65,536 bytes", false;
    r.chunkSizes.push_back(n);
    r.data.insert(r.data.end(), p + 8, p + 8 + n);
  }
  r.chunkCount = static_cast<uint32_t>(r.chunkSizes.size());
  for (uint32_t i = 0; i + 1 < r.chunkCount; ++i)
    if (r.chunkSizes[i] != 65536) return r.error = "IDAT chunk " + std::to_string(i) + " not full", false;
  return true;
}

// Decodes the data stream and checks it symbol by symbol: literals are the
// residuals, copies repeat earlier samples from whole pixels back, neighbour
// runs repeat their neighbour inside one lattice segment; the stream covers
// exactly T samples and ends with their Adler-32.
inline StreamReport WalkStream(const std::vector<uint8_t>& chunks, size_t offset, const SampleStreams& s,
                               const std::vector<StreamPixel>* pixels) {
  StreamReport r;
  if (!ReadChunks(chunks, offset, r)) return r;
  const std::vector<uint8_t>& d = r.data;
  if (d.size() < 6) return r.error = "stream too short", r;
  r.header[0] = d[0];
  r.header[1] = d[1];
  VectorBitReader in(d.data() + 2, d.size() - 2);
  ACDecoder literal, distance;
  uint64_t p = 0;
  const uint64_t total = s.length;
  const uint8_t* v = s.samples;
  try {
    bool final = false;
    while (!final) {
      final = in.ReadBits(1) == 1;
      if (in.ReadBits(2) != 2) return r.error = "block type not 2", r;
      const uint32_t nLit = in.ReadBits(5) + 257, nDist = in.ReadBits(5) + 1, nCL = in.ReadBits(4) + 4;
      uint8_t cl[19] = {};
      for (uint32_t i = 0; i < nCL; ++i) cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.ReadBits(3));
      HuffmanDecoder huffman;
      huffman.MakeTable(19, cl);
      auto readList = [&](uint8_t* list, uint32_t n) {
        for (uint32_t i = 0; i < n;) {
          const uint32_t sym = huffman.DecodeHuffman(in);
          uint32_t count = 1, value = sym;
          if (sym == 16) {
            if (i == 0) throw std::runtime_error("repeat at the start of a list");
            count = in.ReadBits(2) + 3;
            value = list[i - 1];
          } else if (sym == 17) {
            count = in.ReadBits(3) + 3;
            value = 0;
          } else if (sym == 18) {
            count = in.ReadBits(7) + 11;
            value = 0;
          }
          if (i + count > n) throw std::runtime_error("length run past its list");
          for (uint32_t k = 0; k < count; ++k) list[i++] = static_cast<uint8_t>(value);
        }
      };
      uint8_t litLengths[288] = {}, distLengths[288] = {};
      readList(litLengths, nLit);
      readList(distLengths, nDist);
      if (litLengths[nLit - 1] == 0 && nLit > 257) return r.error = "literal list not trimmed", r;
      literal.StartBlock(in, nLit, litLengths);
      distance.StartBlock(in, nDist, distLengths);
      if (literal.CodedSize() > 65535 || distance.CodedSize() > 65535) return r.error = "coded stream > 65535", r;
      r.maxCodedSize = std::max({r.maxCodedSize, literal.CodedSize(), distance.CodedSize()});
      ++r.blockCount;
      if (!distance.HasModel()) {
        ++r.blocksWithoutDistances;
        if (nDist != 1 || distLengths[0] != 0) return r.error = "empty distance list not a single 0", r;
      }
      for (;;) {
        const uint32_t sym = literal.DecodeSymbol();
        if (sym == 256) break;
        if (p >= total) return r.error = "symbols past the stream end", r;
        if (sym < 256) {
          if (sym != s.residuals[p]) return r.error = "literal differs at " + std::to_string(p), r;
          ++p;
          ++r.literals;
          continue;
        }
        if (sym > 285) return r.error = "length symbol above 285", r;
        const uint32_t lc = sym - 257;
        const uint32_t len = kLengthBase[lc] + in.ReadBits(kLengthExtra[lc]);
        const uint32_t dc = distance.DecodeSymbol();
        if (dc > 29) return r.error = "distance symbol above 29", r;
        const uint32_t dv = kDistanceBase[dc] + in.ReadBits(kDistanceExtra[dc]);
        if (p + len > total) return r.error = "match past the stream end", r;
        if (dv >= 5) {
          const uint64_t dist = uint64_t{dv - 4} * 3;
          if (dist > p || dist > 32766) return r.error = "copy distance out of reach", r;
          for (uint32_t k = 0; k < len; ++k)
            if (v[p + k] != v[p + k - dist]) return r.error = "copy differs at " + std::to_string(p + k), r;
          ++r.copies;
        } else {
          if (pixels == nullptr) return r.error = "neighbour run without a lattice", r;
          const uint32_t segment = (*pixels)[p].segment;
          if ((*pixels)[p].y < 0 || segment == 0) return r.error = "neighbour run in segment 0", r;
          for (uint32_t k = 0; k < len; ++k) {
            const StreamPixel& px = (*pixels)[p + k];
            if (px.segment != segment) return r.error = "neighbour run crosses its segment", r;
            if (NeighbourByte(*s.image, *s.segments, px, dv) != v[p + k])
              return r.error = "neighbour run differs at " + std::to_string(p + k), r;
          }
          ++r.runs;
        }
        p += len;
      }
    }
    if (p != total) return r.error = "stream covers " + std::to_string(p) + " of " + std::to_string(total), r;
    uint32_t adler = 0;
    for (int i = 0; i < 4; ++i) adler = (adler << 8) | in.ReadByte();
    r.adler = adler;
    uint32_t expected = 1;
    for (uint64_t i = 0; i < total; ++i) expected = AdlerUpdate(expected, v[i]);  // byte by byte
    if (adler != expected) return r.error = "Adler-32 differs", r;
    if (in.Position() + 2 != d.size()) return r.error = "bytes after the checksum", r;
  } catch (const std::exception& e) {
    r.error = std::string("decoding failed: ") + e.what();
  }
  return r;
}

}  // namespace rvk::test
