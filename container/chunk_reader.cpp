/*
 * Reads a file as a fixed signature followed by chunks, each made of a 4-byte big-endian length, a
 * 4-byte type, the data and a 4-byte CRC over type and data. Every chunk's CRC is checked before
 * anything acts on it, and then the chunk is dispatched by type to a handler. The flags that
 * StartRead resets enforce chunk order: a header must come first, and while inImageData_ is set,
 * only image-data chunks may follow. The expected call order is StartRead, then ReadHeader, then
 * ReadNextChunk until it returns false.
 */
#include "container/chunk_reader.h"

#include <cstring>
#include <iostream>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

constexpr uint8_t kSignature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};
// Declared lengths above 2^31 - 1 throw before anything is allocated.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// A declared length is only a claim: the buffer grows by this much as bytes
// actually arrive, so a tiny file cannot make us allocate gigabytes.
constexpr uint32_t kReadPiece = 1u << 20;

// Reads up to n bytes; returns how many arrived.
uint32_t ReadUpTo(std::istream& input, uint8_t* destination, uint32_t n) {
  input.read(reinterpret_cast<char*>(destination), n);
  return static_cast<uint32_t>(input.gcount());
}

}  // namespace

// The CRC table is built here so that the first chunk does not pay for it.
ChunkReader::ChunkReader() { CrcTable(); }

// The limit is capped at kMaxImagePixels.
void ChunkReader::SetPixelLimit(uint64_t pixels) { pixelLimit_ = pixels < kMaxImagePixels ? pixels : kMaxImagePixels; }

void ChunkReader::StartRead(std::istream& input, BitmapImage* image) {
  input_ = &input;
  image_ = image;
  // These are the order flags. Stored values such as the background colour and gamma are not
  // cleared here.
  imageDataSeen_ = paletteSeen_ = headerSeen_ = endSeen_ = inImageData_ = false;
  paletteEntryCount_ = 0;
}

void ChunkReader::ReadHeader() {
  CheckSignature();
  ReadNextChunk();
  // ReadNextChunk already throws when the first chunk is not a header. This check covers input
  // that ends before the first chunk's length field.
  if (!headerSeen_) throw ERvkError(msg::kMissingIhdrBlock);
}

void ChunkReader::CheckSignature() {
  uint8_t bytes[sizeof kSignature];
  // A file shorter than the signature fails here as well, with the same message.
  if (ReadUpTo(*input_, bytes, sizeof bytes) != sizeof bytes || std::memcmp(bytes, kSignature, sizeof bytes) != 0)
    throw ERvkError(msg::kNotRvkLsFile);
}

bool ChunkReader::ChunkTypeIs(const char* type) const { return std::memcmp(chunkType_, type, 4) == 0; }

void ChunkReader::ReadChunkData(uint32_t length, bool& complete) {
  uint32_t got = 0;
  while (got < length) {
    uint32_t piece = length - got < kReadPiece ? length - got : kReadPiece;
    // The buffer grows only and never shrinks, so chunkLength_ rather than chunkData_.size() is
    // the chunk's size. A 0x7FFFFFFF claim in a 100-byte file grows the buffer to 1 MiB at most.
    if (chunkData_.size() < size_t{got} + piece) chunkData_.resize(size_t{got} + piece);
    uint32_t arrived = ReadUpTo(*input_, chunkData_.data() + got, piece);
    got += arrived;
    if (arrived < piece) break;
  }
  complete = got == length;
  chunkLength_ = length;
  if (!complete) chunkLength_ = got;  // the CRC below covers what arrived
}

bool ChunkReader::ReadNextChunk() {
  uint8_t field[4];
  // false means fewer than 4 length bytes arrived. This covers both a clean end of input and a
  // file cut inside a length field.
  if (ReadUpTo(*input_, field, 4) < 4) return false;
  uint32_t declaredLength = GetBigEndian32(field);
  if (declaredLength > kMaxChunkLength) throw ERvkError(msg::kBlockLengthTooLarge);

  // The type is zeroed first so that a type cut short still gives a defined CRC input.
  std::memset(chunkType_, 0, sizeof chunkType_);
  uint32_t typeBytes = ReadUpTo(*input_, chunkType_, 4);
  // A chunk cut short by the end of the file fails its CRC test.
  bool complete = typeBytes == 4;
  // chunkLength_ is reset so that a chunk without its whole type is checksummed over its type
  // bytes alone.
  chunkLength_ = 0;
  if (complete) ReadChunkData(declaredLength, complete);
  uint8_t crcField[4] = {};
  if (complete) complete = ReadUpTo(*input_, crcField, 4) == 4;
  // A missing CRC field reads as 0, and complete is already false, so the chunk throws anyway.
  chunkCrc_ = GetBigEndian32(crcField);
  uint32_t computed = ChunkCrc(chunkType_, chunkData_.data(), chunkLength_);

  // The listing is printed before the CRC verdict, so a damaged chunk still appears in verbose
  // output.
  if (verboseOutput_) {
    *console_ << "{" << std::endl;
    *console_ << " Block Type: ";
    console_->write(reinterpret_cast<const char*>(chunkType_), typeBytes);
    *console_ << std::endl;
    *console_ << " Length: " << declaredLength << std::endl;
    *console_ << " Block CRC: " << std::hex << chunkCrc_ << std::dec << std::endl;
    *console_ << " Calculated CRC: " << std::hex << computed << std::dec << std::endl;
  }
  if (!complete || computed != chunkCrc_) throw ERvkError(msg::kInvalidCrc);

  if (inImageData_) {
    // Inside image data, only another image-data chunk may follow, and it is passed on as a
    // continuation.
    if (!ChunkTypeIs("IDAT")) throw ERvkError(msg::kIdatBlockExpected);
    ContinueDataChunk();
  } else if (!headerSeen_ && !ChunkTypeIs("IHDR")) {
    throw ERvkError(msg::kMissingIhdrBlock);
  } else if (ChunkTypeIs("IHDR")) {
    ProcessHeaderChunk();
  } else if (ChunkTypeIs("IDAT")) {
    ProcessDataChunk();
  } else if (ChunkTypeIs("PLTE")) {
    ProcessPaletteChunk();
  } else if (ChunkTypeIs("IEND")) {
    endSeen_ = true;
  } else if (ChunkTypeIs("bKGD")) {
    ProcessBackgroundChunk();
  } else if (ChunkTypeIs("gAMA")) {
    ProcessGammaChunk();
  } else if (ChunkTypeIs("cHRM")) {
    ProcessChromaticitiesChunk();
  } else if (ChunkTypeIs("hIST")) {
    ProcessHistogramChunk();
  } else if (ChunkTypeIs("sBIT")) {
    ProcessSignificantBitsChunk();
  } else if (ChunkTypeIs("tRNS")) {
    ProcessTransparencyChunk();
  } else if (ChunkTypeIs("pHYs")) {
    ProcessPhysicalSizeChunk();
  } else if (ChunkTypeIs("tIME")) {
    ProcessTimeChunk();
  } else if (ChunkTypeIs("tEXt")) {
    ProcessTextChunk();
  } else if (ChunkTypeIs("zTXt")) {
    ProcessCompressedTextChunk();
  } else if (ChunkTypeIs("cmOd")) {
    ProcessColorModelChunk();
  } else if ((chunkType_[0] & 0x20) == 0) {
    // Upper-case first letter: a chunk we would have to understand.
    throw ERvkError(msg::kUnknownCriticalChunk);
  }

  if (verboseOutput_) *console_ << "}" << std::endl;
  return true;
}

void ChunkReader::FreeChunkBuffer() {
  // Move-assigning an empty vector releases the storage, which clear() would keep.
  chunkData_ = std::vector<uint8_t>();
  chunkLength_ = 0;
}

void ChunkReader::CallProgressFunction(uint32_t percent) {
  if (progressFunction_ == nullptr) return;
  if (percent > 100) percent = 100;
  uint32_t pass = 1, passCount = 1;
  if (interlaceMethod_ != 0) {
    passCount = 7;
    // Interlaced images report pass n of 7, clamped at 7. For example, interlacePass_ 3 reports
    // pass 4 of 7.
    pass = interlacePass_ >= 7 ? 7 : interlacePass_ + 1;
  }
  ReportProgress(pass, passCount, percent);  // the cancel flag is not looked at
}

}  // namespace rvk
