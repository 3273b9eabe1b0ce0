#pragma once
// The container side of reading an RVK-LS file: signature, chunk framing with
// its CRC test, the chunk order rules and the handlers of the header, palette
// and ancillary chunks. The image data and the colour-model chunk belong to
// the decoder above (codec/rvk_decoder.h), which the hooks below call.
#include <cstdint>
#include <iostream>
#include <istream>
#include <vector>

#include "image/bitmap_image.h"
#include "image/checked_size.h"
#include "image/coder.h"

namespace rvk {

class ChunkReader : public BitmapImageDecoder {
 public:
  ChunkReader();
  ~ChunkReader() override = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Lists every chunk and its fields on the console.
  virtual void SetVerboseOutput(bool on) { verboseOutput_ = on; }
  // Where the timing lines and the listing go; standard output unless changed.
  // A stream without a buffer (std::ostream(nullptr)) silences them.
  virtual void SetConsoleStream(std::ostream& console) { console_ = &console; }

  // Largest image, in pixels, that ReadImage shapes; checked against the header
  // before anything is allocated. Capped at kMaxImagePixels, which is the default.
  void SetPixelLimit(uint64_t pixels);
  uint64_t PixelLimit() const { return pixelLimit_; }

  // Values kept from the ancillary chunks (not cleared between reads).
  uint8_t BackgroundRed() const { return backgroundRed_; }
  uint8_t BackgroundGreen() const { return backgroundGreen_; }
  uint8_t BackgroundBlue() const { return backgroundBlue_; }
  uint8_t BackgroundGrey() const { return backgroundGrey_; }
  double Gamma() const { return gamma_; }

 protected:
  // Starts a file: no chunk seen yet. Without an image, only the header is
  // read: its fields are checked but nothing is shaped.
  void StartRead(std::istream& input, BitmapImage* image);
  // The signature and the first chunk, which must be the header.
  void ReadHeader();

  // The chunk reader.
  void CheckSignature();
  bool ReadNextChunk();  // false when the input ended before a chunk
  void ReadChunkData(uint32_t length, bool& complete);
  void FreeChunkBuffer();
  void CallProgressFunction(uint32_t percent);

  // The decoder's part: the first "IDAT" chunk (which decodes the whole
  // stream, pulling the chunks that follow), each further "IDAT" chunk that
  // pull reads, and the "cmOd" chunk.
  virtual void ProcessDataChunk() = 0;
  virtual void ContinueDataChunk() = 0;
  virtual void ProcessColorModelChunk() = 0;

  // Critical chunks (header_chunks.cpp).
  void ProcessHeaderChunk();
  void ProcessPaletteChunk();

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

  uint8_t backgroundRed_ = 0;
  uint8_t backgroundGreen_ = 0;
  uint8_t backgroundBlue_ = 0;
  uint8_t backgroundGrey_ = 0;

  uint32_t chunkLength_ = 0;
  uint8_t chunkType_[4] = {};
  std::vector<uint8_t> chunkData_;  // grows to the longest chunk seen; chunkLength_ bytes valid
  uint32_t chunkCrc_ = 0;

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
