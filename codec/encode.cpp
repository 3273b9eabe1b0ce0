#include "codec/encode.h"

#include <vector>

#include "codec/chunk_stream_sink.h"
#include "container/byte_order.h"
#include "container/chunk_writer.h"
#include "entropy/deflate_tables.h"
#include "entropy/messages.h"
#include "image/clock.h"
#include "image/exceptions.h"
#include "model/color_model_choice.h"
#include "model/messages.h"
#include "model/model_selection.h"

namespace rvk {

namespace {

void WriteHeaderChunk(ChunkWriter& writer, const BitmapImage& image) {
  uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};  // 8-bit RGB, no interlace
  PutBigEndian32(header, image.Width());
  PutBigEndian32(header + 4, image.Height());
  writer.StartChunk("IHDR");
  writer.WriteBlock(header, sizeof header);
  writer.EndChunk();
}

void WriteEndChunk(ChunkWriter& writer) {
  writer.StartChunk("IEND");
  writer.EndChunk();
}

}  // namespace

uint32_t SearchLimitOf(int8_t compressionLevel) {
  switch (compressionLevel) {
    case 0: return 1;
    case 1: return 64;
    case 2: return 128;
    case 3: return 0xFFFFFFFFu;
    default: throw ERvkError(msg::kInvalidCompressionLevel);
  }
}

void WriteColorModelChunk(ChunkWriter& writer, const ColorModelParams& params) {
  if (!ColorModelActive(params)) return;
  const uint8_t payload = PackColorModel(params);
  writer.StartChunk("cmOd");
  writer.WriteBlock(&payload, 1);
  writer.EndChunk();
}

void WriteDataChunks(ChunkWriter& writer, EncoderCoders& coders, const SampleStreams& streams,
                     const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress) {
  ChunkStreamSink sink(writer);
  writer.StartChunk("IDAT");
  WriteImageData(sink, coders, streams, settings, progress);
  writer.EndChunk();
}

ExtraEffortSettings ExtraEffortOf(const EncodeSettings& settings) {
  ExtraEffortSettings extra;
  extra.compressionLevel = settings.compressionLevel;
  // The first prices come from the default parse; its level-2 search is good enough for that.
  extra.searchLimit = SearchLimitOf(2);
  extra.passes = 4;
  // -M goes on from the same passes, so its file is never larger.
  extra.iterate = settings.compressionLevel == 3;
  return extra;
}

void EncodeImage(BitmapImage& image, std::ostream& output, const EncodeSettings& settings, EncoderCoders& coders,
                 ColorModelParams& colorModel, const std::function<void(uint32_t percent)>& progress,
                 std::ostream& console) {
  // The modelling reads 3-byte pixels; the programs expand everything else first.
  if (image.BitCount() != 24) throw ERvkError(msg::kEncoderNeeds24Bit);
  ChunkWriter writer(output);
  const uint32_t searchLimit = SearchLimitOf(settings.compressionLevel);
  const ClockTime start = ClockNow();

  // 1. Colour model: up to two channel subtractions, applied in place.
  colorModel = ColorModelParams{};
  if (settings.colorModelPass) {
    colorModel = ChooseColorModel(image, settings.threads);
    PrintColorModelStatistics(console, ElapsedMilliseconds(start, ClockNow()), colorModel);
  }

  // 2. Model selection: raw or predicted per lattice, a predictor per lattice
  //    row. Neither byte stream is held whole: the data stream below has the
  //    plan produce them a segment at a time from the image.
  ModelPlan plan;
  PlanModel(image, settings.predictorMask, start, console, plan, settings.threads);

  // 3. The file: header chunks, then the matcher and range coder's data stream.
  writer.WriteSignature();
  WriteHeaderChunk(writer, image);
  WriteColorModelChunk(writer, colorModel);

  if (settings.extraEffort) {
    // The cost parse looks across the whole stream: both streams are held whole.
    std::vector<uint8_t> samples(size_t{plan.length} + kSampleSlack, 0);
    std::vector<uint8_t> residuals(plan.length, 0);
    plan.Fill(0, plan.length, samples.data(), residuals.data());
    SampleStreams whole;
    whole.samples = samples.data();
    whole.residuals = residuals.data();
    whole.length = plan.length;
    whole.segments = &plan.segments;
    whole.image = &image;
    // Once a pass shows which bytes stay literals, each lattice row's
    // predictor is chosen again by the cost of those bytes under its lattice's
    // statistics; only the filter bytes change among the samples.
    auto revise = [&](const std::vector<uint8_t>& literal) -> uint32_t {
      const std::vector<uint8_t> before = plan.filter;
      RefineRowModes(plan, settings.threads, literal.data());
      plan.Fill(0, plan.length, samples.data(), residuals.data());
      return plan.filter == before ? 0 : static_cast<uint32_t>(plan.filter.size());
    };
    ChunkStreamSink sink(writer);
    writer.StartChunk("IDAT");
    WriteImageDataExtra(sink, coders, whole, ExtraEffortOf(settings), progress, revise);
    writer.EndChunk();
    WriteEndChunk(writer);
    return;
  }

  SampleStreams sampleStreams;
  sampleStreams.length = plan.length;
  sampleStreams.segments = &plan.segments;
  sampleStreams.image = &image;
  sampleStreams.source = &plan;
  const StreamSettings streamSettings{settings.compressionLevel, searchLimit, settings.lzReplacementAnalysis,
                                      settings.lzStatistics, settings.threads};
  WriteDataChunks(writer, coders, sampleStreams, streamSettings, progress);
  WriteEndChunk(writer);
}

}  // namespace rvk
