#include "codec/rvk_encoder.h"

#include "container/checksums.h"
#include "codec/encode.h"
#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

RvkEncoder::RvkEncoder() {
  CrcTable();  // one table per process, built before the first chunk
}

void RvkEncoder::SetCompressionLevel(int8_t level) {
  if (level < 0 || level > 3) throw ERvkError(msg::kInvalidCompressionLevel);
  compressionLevel_ = level;
}

void RvkEncoder::CallProgressFunction(uint32_t percent) {
  if (percent > 100) percent = 100;
  // What reached the output by then is an unfinished file, the caller's to discard.
  if (ReportProgress(1, 1, percent)) throw EGraphicsAbort(msg::kAbort);
}

void RvkEncoder::WriteImage(std::ostream& output, BitmapImage& image) {
  // The references live only for this call, whichever way it ends; the working
  // buffers are locals of EncodeImage and go with it.
  struct ReferenceScope {
    RvkEncoder& encoder;
    ReferenceScope(RvkEncoder& e, std::ostream& o, BitmapImage& i) : encoder(e) {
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
  settings.threads = threads;
  settings.extraEffort = extraEffort;
  EncoderCoders coders{distanceCoder_, literalCoder_, extraBits_, codeLengthCoder_};
  EncodeImage(image, output, settings, coders, colorModel_, [this](uint32_t percent) { CallProgressFunction(percent); },
              *console_);
}

}  // namespace rvk
