#pragma once
// The RVK-LS decoder: the container's chunks, then per stage the data stream,
// the reconstruction of the pixels and the inverse colour model.
#include <cstdint>
#include <istream>
#include <ostream>

#include "container/chunk_reader.h"
#include "entropy/stream_decoder.h"
#include "image/bitmap_image.h"
#include "model/color_model.h"

namespace rvk {

class RvkDecoder : public ChunkReader, private StreamChunkSource {
 public:
  RvkDecoder();
  ~RvkDecoder() override;

  void SetVerboseOutput(bool on) override;
  void SetConsoleStream(std::ostream& console) override;

  // Reads one file into `image`. Throws ERvkError (container/messages.h,
  // entropy/messages.h) and the image's own exceptions; the image keeps what
  // was stored in it before a failure.
  void ReadImage(std::istream& input, BitmapImage& image) override;

  // Worker threads for the data stream: with 2 or more, the entropy decoding
  // runs on its own thread ahead of the reconstruction. The pixels are the same.
  void SetThreads(unsigned threads) { threads_ = threads; }

  // The signature and header only, with the checks and messages of ReadImage,
  // and whether this decoder reconstructs such an image; no pixel work.
  void ReadInfo(std::istream& input, uint32_t& width, uint32_t& height);

 private:
  bool PullNextChunk() override { return ReadNextChunk(); }
  void ProcessDataChunk() override;
  void ContinueDataChunk() override { stream_.AttachChunk(chunkData_.data(), chunkLength_); }
  void ProcessColorModelChunk() override;
  void CheckSupportedImageType() const;
  void UndoColorModel();
  void FreeDecoderBuffers();

  ColorModelParams colorModel_;
  unsigned threads_ = 1;
  StreamDecoder stream_;  // owns the two arithmetic decoders and the history window
};

}  // namespace rvk
