// Range decoder on arbitrary models and bytes, and encoder/decoder round trips
// of arbitrary symbol strings. Only our exception family may leave the coders.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "entropy/bit_reader.h"
#include "entropy/range_decoder.h"
#include "entropy/range_encoder.h"
#include "fuzz/fuzz_guard.h"

namespace {

// Byte 1-2: alphabet size; then one length per symbol (0..16); the rest is
// what StartBlock reads.
void DecodeArbitrary(const uint8_t* data, size_t size) {
  const uint32_t n = 1 + ((uint32_t{data[0]} << 8 | data[1]) % 288);
  data += 2;
  size -= 2;
  std::vector<uint8_t> lengths(n, 0);
  for (uint32_t i = 0; i < n && i < size; ++i) lengths[i] = data[i] % 17;
  const size_t skip = n < size ? n : size;
  rvk::VectorBitReader reader(data + skip, size - skip);
  rvk::ACDecoder decoder;
  decoder.StartBlock(reader, n, lengths.data());
  for (int i = 0; i < 100000; ++i) {
    uint32_t s = decoder.DecodeSymbol();
    if (s >= n || lengths[s] == 0) abort();
  }
}

// Byte 1 decides which bytes stand for symbols 256..287; every symbol must come back.
void RoundTrip(const uint8_t* data, size_t size) {
  const uint32_t high = data[0] % 64;
  data += 2;
  size -= 2;
  if (size > 30000) size = 30000;  // keeps the coded size inside 16 bits
  std::vector<uint32_t> symbols(size);
  for (size_t i = 0; i < size; ++i) symbols[i] = data[i] < high ? 256 + data[i] % 32 : data[i];
  rvk::ACEncoder encoder;
  encoder.ResetBlock();
  for (uint32_t s : symbols) encoder.CountSymbol(s);
  encoder.BuildModel();
  if (encoder.HasModel() != !symbols.empty()) abort();
  if (!encoder.HasModel()) return;
  for (uint32_t s : symbols) encoder.EncodeSymbol(s);
  encoder.FinishStream();
  if (encoder.CodedSize() > 65535) abort();
  std::vector<uint8_t> stream(encoder.Description(), encoder.Description() + encoder.DescriptionSize());
  stream.push_back(static_cast<uint8_t>(encoder.CodedSize()));
  stream.push_back(static_cast<uint8_t>(encoder.CodedSize() >> 8));
  stream.insert(stream.end(), encoder.CodedStream(), encoder.CodedStream() + encoder.CodedSize());
  rvk::VectorBitReader reader(stream);
  rvk::ACDecoder decoder;
  decoder.StartBlock(reader, rvk::kACSymbolCount, encoder.FreqLengths());
  for (uint32_t s : symbols)
    if (decoder.DecodeSymbol() != s) abort();
  if (decoder.ReadPosition() != decoder.CodedSize() || reader.Position() != stream.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  rvk::fuzz::Guarded("range_decoder_fuzzer", [&] {
    if (data[0] & 1) RoundTrip(data + 1, size - 1);
    else DecodeArbitrary(data + 1, size - 1);
  });
  return 0;
}
