#pragma once
// The encoder's pipeline, from a 24-bit image to a complete RVK-LS file.
#include <cstdint>
#include <functional>
#include <ostream>

#include "entropy/effort_writer.h"
#include "entropy/stream_writer.h"
#include "image/bitmap_image.h"
#include "model/color_model.h"

namespace rvk {

class ChunkWriter;

struct EncodeSettings {
  int8_t compressionLevel = 2;
  uint32_t predictorMask = 0xFFFFFFFFu;
  bool colorModelPass = true;
  bool lzReplacementAnalysis = true;
  bool lzStatistics = false;
  unsigned threads = 1;  // worker threads; the bytes are the same for any count
  // Extra effort: parse, blocks and row modes chosen by estimated cost (the
  // replacement analysis and the statistics split give way to them); with
  // compression level 3 the parse is repeated until the stream stops shrinking.
  bool extraEffort = false;
};

// Maps a compression level 0..3 to the matcher's search limit; throws ERvkError
// (msg::kInvalidCompressionLevel) for any other level.
uint32_t SearchLimitOf(int8_t compressionLevel);

// The whole encoding of one image, stage by stage: colour model, model
// selection (lattices, predictors, residuals), then the file: signature,
// "IHDR", optional "cmOd", the data stream in "IDAT" chunks and "IEND".
// Nothing reaches `output` before the analysis is done. The image keeps the
// colour model; `colorModel` receives it. The streams the data stream codes are
// produced from the image a lattice at a time while it is written, so besides
// the image the encoding holds about half of it (three quarters from two
// threads on) at most.
void EncodeImage(BitmapImage& image, std::ostream& output, const EncodeSettings& settings, EncoderCoders& coders,
                 ColorModelParams& colorModel, const std::function<void(uint32_t percent)>& progress,
                 std::ostream& console);

// The extra-effort settings EncodeImage uses for these settings.
ExtraEffortSettings ExtraEffortOf(const EncodeSettings& settings);

// The "cmOd" chunk, written only when the first pair is present.
void WriteColorModelChunk(ChunkWriter& writer, const ColorModelParams& params);

// The data stream as "IDAT" chunks: one started here, continued as each fills,
// the last one ended after the checksum.
void WriteDataChunks(ChunkWriter& writer, EncoderCoders& coders, const SampleStreams& streams,
                     const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress);

}  // namespace rvk
