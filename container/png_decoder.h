#pragma once
// The RVK-LS reader: signature, chunk framing with its CRC test, the chunk
// order rules, the handlers of every known chunk, and the inverse colour model.
#include <cstdint>
#include <iostream>
#include <istream>
#include <vector>

#include "entropy/stream_decoder.h"
#include "image/bitmap_image.h"
#include "image/checked_size.h"
#include "image/coder.h"
#include "model/color_model.h"

namespace rvk {

class PngDecoder : public BitmapImageDecoder, private StreamChunkSource {
 public:
  PngDecoder();
  ~PngDecoder() override;
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // Lists every chunk and its fields on the console.
  void SetVerboseOutput(bool on);
  // Where the timing lines and the listing go; standard output unless changed.
  // A stream without a buffer (std::ostream(nullptr)) silences them.
  void SetConsoleStream(std::ostream& console) {
    console_ = &console;
    stream_.SetConsoleStream(console);
  }

  // Largest image, in pixels, that ReadImage shapes; checked against the header
  // before anything is allocated. Capped at kMaxImagePixels, which is the default.
  void SetPixelLimit(uint64_t pixels);
  uint64_t PixelLimit() const { return pixelLimit_; }

  // Reads one file into `image`. Throws EPngError (container/messages.h,
  // entropy/messages.h) and the image's own exceptions; the image keeps what
  // was stored in it before a failure.
  void ReadImage(std::istream& input, BitmapImage& image) override;

  // Values kept from the ancillary chunks (not cleared between reads).
  uint8_t BackgroundRed() const { return backgroundRed_; }
  uint8_t BackgroundGreen() const { return backgroundGreen_; }
  uint8_t BackgroundBlue() const { return backgroundBlue_; }
  uint8_t BackgroundGrey() const { return backgroundGrey_; }
  double Gamma() const { return gamma_; }

 private:
  // The chunk reader.
  void CheckSignature();
  bool ReadNextChunk();  // false when the input ended before a chunk
  bool PullNextChunk() override { return ReadNextChunk(); }
  void ReadChunkData(uint32_t length, bool& complete);
  void FreeDecoderBuffers();
  void CallProgressFunction(uint32_t percent);
  void ProcessColorModelChunk();
  void UndoColorModel();

  // Critical chunks (header_chunks.cpp).
  void ProcessHeaderChunk();
  void ProcessPaletteChunk();
  void ProcessDataChunk();

  // Ancillary chunks (ancillary_chunks.cpp).
  void ProcessBackgroundChunk();
  void ProcessGammaChunk();
  void ProcessChromaticitiesChunk();
  void ProcessHistogramChunk();
  void ProcessSignificantBitsChunk();
  void ProcessTransparencyChunk();
  void ProcessPhysicalSizeChunk();
  void ProcessTimeChunk();
  void ProcessTextChunk();
  void ProcessCompressedTextChunk();

  bool ChunkTypeIs(const char* type) const;

  ColorModelParams colorModel_;
  uint8_t backgroundRed_ = 0;
  uint8_t backgroundGreen_ = 0;
  uint8_t backgroundBlue_ = 0;
  uint8_t backgroundGrey_ = 0;

  uint32_t chunkLength_ = 0;
  uint8_t chunkType_[4] = {};
  std::vector<uint8_t> chunkData_;  // grows to the longest chunk seen; chunkLength_ bytes valid
  uint32_t chunkCrc_ = 0;

  StreamDecoder stream_;  // owns the two arithmetic decoders and the history window

  std::istream* input_ = nullptr;
  BitmapImage* image_ = nullptr;
  bool verboseOutput_ = false;
  std::ostream* console_ = &std::cout;
  uint64_t pixelLimit_ = kMaxImagePixels;
  uint32_t paletteEntryCount_ = 0;
  bool inImageData_ = false;

  uint32_t height_ = 0;
  uint32_t width_ = 0;
  uint8_t bitDepth_ = 0;
  int32_t colorType_ = 0;
  uint8_t compressionMethod_ = 0;
  uint8_t filterMethod_ = 0;
  uint8_t interlaceMethod_ = 0;

  // No row buffers: the reconstruction writes straight into the image rows.
  uint32_t interlacePass_ = 0;

  double gamma_ = 0.0;

  bool imageDataSeen_ = false;
  bool paletteSeen_ = false;
  bool headerSeen_ = false;
  bool endSeen_ = false;
};

}  // namespace rvk
