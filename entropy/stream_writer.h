#pragma once
// Writes the compressed data stream of an image: the stream header, the LZ
// blocks with their range-coded symbols, and the Adler-32.
#include <cstdint>
#include <functional>
#include <vector>

#include "entropy/deflate_tables.h"
#include "entropy/huffman_encoder.h"
#include "entropy/range_encoder.h"
#include "entropy/stream_sink.h"
#include "model/sample_stream.h"

namespace rvk {

struct StreamSettings {
  int8_t compressionLevel;
  uint32_t searchLimit;
  bool lzReplacementAnalysis;
  bool lzStatistics;
  unsigned threads = 1;  // worker threads; the bytes are the same for any count
};
struct EncoderCoders { ACEncoder& distance; ACEncoder& literal; bitBufferOutput& extraBits; HuffmanEncoder& codeLengths; };
void WriteImageData(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                    const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress);

// A coded stream's byte count travels in 16 bits.
inline constexpr uint32_t kMaxCodedStreamBytes = 65535;
// Smallest block capacity the writer falls back to; one entry always fits.
inline constexpr uint32_t kMinBlockCapacity = 4;

// WriteImageData with the coded-stream limit as a parameter, so that tests can
// drive the fallback to smaller blocks; `retries` (if given) counts the blocks
// that were parsed again with a smaller capacity.
void WriteImageDataLimited(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                           const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress,
                           uint32_t codedStreamLimit, uint32_t* retries);

// A copy or a neighbour run: length code and its extra bits, then distance
// code and its extra bits.
inline void EncodeMatch(uint32_t length, uint32_t distanceValue, EncoderCoders& coders) {
  const uint32_t lc = LengthCode(length);
  coders.literal.EncodeSymbol(lc);
  const uint32_t le = kLengthExtra[lc - kFirstLengthSymbol];
  if (le > 0) coders.extraBits.PutBits(length - kLengthBase[lc - kFirstLengthSymbol], le);
  const uint32_t dc = DistanceCode(distanceValue);
  coders.distance.EncodeSymbol(dc);
  const uint32_t de = kDistanceExtra[dc];
  if (de > 0) coders.extraBits.PutBits(distanceValue - kDistanceBase[dc], de);
}

// One block whose coders hold its models and coded symbols (both flushed) and
// whose bit buffer holds its extra bits: the header, both coded parts, the
// extra bits. The caller has checked that the coded streams fit.
void WriteCodedBlock(StreamSink& writer, EncoderCoders& coders, bool final);

// Two bytes: 0x78 and the level with its check bits.
void WriteStreamHeader(StreamSink& writer, int8_t compressionLevel);

// One command of the run-length coded length lists: a code-length symbol
// 0..18 and the extra bits that follow it.
struct LengthCommand {
  uint8_t symbol;
  uint8_t extraBits;
  uint8_t extraValue;
  bool operator==(const LengthCommand&) const = default;
};
std::vector<LengthCommand> LengthCommands(const uint8_t* list, uint32_t n);

enum class LengthsAction { kCount, kWrite };
// Counts the commands of one list in the Huffman encoder, or writes them with
// its codes (writer is used only when writing).
void WriteLengths(const uint8_t* list, uint32_t n, LengthsAction action, HuffmanEncoder& huffman,
                  StreamSink* writer);

// BFINAL, BTYPE 2, HLIT, HDIST, HCLEN, the code-length code and both length
// lists (288 entries each; distance entries from 30 on are 0).
void WriteBlockHeader(StreamSink& writer, HuffmanEncoder& huffman, const uint8_t* literalLengths,
                      const uint8_t* distanceLengths, bool final);

}  // namespace rvk
