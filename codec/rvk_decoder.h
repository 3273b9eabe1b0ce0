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
#include "model/preview.h"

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

  // What a preview or thumbnail holds: the full image's size and how far the
  // walk got; `verified` when the stream was decoded to its end and its
  // checksum matched (the pixels are then exactly ReadImage's).
  struct PreviewInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    LevelProgress progress;
    bool verified = false;
  };

  // The full-size image that the first `size` bytes of a file hold (any
  // prefix that reaches past the header chunk, or the whole file): the pixels
  // decoded before the bytes ran out are exact, the others filled by
  // FillMissingPixels after the colour model is undone. The chunk the prefix
  // cuts is used as far as it arrived. Only running out of bytes is
  // tolerated: damage still throws what ReadImage throws, and a prefix that
  // ends inside the signature or the header chunk throws "Premature
  // End-Of-File". One thread; the console gets the reconstruction's lines.
  PreviewInfo ReadPreview(const uint8_t* data, size_t size, BitmapImage& image);

  // The image at 1/2^scaleLog2 of its size (SubsampleGrid), decoded only as far
  // as the levels that grid needs (LevelsForScale), from a whole file or a
  // prefix that holds them (else "Premature End-Of-File"). When it needs every
  // level the whole stream is decoded and checked as by ReadImage.
  PreviewInfo ReadThumbnail(const uint8_t* data, size_t size, uint32_t scaleLog2, BitmapImage& thumbnail);

 private:
  // How far a read of a prefix got, in stream positions: the filter bytes,
  // then three per pixel.
  struct PrefixResult {
    uint64_t samples = 0;
    bool verified = false;
    ColorModelParams colorModel;
  };
  static constexpr uint64_t kNoSampleLimit = UINT64_MAX;
  // ReadImage without the inverse colour model, stopping without an error
  // where the input ends or once `sampleLimit` stream positions are final.
  PrefixResult ReadPrefix(std::istream& input, BitmapImage& image, uint64_t sampleLimit);
  PreviewInfo InfoAfter(const PrefixResult& result) const;

  bool PullNextChunk() override {
    if (ReadNextChunk()) return true;
    inputEnded_ = true;
    return false;
  }
  void ProcessDataChunk() override;
  void ContinueDataChunk() override { stream_.AttachChunk(chunkData_.data(), chunkLength_); }
  void ProcessColorModelChunk() override;
  void CheckSupportedImageType() const;
  void UndoColorModel();
  void FreeDecoderBuffers();

  ColorModelParams colorModel_;
  unsigned threads_ = 1;
  // Set while ReadPrefix runs: its stop, and whether the data ran out.
  uint64_t sampleLimit_ = kNoSampleLimit;
  bool readingPrefix_ = false;
  bool inputEnded_ = false;
  StreamDecoder stream_;  // owns the two arithmetic decoders and the history window
};

}  // namespace rvk
