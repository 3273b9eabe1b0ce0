// Huffman tables from arbitrary code lengths (over-subscribed ones included),
// and codes built from arbitrary counts, which must decode to what they encode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "entropy/bit_reader.h"
#include "entropy/huffman_decoder.h"
#include "entropy/huffman_encoder.h"
#include "entropy/messages.h"
#include "entropy/range_encoder.h"
#include "fuzz/fuzz_guard.h"

namespace {

// Byte 1: alphabet size (19 when even, as in block headers); then one length
// per symbol (0..15); the rest is decoded.
void DecodeArbitrary(const uint8_t* data, size_t size) {
  const uint32_t n = data[0] & 1 ? 1 + data[0] % 288 : 19;
  data += 1;
  size -= 1;
  std::vector<uint8_t> lengths(n, 0);
  for (uint32_t i = 0; i < n && i < size; ++i) lengths[i] = data[i] % 16;
  const size_t skip = n < size ? n : size;
  rvk::HuffmanDecoder decoder;
  decoder.MakeTable(n, lengths.data());
  rvk::VectorBitReader reader(data + skip, size - skip);
  for (;;) {
    uint32_t s = decoder.DecodeHuffman(reader);
    if (s >= n || lengths[s] == 0) abort();
  }
}

// Byte 1: alphabet size (below 288); byte 2: length limit; every further byte
// counts one symbol.
void BuildAndDecode(const uint8_t* data, size_t size) {
  const uint32_t n = data[0] & 1 ? 1 + data[0] % 287 : 19;
  const uint32_t limit = 1 + data[1] % 15;
  data += 2;
  size -= 2;
  std::vector<uint32_t> symbols(size);
  for (size_t i = 0; i < size; ++i) symbols[i] = data[i] % n;
  rvk::HuffmanEncoder encoder;
  encoder.ResetCounts();
  for (uint32_t s : symbols) encoder.CountSymbol(s);
  try {
    encoder.BuildCodes(limit);
  } catch (const rvk::ERvkError& e) {
    // Only a limit too small for the alphabet may refuse.
    if (std::strcmp(e.what(), rvk::msg::kInvalidHuffmanCodeGenerated) != 0) abort();
    return;
  }
  std::vector<uint8_t> lengths(n);
  uint64_t kraft = 0;  // in units of 2^-15
  for (uint32_t s = 0; s < n; ++s) {
    lengths[s] = encoder.CodeLength(s);
    if (lengths[s] > limit) abort();
    if (lengths[s]) kraft += uint64_t{1} << (15 - lengths[s]);
  }
  if (kraft > (uint64_t{1} << 15)) abort();
  rvk::bitBufferOutput bits;
  for (uint32_t s : symbols) {
    uint16_t code;
    uint8_t length;
    encoder.GetCode(s, code, length);
    bits.PutBits(code, length);
  }
  std::vector<uint8_t> stream(bits.Bytes(), bits.Bytes() + bits.ByteCount());
  stream.push_back(bits.PartialByte());
  rvk::HuffmanDecoder decoder;
  decoder.MakeTable(n, lengths.data());
  rvk::VectorBitReader reader(stream);
  for (uint32_t s : symbols)
    if (decoder.DecodeHuffman(reader) != s) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  rvk::fuzz::Guarded("code_lengths_fuzzer", [&] {
    if (data[0] & 1) BuildAndDecode(data + 1, size - 1);
    else DecodeArbitrary(data + 1, size - 1);
  });
  return 0;
}
