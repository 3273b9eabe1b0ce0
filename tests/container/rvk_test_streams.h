#pragma once
// Builders for the decoder's tests: RVK-LS files chunk by chunk, data streams
// block by block (range-coded, stored or deliberately malformed), and a small
// forward model that lays an image out in lattice order with chosen predictor
// modes, copies and neighbour runs. Independent of the encoder, so the decoder
// can be tested on every construct the format allows.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "entropy/adler32.h"
#include "entropy/deflate_tables.h"
#include "entropy/range_encoder.h"
#include "image/bitmap_image.h"
#include "model/lattice.h"
#include "model/predictors.h"

namespace rvk::test {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kRvkSignature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};

inline void PutBE32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, CRC (a correct one unless `crc` is given).
inline Bytes Chunk(const std::string& type, const Bytes& data, const uint32_t* crc = nullptr) {
  const size_t n = data.size();
  const uint32_t sum = crc ? *crc : ChunkCrc(reinterpret_cast<const uint8_t*>(type.data()), data.data(), n);
  Bytes out(12 + n);
  PutBigEndian32(out.data(), static_cast<uint32_t>(n));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(type[i]);
  PutBigEndian32(out.data() + 8 + n, sum);
  if (n != 0) std::memcpy(out.data() + 8, data.data(), n);
  return out;
}

inline Bytes Header(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colorType = 2, uint8_t compression = 0,
                    uint8_t filter = 0, uint8_t interlace = 0) {
  Bytes data;
  PutBE32(data, width);
  PutBE32(data, height);
  data.insert(data.end(), {depth, colorType, compression, filter, interlace});
  return data;
}

class FileBuilder {
 public:
  FileBuilder() { bytes_.assign(kRvkSignature, kRvkSignature + 11); }
  FileBuilder& Add(const std::string& type, const Bytes& data) {
    Bytes c = Chunk(type, data);
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    return *this;
  }
  // The stream split into "IDAT" chunks of at most `chunkSize` bytes.
  FileBuilder& AddStream(const Bytes& stream, size_t chunkSize = 65536) {
    size_t at = 0;
    do {
      size_t n = std::min(chunkSize, stream.size() - at);
      Add("IDAT", Bytes(stream.begin() + at, stream.begin() + at + n));
      at += n;
    } while (at < stream.size());
    return *this;
  }
  FileBuilder& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Bits least significant first; Huffman codes most significant first.
class BitSink {
 public:
  void Bits(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (bit_ == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << bit_);
      bit_ = (bit_ + 1) & 7;
    }
  }
  void Code(uint32_t code, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) Bits((code >> i) & 1u, 1);
  }
  void Align() { bit_ = 0; }
  void Byte(uint8_t b) {
    Align();
    bytes.push_back(b);
  }
  void Append(const uint8_t* data, size_t n) {
    Align();
    bytes.insert(bytes.end(), data, data + n);
  }
  uint32_t bit() const { return bit_; }
  Bytes bytes;

 private:
  uint32_t bit_ = 0;  // bits used in the last byte; 0 = the next bit starts a new byte
};

// An entry of a block: a literal residual, or a match (length 3..258 and a
// distance value: 1..4 a neighbour run, 5 and above a copy of (v - 4) * 3 bytes back).
struct Token {
  bool match = false;
  uint32_t value = 0;  // literal byte, or distance value
  uint32_t length = 0;
  int32_t distanceSymbol = -1;  // >= 0: code this distance symbol as it is, without extra bits
  static Token Literal(uint8_t b) { return {false, b, 0, -1}; }
  static Token Match(uint32_t length, uint32_t distanceValue) { return {true, distanceValue, length, -1}; }
  static Token RawDistance(uint32_t length, uint32_t symbol) {
    return {true, 0, length, static_cast<int32_t>(symbol)};
  }
};

// A command of a code-length list: symbol 0..18 with its extra bits value.
struct LengthCommand {
  uint32_t symbol;
  uint32_t extra = 0;
};

// Knobs for deliberately malformed block headers.
struct BlockOptions {
  // Code lengths of the 19 code-length symbols (by symbol); default all 5.
  std::vector<uint8_t> codeLengthLengths;
  // Replace the literal/length or distance list commands.
  std::vector<LengthCommand> literalCommands;
  std::vector<LengthCommand> distanceCommands;
  // Force nLit / nDist (0 = derived).
  uint32_t nLit = 0;
  uint32_t nDist = 0;
  // Extra symbols coded after the tokens and before the end symbol (may be 256+).
  std::vector<uint32_t> extraSymbols;
  bool omitEndSymbol = false;
};

class StreamBuilder {
 public:
  // CMF 0x78 and the level-2 check byte.
  explicit StreamBuilder(uint8_t cmf = 0x78, uint8_t flg = 0x9C) {
    sink_.Bits(cmf, 8);
    sink_.Bits(flg, 8);
  }

  void Block(const std::vector<Token>& tokens, bool final, const BlockOptions& options = {}) {
    ACEncoder literal, distance;
    literal.ResetBlock();
    distance.ResetBlock();
    for (const Token& t : tokens) {
      if (!t.match) {
        literal.CountSymbol(t.value);
      } else {
        literal.CountSymbol(LengthCode(t.length));
        distance.CountSymbol(t.distanceSymbol >= 0 ? static_cast<uint32_t>(t.distanceSymbol) : DistanceCode(t.value));
      }
    }
    for (uint32_t s : options.extraSymbols) literal.CountSymbol(s);
    literal.CountSymbol(256);
    literal.BuildModel();
    distance.BuildModel();

    const uint8_t* litLengths = literal.FreqLengths();
    const uint8_t* distLengths = distance.FreqLengths();
    uint32_t nLit = 288;
    while (nLit > 257 && litLengths[nLit - 1] == 0) --nLit;
    uint32_t nDist = 32;
    while (nDist > 1 && distLengths[nDist - 1] == 0) --nDist;
    if (options.nLit) nLit = options.nLit;
    if (options.nDist) nDist = options.nDist;

    sink_.Bits(final ? 1 : 0, 1);
    sink_.Bits(2, 2);
    sink_.Bits(nLit - 257, 5);
    sink_.Bits(nDist - 1, 5);
    sink_.Bits(19 - 4, 4);
    std::vector<uint8_t> cl = options.codeLengthLengths.empty() ? std::vector<uint8_t>(19, 5) : options.codeLengthLengths;
    for (uint32_t i = 0; i < 19; ++i) sink_.Bits(cl[kCodeLengthOrder[i]], 3);
    std::vector<uint32_t> codes = CanonicalCodes(cl);
    auto writeList = [&](const uint8_t* list, uint32_t n, const std::vector<LengthCommand>& commands) {
      if (commands.empty()) {
        for (uint32_t i = 0; i < n; ++i) sink_.Code(codes[list[i]], cl[list[i]]);
        return;
      }
      for (const LengthCommand& c : commands) {
        sink_.Code(codes[c.symbol], cl[c.symbol]);
        if (c.symbol == 16) sink_.Bits(c.extra, 2);
        if (c.symbol == 17) sink_.Bits(c.extra, 3);
        if (c.symbol == 18) sink_.Bits(c.extra, 7);
      }
    };
    writeList(litLengths, nLit, options.literalCommands);
    writeList(distLengths, nDist, options.distanceCommands);

    BitSink extra;
    for (const Token& t : tokens) {
      if (!t.match) {
        literal.EncodeSymbol(t.value);
        continue;
      }
      uint32_t lc = LengthCode(t.length);
      literal.EncodeSymbol(lc);
      extra.Bits(t.length - kLengthBase[lc - 257], kLengthExtra[lc - 257]);
      if (t.distanceSymbol >= 0) {
        distance.EncodeSymbol(static_cast<uint32_t>(t.distanceSymbol));
        continue;
      }
      uint32_t dc = DistanceCode(t.value);
      distance.EncodeSymbol(dc);
      extra.Bits(t.value - kDistanceBase[dc], kDistanceExtra[dc]);
    }
    for (uint32_t s : options.extraSymbols) literal.EncodeSymbol(s);
    if (!options.omitEndSymbol) literal.EncodeSymbol(256);
    literal.FinishStream();
    distance.FinishStream();

    auto writeModel = [&](const ACEncoder& coder) {
      sink_.Append(coder.Description(), coder.DescriptionSize());
      sink_.Align();
      sink_.Bits(coder.CodedSize(), 16);
      sink_.Append(coder.CodedStream(), coder.CodedSize());
    };
    writeModel(literal);
    if (distance.HasModel()) writeModel(distance);
    sink_.Align();
    size_t whole = extra.bit() == 0 ? extra.bytes.size() : extra.bytes.size() - 1;
    sink_.Append(extra.bytes.data(), whole);
    if (extra.bit() != 0) sink_.Bits(extra.bytes.back(), extra.bit());
  }

  void Stored(const Bytes& data, bool final, int nlenOverride = -1) {
    sink_.Bits(final ? 1 : 0, 1);
    sink_.Bits(0, 2);
    uint32_t len = static_cast<uint32_t>(data.size());
    uint32_t nlen = nlenOverride >= 0 ? static_cast<uint32_t>(nlenOverride) : (~len & 0xFFFF);
    sink_.Byte(static_cast<uint8_t>(len));
    sink_.Byte(static_cast<uint8_t>(len >> 8));
    sink_.Byte(static_cast<uint8_t>(nlen));
    sink_.Byte(static_cast<uint8_t>(nlen >> 8));
    sink_.Append(data.data(), data.size());
  }

  // A block header with any type (1 or 3 for the error paths).
  void BareHeader(bool final, uint32_t type) {
    sink_.Bits(final ? 1 : 0, 1);
    sink_.Bits(type, 2);
  }

  void Checksum(uint32_t adler) {
    sink_.Align();
    for (int shift = 24; shift >= 0; shift -= 8) sink_.Byte(static_cast<uint8_t>(adler >> shift));
  }

  // Adler-32 of the final samples.
  static uint32_t Adler(const Bytes& samples) { return AdlerUpdate(1, samples.data(), samples.size()); }

  BitSink& sink() { return sink_; }
  const Bytes& bytes() const { return sink_.bytes; }

  static std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    std::vector<uint32_t> codes(lengths.size(), 0);
    uint32_t code = 0;
    for (uint32_t length = 1; length <= 15; ++length) {
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == length) codes[s] = code++;
      code <<= 1;
    }
    return codes;
  }

 private:
  BitSink sink_;
};

// A valid data stream of raw literals for a W x H image whose samples are all `value`.
inline Bytes FlatStream(uint32_t width, uint32_t height, uint8_t value = 0) {
  Bytes samples(height, 0);
  samples.resize(height + size_t{3} * width * height, value);
  std::vector<Token> tokens;
  for (uint8_t b : samples) tokens.push_back(Token::Literal(b));
  StreamBuilder builder;
  builder.Block(tokens, true);
  builder.Checksum(StreamBuilder::Adler(samples));
  return builder.bytes();
}

// The image laid out as the decoder reads it: filter bytes, then the coarse
// grid and per level the centre, column and row lattices, 3 samples per pixel
// in red, green, blue order. With the final values come the residuals of the
// chosen modes and, per position, the four lattice neighbours a run may take.
struct LatticeLayout {
  Bytes samples;     // V: final values (filter bytes first)
  Bytes residuals;   // Z: what a literal carries at each position
  std::vector<uint8_t> neighbour[4];  // value of neighbour code 1..4, per position
  std::vector<uint8_t> runnable;      // 1 where a neighbour run may start or continue (inside a lattice)
  std::vector<uint32_t> segmentEnd;   // per position: end of its segment
};

// Mode of a lattice row: lattice 1 centre, 2 column, 3 row; `level` counts from
// the coarsest (0); `row` is the lattice row index. Return 3 for raw.
using ModeChooser = std::function<uint32_t(uint32_t lattice, uint32_t level, uint32_t row)>;

inline LatticeLayout LayOut(const BitmapImage& image, bool paeth, const ModeChooser& choose) {
  const uint32_t W = image.Width(), H = image.Height();
  const uint32_t L = LevelCount(W, H), S = 1u << L;
  LatticeLayout out;
  Bytes filters(H, 0);
  if (paeth && H > 0) filters[0] = kPaethFilterByte;
  auto px = [&](int64_t x, int64_t y, int c) -> uint8_t {
    if (x < 0 || y < 0 || x >= W || y >= H) return 0;
    return image.Row(static_cast<uint32_t>(y))[3 * x + c];
  };

  // First pass: decide the modes (as the decoder will see them) and mark the filter bytes.
  struct RowMode { uint32_t lattice, step, y, mode; };
  std::vector<RowMode> rowModes;
  uint32_t level = 0;
  for (uint32_t B = S; B >= 2; B /= 2, ++level) {
    uint32_t h = B / 2;
    for (uint32_t lattice = 1; lattice <= 3; ++lattice) {
      uint32_t current = 3, row = 0;
      uint32_t y0 = lattice == 3 ? 0 : h;
      for (uint32_t y = y0; y < H; y += B, ++row) {
        uint32_t m = choose(lattice, level, row);
        if (m != current) {
          if (lattice == 1) { filters[y] |= static_cast<uint8_t>(m); current = m; }
          if (lattice == 2) { filters[y] |= static_cast<uint8_t>(m << 4); current = m; }
          if (lattice == 3 && y + h < H) { filters[y + h] |= static_cast<uint8_t>(m << 6); current = m; }
        }
        rowModes.push_back({lattice, B, y, current});
      }
    }
  }

  auto push = [&](uint8_t value, uint8_t residual, const uint8_t nb[4], bool runnable, uint32_t segEnd) {
    out.samples.push_back(value);
    out.residuals.push_back(residual);
    for (int k = 0; k < 4; ++k) out.neighbour[k].push_back(nb[k]);
    out.runnable.push_back(runnable ? 1 : 0);
    out.segmentEnd.push_back(segEnd);
  };
  const uint8_t none[4] = {0, 0, 0, 0};
  uint32_t segment0End = H + 3 * (((W + S - 1) / S) * ((H + S - 1) / S));
  for (uint32_t y = 0; y < H; ++y) push(filters[y], filters[y], none, false, segment0End);
  for (uint32_t y = 0; y < H; y += S)
    for (uint32_t x = 0; x < W; x += S)
      for (int c = 2; c >= 0; --c) {
        uint8_t v = px(x, y, c);
        uint8_t pred = paeth ? PredictPaeth(px(int64_t(x) - S, y, c), px(x, int64_t(y) - S, c),
                                            px(int64_t(x) - S, int64_t(y) - S, c))
                             : 0;
        push(v, static_cast<uint8_t>(v - pred), none, false, segment0End);
      }

  size_t next = 0;
  for (uint32_t B = S; B >= 2; B /= 2) {
    int64_t h = B / 2;
    for (uint32_t lattice = 1; lattice <= 3; ++lattice) {
      uint32_t x0 = lattice == 2 ? 0 : static_cast<uint32_t>(h);
      uint32_t y0 = lattice == 3 ? 0 : static_cast<uint32_t>(h);
      uint32_t rows = y0 < H ? (H - y0 - 1) / B + 1 : 0;
      uint32_t cols = x0 < W ? (W - x0 - 1) / B + 1 : 0;
      uint32_t segEnd = static_cast<uint32_t>(out.samples.size()) + 3 * rows * cols;
      for (uint32_t y = y0; y < H; y += B) {
        uint32_t mode = rowModes[next++].mode;
        for (uint32_t x = x0; x < W; x += B)
          for (int c = 2; c >= 0; --c) {
            uint8_t nb[4];
            uint8_t e = 0, f = 0;
            if (lattice == 1) {
              nb[0] = px(x - h, y - h, c); nb[1] = px(x + h, y - h, c);
              nb[2] = px(x + h, y + h, c); nb[3] = px(x - h, y + h, c);
              e = px(int64_t(x) - B, y, c); f = px(x, int64_t(y) - B, c);
            } else {
              nb[0] = px(x - h, y, c); nb[1] = px(x, y - h, c);
              nb[2] = px(x + h, y, c); nb[3] = px(x, y + h, c);
            }
            uint8_t v = px(x, y, c);
            uint8_t pred = Predict(mode, nb[0], nb[1], nb[2], nb[3], e, f);
            push(v, static_cast<uint8_t>(v - pred), nb, true, segEnd);
          }
      }
    }
  }
  return out;
}

// Greedy tokens: copies of the previous pixel (distance value 5) and neighbour
// runs where they reach 3 bytes, literals elsewhere.
inline std::vector<Token> Tokenize(const LatticeLayout& layout, bool copies, bool runs) {
  std::vector<Token> tokens;
  const Bytes& v = layout.samples;
  size_t p = 0, n = v.size();
  while (p < n) {
    uint32_t bestLen = 0, bestValue = 0;
    if (copies && p >= 3) {
      uint32_t len = 0;
      while (p + len < n && len < 258 && v[p + len] == v[p + len - 3]) ++len;
      if (len >= 3) { bestLen = len; bestValue = 5; }
    }
    if (runs && layout.runnable[p]) {
      for (uint32_t k = 0; k < 4; ++k) {
        uint32_t len = 0;
        while (p + len < layout.segmentEnd[p] && len < 258 && v[p + len] == layout.neighbour[k][p + len]) ++len;
        if (len >= 3 && len > bestLen) { bestLen = len; bestValue = k + 1; }
      }
    }
    if (bestLen >= 3) {
      tokens.push_back(Token::Match(bestLen, bestValue));
      p += bestLen;
    } else {
      tokens.push_back(Token::Literal(layout.residuals[p]));
      ++p;
    }
  }
  return tokens;
}

// A complete data stream of the tokens, `perBlock` tokens to a block.
inline Bytes BuildStream(const std::vector<Token>& tokens, const Bytes& samples, size_t perBlock = 60000) {
  StreamBuilder builder;
  size_t at = 0;
  do {
    size_t n = std::min(perBlock, tokens.size() - at);
    std::vector<Token> block(tokens.begin() + at, tokens.begin() + at + n);
    at += n;
    builder.Block(block, at == tokens.size());
  } while (at < tokens.size());
  builder.Checksum(StreamBuilder::Adler(samples));
  return builder.bytes();
}

// A full file for a 24-bit image (no colour model), every construct on.
inline Bytes BuildFile(const BitmapImage& image, bool paeth, const ModeChooser& choose, bool copies = true,
                       bool runs = true, size_t perBlock = 60000, size_t chunkSize = 65536) {
  LatticeLayout layout = LayOut(image, paeth, choose);
  Bytes stream = BuildStream(Tokenize(layout, copies, runs), layout.samples, perBlock);
  FileBuilder file;
  file.Add("IHDR", Header(image.Width(), image.Height())).AddStream(stream, chunkSize).Add("IEND", {});
  return file.bytes();
}

// Cycles through every mode a lattice can carry, 3 (raw) included.
inline uint32_t CyclingModes(uint32_t lattice, uint32_t level, uint32_t row) {
  static const uint32_t kCentre[] = {1, 2, 4, 5, 3, 5, 1};
  static const uint32_t kCross[] = {2, 1, 1, 3, 2};
  if (lattice == 1) return kCentre[(row + level) % 7];
  return kCross[(row + level + lattice) % 5];
}

}  // namespace rvk::test
