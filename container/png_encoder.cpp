#include "container/png_encoder.h"

#include "container/checksums.h"
#include "container/messages.h"
#include "entropy/stream_writer.h"
#include "image/exceptions.h"
#include "model/model_selection.h"

namespace rvk {

PngEncoder::PngEncoder() {
  CrcTable();  // one table per process, built before the first chunk
}

void PngEncoder::SetCompressionLevel(int8_t level) {
  if (level < 0 || level > 3) throw EPngError(msg::kInvalidCompressionLevel);
  compressionLevel_ = level;
}

void PngEncoder::CallProgressFunction(uint32_t percent) {
  if (percent > 100) percent = 100;
  ReportProgress(1, 1, percent);  // cancelling an encoding is not supported
}

void PngEncoder::WriteImage(std::ostream& output, BitmapImage& image) {
  // The references live only for this call, whichever way it ends; the working
  // buffers are locals of EncodeImage and go with it.
  struct ReferenceScope {
    PngEncoder& encoder;
    ReferenceScope(PngEncoder& e, std::ostream& o, BitmapImage& i) : encoder(e) {
      encoder.output_ = &o;
      encoder.image_ = &i;
    }
    ~ReferenceScope() {
      encoder.output_ = nullptr;
      encoder.image_ = nullptr;
    }
  } scope(*this, output, image);

  EncodeSettings settings;
  settings.compressionLevel = compressionLevel_;
  settings.predictorMask = predictorMask_;
  settings.colorModelPass = colorModelPass;
  settings.lzReplacementAnalysis = lzReplacementAnalysis;
  settings.lzStatistics = lzStatistics;
  EncoderCoders coders{distanceCoder_, literalCoder_, extraBits_, codeLengthCoder_};
  EncodeImage(image, output, settings, coders, colorModel_, [this](uint32_t percent) { CallProgressFunction(percent); },
              *console_);
}

}  // namespace rvk
