#include "codec/rvk_decoder.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "image/clock.h"
#include "image/exceptions.h"
#include "codec/token_pipeline.h"
#include "model/reconstruction.h"

namespace rvk {

namespace {

// Ends a thumbnail's decoding once its levels are final; not an error, so no
// kind of std::exception that a caller could mistake for one.
struct SampleLimitReached {};

// The data-stream decoder as ReconstructImage pulls it, stopping after `limit`
// final samples. Only the thumbnail decoding pays for the count's test.
class SampleLimitedStream {
 public:
  using Cursor = StreamDecoder::Cursor;
  SampleLimitedStream(StreamDecoder& stream, uint64_t limit) : stream_(stream), limit_(limit) {}

  uint8_t NextByte() { return stream_.NextByte(); }
  bool ResidualFlag() const { return stream_.ResidualFlag(); }
  uint32_t NeighbourMode() const { return stream_.NeighbourMode(); }
  Cursor OpenCursor() const { return stream_.OpenCursor(); }
  void CloseCursor(const Cursor& cursor) { stream_.CloseCursor(cursor); }
  PulledByte Pull(Cursor& cursor) { return stream_.Pull(cursor); }
  void StoreOutput(uint8_t value) {
    stream_.StoreOutput(value);
    if (stream_.Produced() >= limit_) throw SampleLimitReached{};
  }

 private:
  StreamDecoder& stream_;
  const uint64_t limit_;
};

// Reads bytes held in memory in place.
class MemoryInput : public std::streambuf {
 public:
  MemoryInput(const uint8_t* data, size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

constexpr uint8_t kSignature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kChunkFraming = 12;  // length, type, CRC

// A prefix of a file made readable: its last chunk, when the prefix cuts it,
// closed where the bytes end so that the reader sees a shorter whole chunk.
struct ClosedPrefix {
  const uint8_t* data;
  size_t size;
  std::vector<uint8_t> storage;  // the rebuilt bytes, when the cut chunk was image data
};

// A cut "IDAT" keeps the data that arrived under a CRC computed here, which
// is all a prefix can offer; CRC bytes that did arrive must still agree. Any
// other cut chunk is left out. A cut signature or header chunk is an error:
// there is no image to show yet.
ClosedPrefix ClosePrefix(const uint8_t* data, size_t size) {
  const size_t signature = size < sizeof kSignature ? size : sizeof kSignature;
  if (signature > 0 && std::memcmp(data, kSignature, signature) != 0) throw ERvkError(msg::kNotRvkLsFile);
  if (size <= sizeof kSignature) throw ERvkError(msg::kPrematureEndOfFile);
  size_t position = sizeof kSignature;
  for (bool first = true; position < size; first = false) {
    const size_t left = size - position;
    if (left >= 4 && GetBigEndian32(data + position) > 0x7FFFFFFFu) break;  // the reader refuses it
    const uint64_t length = left >= 4 ? GetBigEndian32(data + position) : 0;
    if (left >= 8 && length + kChunkFraming <= left) {
      position += kChunkFraming + length;
      continue;
    }
    const uint8_t* type = left >= 8 ? data + position + 4 : nullptr;
    if (first) {
      if (type != nullptr && std::memcmp(type, "IHDR", 4) != 0) throw ERvkError(msg::kMissingIhdrBlock);
      throw ERvkError(msg::kPrematureEndOfFile);
    }
    if (type == nullptr || std::memcmp(type, "IDAT", 4) != 0) return {data, position, {}};
    const size_t arrived = static_cast<size_t>(length < left - 8 ? length : left - 8);
    const uint32_t crc = ChunkCrc(type, type + 4, arrived);
    if (arrived == length) {
      uint8_t expected[4];
      PutBigEndian32(expected, crc);
      if (std::memcmp(expected, type + 4 + length, left - 8 - length) != 0) throw ERvkError(msg::kInvalidCrc);
    }
    ClosedPrefix closed{nullptr, 0, std::vector<uint8_t>(position + kChunkFraming + arrived)};
    uint8_t* out = closed.storage.data();
    std::memcpy(out, data, position);
    PutBigEndian32(out + position, static_cast<uint32_t>(arrived));
    std::memcpy(out + position + 4, type, 4 + arrived);
    PutBigEndian32(out + position + 8 + arrived, crc);
    closed.data = out;
    closed.size = closed.storage.size();
    return closed;
  }
  return {data, size, {}};
}

}  // namespace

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
    if (threads_ >= 2 && sampleLimit_ == kNoSampleLimit && !readingPrefix_) {
      PipelinedTokens tokens(stream_, width, height);
      ReconstructFromTokens(*image_, tokens, progress, console);
      checksum = tokens.Checksum();
    } else {
      // One pass that pulls each byte as it is predicted: the prediction runs
      // in the shadow of the range decoder's division, which splitting the two
      // on one thread would lose.
      if (sampleLimit_ != kNoSampleLimit) {
        SampleLimitedStream limited(stream_, sampleLimit_);
        ReconstructImage(*image_, limited, progress, console);
      } else {
        ReconstructImage(*image_, stream_, progress, console);
      }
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

RvkDecoder::PrefixResult RvkDecoder::ReadPrefix(std::istream& input, BitmapImage& image, uint64_t sampleLimit) {
  StartRead(input, &image);
  colorModel_ = ColorModelParams{};
  readingPrefix_ = true;
  sampleLimit_ = sampleLimit;
  inputEnded_ = false;
  struct Finish {
    RvkDecoder& decoder;
    ~Finish() {
      decoder.FreeDecoderBuffers();
      decoder.input_ = nullptr;
      decoder.image_ = nullptr;
      decoder.inImageData_ = false;
      decoder.readingPrefix_ = false;
      decoder.sampleLimit_ = kNoSampleLimit;
    }
  } finish{*this};

  PrefixResult result;
  try {
    stream_.AllocateWindow();
    ReadHeader();
    while (!endSeen_ && ReadNextChunk()) {
    }
    // A file that ends properly without image data is no preview either.
    if (endSeen_ && !imageDataSeen_) throw ERvkError(msg::kNoPixelData);
    result.verified = imageDataSeen_;
  } catch (const SampleLimitReached&) {
  } catch (const std::exception& e) {
    // Running out of bytes, and only that, ends a prefix.
    if (!inputEnded_ || std::strcmp(e.what(), msg::kPrematureEndOfFile) != 0) throw;
  }
  result.samples = imageDataSeen_ ? stream_.Produced() : 0;
  result.colorModel = colorModel_;
  return result;
}

RvkDecoder::PreviewInfo RvkDecoder::InfoAfter(const PrefixResult& result) const {
  PreviewInfo info;
  info.width = width_;
  info.height = height_;
  // A pixel counts once all three of its samples are final.
  const uint64_t pixels = result.samples > height_ ? (result.samples - height_) / 3 : 0;
  info.progress = ProgressAfterPixels(width_, height_, pixels);
  info.verified = result.verified;
  return info;
}

RvkDecoder::PreviewInfo RvkDecoder::ReadPreview(const uint8_t* data, size_t size, BitmapImage& image) {
  const ClosedPrefix prefix = ClosePrefix(data, size);
  MemoryInput bytes(prefix.data, prefix.size);
  std::istream input(&bytes);
  PrefixResult result = ReadPrefix(input, image, kNoSampleLimit);
  // A prefix may end before the image data would have refused the image.
  CheckSupportedImageType();
  const PreviewInfo info = InfoAfter(result);

  ClockTime start = ClockNow();
  if (ColorModelActive(result.colorModel) || result.colorModel.target2 != result.colorModel.source2)
    UndoColorModelPixels(image, result.colorModel);
  ClockTime end = ClockNow();
  *console_ << '\n' << ElapsedMilliseconds(start, end) << " milliseconds DCM" << std::endl;
  FillMissingPixels(image, info.progress);
  return info;
}

RvkDecoder::PreviewInfo RvkDecoder::ReadThumbnail(const uint8_t* data, size_t size, uint32_t scaleLog2,
                                                  BitmapImage& thumbnail) {
  const ClosedPrefix prefix = ClosePrefix(data, size);
  uint32_t width = 0, height = 0;
  {
    MemoryInput bytes(prefix.data, prefix.size);
    std::istream input(&bytes);
    ReadInfo(input, width, height);
  }
  const uint32_t levels = PreviewLevelCount(width, height);
  const uint32_t needed = LevelsForScale(width, height, scaleLog2);
  // The last level ends the stream, which is then checked as ReadImage checks it.
  const uint64_t limit =
      needed == levels ? kNoSampleLimit : height + 3 * PixelsThroughLevel(width, height, needed);

  MemoryInput bytes(prefix.data, prefix.size);
  std::istream input(&bytes);
  BitmapImage image;
  PrefixResult result = ReadPrefix(input, image, limit);
  if (limit == kNoSampleLimit ? !result.verified : result.samples < limit)
    throw ERvkError(msg::kPrematureEndOfFile);
  const PreviewInfo info = InfoAfter(result);

  SubsampleGrid(image, scaleLog2, thumbnail);
  if (ColorModelActive(result.colorModel) || result.colorModel.target2 != result.colorModel.source2)
    UndoColorModelPixels(thumbnail, result.colorModel);
  return info;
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
