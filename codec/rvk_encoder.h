#pragma once
// The RVK-LS encoder: settings, the owned entropy coders, and WriteImage.
#include <cstdint>
#include <iostream>
#include <ostream>

#include "entropy/huffman_encoder.h"
#include "entropy/range_encoder.h"
#include "image/bitmap_image.h"
#include "image/coder.h"
#include "model/color_model.h"

namespace rvk {

class RvkEncoder : public BitmapImageEncoder {
 public:
  RvkEncoder();
  ~RvkEncoder() override = default;
  RvkEncoder(const RvkEncoder&) = delete;
  RvkEncoder& operator=(const RvkEncoder&) = delete;

  // Analyse replacement of LZ matches by literals; -R clears it.
  bool lzReplacementAnalysis = true;
  // Statistical splitting of LZ blocks; -S sets it.
  bool lzStatistics = false;
  // Run the colour-model analysis; -C clears it.
  bool colorModelPass = true;
  // Extra effort (-X): smaller files in the same format, at several times the
  // time; with compression level 3 (-M) it repeats its parse until the file
  // stops shrinking.
  bool extraEffort = false;
  // Worker threads (-T); the file is the same for any count.
  unsigned threads = 1;

  // 0..3; anything else throws ERvkError (msg::kInvalidCompressionLevel) and keeps the setting.
  void SetCompressionLevel(int8_t level);
  int8_t CompressionLevel() const { return compressionLevel_; }
  // true allows every row-filter type, false type 0 only; the output is the same either way.
  void SetUsePredictors(bool use) { predictorMask_ = use ? 0xFFFFFFFFu : 1u; }
  uint32_t PredictorMask() const { return predictorMask_; }

  // Pass 1 of 1, percent clamped to 100; a callback that sets the cancel flag
  // ends the encoding with EGraphicsAbort (msg::kAbort).
  void CallProgressFunction(uint32_t percent);

  // Encodes the whole image. Every working buffer is released on every exit and
  // exceptions pass through unchanged; nothing is written before the analysis is done.
  // The image is left colour-transformed.
  void WriteImage(std::ostream& output, BitmapImage& image) override;

  // The colour model of the last WriteImage (all zero before).
  const ColorModelParams& ColorModel() const { return colorModel_; }

  // Where the statistics lines go; standard output unless changed.
  void SetStatisticsStream(std::ostream& console) { console_ = &console; }

 private:
  ColorModelParams colorModel_;
  BitmapImage* image_ = nullptr;
  std::ostream* output_ = nullptr;
  ACEncoder distanceCoder_;
  ACEncoder literalCoder_;
  bitBufferOutput extraBits_;
  HuffmanEncoder codeLengthCoder_;
  uint32_t predictorMask_ = 0xFFFFFFFFu;
  int8_t compressionLevel_ = 2;
  std::ostream* console_ = &std::cout;
};

}  // namespace rvk
