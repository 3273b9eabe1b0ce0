#include "codec/rvk_decoder.h"

#include <iostream>
#include <sstream>

#include "container/messages.h"
#include "image/clock.h"
#include "image/exceptions.h"
#include "codec/token_pipeline.h"
#include "model/reconstruction.h"

namespace rvk {

RvkDecoder::RvkDecoder() : stream_(*this) {}

RvkDecoder::~RvkDecoder() { FreeDecoderBuffers(); }

void RvkDecoder::SetVerboseOutput(bool on) {
  ChunkReader::SetVerboseOutput(on);
  stream_.SetVerboseOutput(on);
}

void RvkDecoder::SetConsoleStream(std::ostream& console) {
  ChunkReader::SetConsoleStream(console);
  stream_.SetConsoleStream(console);
}

void RvkDecoder::ReadImage(std::istream& input, BitmapImage& image) {
  StartRead(input, &image);
  // A read that failed before its inverse transform must not leave its
  // parameters to be applied to the next file.
  colorModel_ = ColorModelParams{};
  try {
    stream_.AllocateWindow();
    ReadHeader();
    // The first "IDAT" decodes the whole image (ProcessDataChunk).
    while (!endSeen_ && ReadNextChunk()) {
    }
    ClockTime start = ClockNow();
    UndoColorModel();
    ClockTime end = ClockNow();
    *console_ << '\n' << ElapsedMilliseconds(start, end) << " milliseconds DCM" << std::endl;
  } catch (...) {
    FreeDecoderBuffers();
    input_ = nullptr;
    image_ = nullptr;
    throw;
  }
  FreeDecoderBuffers();
  input_ = nullptr;
  image_ = nullptr;
  if (!imageDataSeen_) throw ERvkError(msg::kNoPixelData);
}

void RvkDecoder::ProcessDataChunk() {
  if (imageDataSeen_) throw ERvkError(msg::kMultipleDataSegments);
  imageDataSeen_ = true;
  if (colorType_ == 3 && !paletteSeen_) throw ERvkError(msg::kPlteBeforeIdat);

  // From here on every chunk the bit reader pulls in must be "IDAT".
  inImageData_ = true;
  stream_.StartStream(chunkData_.data(), chunkLength_);

  uint32_t cmf = stream_.ReadByte();
  uint32_t flg = stream_.ReadByte();
  uint32_t method = cmf & 0x0F;
  uint32_t windowSize = 1u << ((cmf >> 4) + 8);
  bool presetDictionary = (flg & 0x20) != 0;
  uint32_t level = flg >> 6;
  if (verboseOutput_) {
    *console_ << " Compression Method: " << method << std::endl;
    *console_ << " WindowSize: " << windowSize << std::endl;
    *console_ << " Preset Dictionary: " << (presetDictionary ? "true" : "false") << std::endl;
    *console_ << " Compression Level: " << level << std::endl;
  }
  if (method != 8) throw ERvkError(msg::kNotDeflateMethod);
  if ((cmf * 256 + flg) % 31 != 0) throw ERvkError(msg::kInvalidIdatFlags);
  if (windowSize > 32768) throw ERvkError(msg::kInvalidCompressionWindow);
  if (presetDictionary) throw ERvkError(msg::kPresetDictionary);

  CheckSupportedImageType();

  // The stages of the data: the stream's blocks decoded into tokens (by a
  // worker thread when there is one), then the reconstruction of the pixels
  // from them in lattice order, then the checksum of the final values.
  stream_.ReadBlockHeader();

  interlacePass_ = 0;
  std::ostream& console = *console_;
  uint32_t checksum;
  {
    // What the decoding prints (block headers, chunks) travels with the tokens,
    // so that it appears where it would if one byte were decoded at a time.
    std::ostringstream capture;
    struct Restore {
      RvkDecoder& decoder;
      std::ostream& console;
      ~Restore() {
        decoder.console_ = &console;
        decoder.stream_.SetConsoleStream(console);
        decoder.stream_.CaptureConsole(nullptr);
      }
    } restore{*this, console};
    if (verboseOutput_ && threads_ >= 2) {
      console_ = &capture;
      stream_.SetConsoleStream(capture);
      stream_.CaptureConsole(&capture);
    }
    auto progress = [this](uint32_t percent) { CallProgressFunction(percent); };
    const uint32_t width = image_->Width(), height = image_->Height();
    if (threads_ >= 2) {
      PipelinedTokens tokens(stream_, width, height);
      ReconstructFromTokens(*image_, tokens, progress, console);
      checksum = tokens.Checksum();
    } else {
      // One pass that pulls each byte as it is predicted: the prediction runs
      // in the shadow of the range decoder's division, which splitting the two
      // on one thread would lose.
      ReconstructImage(*image_, stream_, progress, console);
      checksum = stream_.Checksum();
    }
    console << capture.str();
  }

  stream_.EndOfStream(checksum);
  inImageData_ = false;
}


void RvkDecoder::ReadInfo(std::istream& input, uint32_t& width, uint32_t& height) {
  StartRead(input, nullptr);
  try {
    ReadHeader();
  } catch (...) {
    FreeChunkBuffer();
    input_ = nullptr;
    throw;
  }
  FreeChunkBuffer();
  input_ = nullptr;
  CheckSupportedImageType();
  width = width_;
  height = height_;
}

// The reconstruction rebuilds 3-byte pixels in one progressive pass; other
// layouts are never written by the encoder and are refused before any pixel.
void RvkDecoder::CheckSupportedImageType() const {
  if (colorType_ != 2 || bitDepth_ != 8 || interlaceMethod_ != 0) throw ERvkError(msg::kUnsupportedImageType);
}

void RvkDecoder::ProcessColorModelChunk() {
  if (chunkLength_ == 0) throw ERvkError(msg::kColorModelChunkEmpty);
  ColorModelParams params = UnpackColorModel(chunkData_[0]);
  // A field of 3 would address a byte past the 3-byte pixel.
  if (!ColorModelParamsValid(params)) throw ERvkError(msg::kInvalidColorModelParameter);
  colorModel_ = params;
}

void RvkDecoder::UndoColorModel() {
  if (colorModel_.target1 == colorModel_.source1 && colorModel_.target2 == colorModel_.source2) return;
  if (image_->BitCount() != 24) throw ERvkError(msg::kColorModelNeeds24Bits);
  UndoColorModelPixels(*image_, colorModel_);
}

void RvkDecoder::FreeDecoderBuffers() {
  FreeChunkBuffer();
  stream_.FreeWindow();
}

}  // namespace rvk
