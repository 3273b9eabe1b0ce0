#pragma once
// Writes the compressed data stream of an image into "IDAT" chunks.
#include <cstdint>
#include <functional>

#include "model/sample_stream.h"

namespace rvk {

class ACEncoder;
class bitBufferOutput;
class PngHuffmanEncoder;
class ChunkWriter;

struct StreamSettings { int8_t compressionLevel; uint32_t searchLimit; bool lzReplacementAnalysis; bool lzStatistics; };
struct EncoderCoders { ACEncoder& distance; ACEncoder& literal; bitBufferOutput& extraBits; PngHuffmanEncoder& codeLengths; };
void WriteImageData(ChunkWriter& writer, EncoderCoders& coders, const SampleStreams& streams,
                    const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress);

}  // namespace rvk
