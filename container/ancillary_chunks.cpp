// Handlers of the optional chunk types the reader knows. They test order and
// size, keep the background colour and the gamma, and list their contents;
// nothing of them reaches the image.
#include <iostream>

#include "container/byte_order.h"
#include "container/messages.h"
#include "container/chunk_reader.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

// Two bytes, high byte first. For example, 0x01 0x2C gives 300.
uint32_t BigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Stored 32-bit values are scaled by this unit. For example, 45455 is listed as 0.45455.
constexpr double kFixedPointUnit = 0.00001;

// Index of the first zero byte among the first min(length, 80), or `length` if none.
uint32_t KeywordEnd(const uint8_t* data, uint32_t length, bool& found) {
  // Only the first 80 bytes are searched. For a chunk of 5 bytes "ab", 0, "cd", found is true and
  // 2 is returned.
  uint32_t limit = length < 80 ? length : 80;
  for (uint32_t i = 0; i < limit; ++i) {
    if (data[i] == 0) {
      found = true;
      return i;
    }
  }
  found = false;
  return limit;
}

void WriteBytes(std::ostream& console, const uint8_t* data, uint32_t n) {
  // The byte count bounds the write, so zero bytes and bytes that are not text go to the console
  // unchanged.
  console.write(reinterpret_cast<const char*>(data), n);
}

}  // namespace

void ChunkReader::ProcessBackgroundChunk() {
  const uint8_t* data = chunkData_.data();
  // For colour types 0 and 4 the chunk holds one byte, which is checked against the bit depth.
  // With bitDepth_ 2, a value of 4 or more throws.
  if (colorType_ == 0 || colorType_ == 4) {
    if (chunkLength_ < 1) throw ERvkError(msg::kBkgdTooSmall);
    if (data[0] >= (1u << bitDepth_)) throw ERvkError(msg::kBkgdIndexTooLarge);
    backgroundGrey_ = data[0];
    if (verboseOutput_) *console_ << "Background Grayscale: " << uint32_t{backgroundGrey_} << std::endl;
    return;
  }
  if (colorType_ == 3) {
    if (chunkLength_ < 1) throw ERvkError(msg::kBkgdTooSmall);
    if (data[0] >= (1u << bitDepth_)) throw ERvkError(msg::kBkgdIndexTooLarge);
    // For colour type 3 the byte is a palette index, and the stored background is that entry's
    // red, green and blue.
    const ColorMapEntry& entry = image_->ColorMap(data[0]);
    backgroundRed_ = entry.red;
    backgroundGreen_ = entry.green;
    backgroundBlue_ = entry.blue;
  } else {
    // Any other type needs 6 bytes, as three 2-byte samples. Bytes past the sixth are ignored.
    if (chunkLength_ < 6) throw ERvkError(msg::kBkgdTooSmall);
    // The first byte of each 16-bit sample.
    backgroundRed_ = data[0];
    backgroundGreen_ = data[2];
    backgroundBlue_ = data[4];
  }
  if (verboseOutput_)
    *console_ << "Background RGB: " << uint32_t{backgroundRed_} << " " << uint32_t{backgroundGreen_} << " "
              << uint32_t{backgroundBlue_} << std::endl;
}

void ChunkReader::ProcessGammaChunk() {
  // Order is checked before size, so a misplaced chunk is reported as misplaced even when it is
  // too short.
  if (paletteSeen_) throw ERvkError(msg::kGamaAfterPlte);
  if (imageDataSeen_) throw ERvkError(msg::kGamaAfterIdat);
  if (chunkLength_ < 4) throw ERvkError(msg::kGamaTooSmall);
  // Only the first 4 bytes are read. The value is kept whether or not verbose output is on.
  gamma_ = GetBigEndian32(chunkData_.data()) * kFixedPointUnit;
  if (verboseOutput_) *console_ << " Gamma: " << gamma_ << std::endl;
}

void ChunkReader::ProcessChromaticitiesChunk() {
  if (paletteSeen_) throw ERvkError(msg::kChrmAfterPlte);
  if (imageDataSeen_) throw ERvkError(msg::kChrmAfterIdat);
  // The chunk must be exactly eight 4-byte values, whether or not they are listed.
  if (chunkLength_ != 32) throw ERvkError(msg::kChrmLength);
  if (!verboseOutput_) return;
  static const char* const kLabels[8] = {"  White Point X: ", "  White Point y: ", "  Red X:         ",
                                         "  Red Y:         ", "  Green X:       ", "  Green Y:       ",
                                         "  Blue X:        ", "  Blue Y:        "};
  for (uint32_t i = 0; i < 8; ++i)
    *console_ << kLabels[i] << GetBigEndian32(chunkData_.data() + 4 * i) * kFixedPointUnit << std::endl;
}

void ChunkReader::ProcessHistogramChunk() {
  if (!paletteSeen_) throw ERvkError(msg::kHistBeforePlte);
  if (imageDataSeen_) throw ERvkError(msg::kHistAfterIdat);
  // The chunk needs exactly 2 bytes per palette entry. For example, 16 entries need 32 bytes, and
  // 0 entries need an empty chunk.
  if (chunkLength_ != 2 * paletteEntryCount_) throw ERvkError(msg::kHistSize);
  if (!verboseOutput_) return;
  for (uint32_t i = 0; i < paletteEntryCount_; ++i)
    *console_ << "  " << i << ") " << BigEndian16(chunkData_.data() + 2 * i) << std::endl;
}

void ChunkReader::ProcessSignificantBitsChunk() {
  if (imageDataSeen_) throw ERvkError(msg::kSbitAfterIdat);
  if (paletteSeen_) throw ERvkError(msg::kSbitAfterPlte);
  // needed is the minimum byte count for the colour type: grey 1, RGB or palette 3, grey with
  // alpha 2, RGBA 4. Longer chunks are accepted, and the extra bytes are not listed.
  uint32_t needed;
  switch (colorType_) {
    case 0: needed = 1; break;
    case 2: case 3: needed = 3; break;
    case 4: needed = 2; break;
    default: needed = 4; break;  // 6; the header admits no other type
  }
  if (chunkLength_ < needed) throw ERvkError(msg::kSbitLength);
  if (!verboseOutput_) return;
  const uint8_t* data = chunkData_.data();
  switch (colorType_) {
    case 0:
      *console_ << "  Significant Bits: " << uint32_t{data[0]} << std::endl;
      break;
    case 4:
      *console_ << " Significant Bits: " << uint32_t{data[0]} << std::endl;
      *console_ << " Significant Alpha Bits: " << uint32_t{data[1]} << std::endl;
      break;
    default:
      *console_ << " Significant Red Bits: " << uint32_t{data[0]} << std::endl;
      *console_ << " Significant Green Bits: " << uint32_t{data[1]} << std::endl;
      *console_ << " Significant Blue Bits: " << uint32_t{data[2]} << std::endl;
      if (colorType_ == 6) *console_ << " Significant Alpha Bits: " << uint32_t{data[3]} << std::endl;
      break;
  }
}

// Without verbose output, only the position of this chunk relative to the image data can fail.
void ChunkReader::ProcessTransparencyChunk() {
  if (imageDataSeen_) throw ERvkError(msg::kTrnsAfterIdat);
  // Everything else about this chunk is only examined for the listing.
  if (!verboseOutput_) return;
  const uint8_t* data = chunkData_.data();
  if (colorType_ == 3) {
    if (!paletteSeen_) throw ERvkError(msg::kTrnsBeforePlte);
    // For a palette image the chunk holds one byte per palette entry, so its length must equal the
    // entry count.
    if (chunkLength_ != paletteEntryCount_) throw ERvkError(msg::kTrnsBlockLength);
  }
  // Grey needs one 2-byte sample and RGB needs three. Colour types that carry alpha throw next,
  // whatever their length.
  if ((colorType_ == 0 && chunkLength_ < 2) || (colorType_ == 2 && chunkLength_ < 6))
    throw ERvkError(msg::kTrnsChunkLength);
  if (colorType_ == 4 || colorType_ == 6) throw ERvkError(msg::kTrnsColorType);
  if (colorType_ == 3) {
    for (uint32_t i = 0; i < chunkLength_; ++i) *console_ << i << ") " << uint32_t{data[i]} << std::endl;
  } else if (colorType_ == 0) {
    *console_ << "  Transparency: " << BigEndian16(data) << std::endl;
  } else {
    *console_ << "  Red Transparency: " << BigEndian16(data) << std::endl;
    *console_ << "  Green Transparency: " << BigEndian16(data + 2) << std::endl;
    *console_ << "  Blue Transparency: " << BigEndian16(data + 4) << std::endl;
  }
}

void ChunkReader::ProcessPhysicalSizeChunk() {
  if (imageDataSeen_) throw ERvkError(msg::kPhysAfterIdat);
  // The 9 bytes are two 4-byte counts followed by a unit byte that must be 0 or 1.
  if (chunkLength_ != 9) throw ERvkError(msg::kPhysSize);
  const uint8_t* data = chunkData_.data();
  if (data[8] > 1) throw ERvkError(msg::kPhysUnit);
  if (!verboseOutput_) return;
  const char* unit = data[8] == 0 ? "unknown unit" : "meter";
  *console_ << "  " << GetBigEndian32(data) << " per " << unit << std::endl;
  *console_ << "  " << GetBigEndian32(data + 4) << " per " << unit << std::endl;
  *console_ << "  Unit: " << uint32_t{data[8]} << std::endl;
}

void ChunkReader::ProcessTimeChunk() {
  // The 7 bytes are a 2-byte year followed by month, day, hour, minute and second as single bytes.
  // The ranges of these values are not checked.
  if (chunkLength_ != 7) throw ERvkError(msg::kTimeSize);
  if (!verboseOutput_) return;
  const uint8_t* data = chunkData_.data();
  *console_ << "  Year: " << BigEndian16(data) << std::endl;
  *console_ << "  Month: " << uint32_t{data[2]} << std::endl;
  *console_ << "  Day: " << uint32_t{data[3]} << std::endl;
  *console_ << "  Hour: " << uint32_t{data[4]} << std::endl;
  *console_ << "  Minute: " << uint32_t{data[5]} << std::endl;
  *console_ << "  Second: " << uint32_t{data[6]} << std::endl;
}

void ChunkReader::ProcessTextChunk() {
  bool found;
  // The keyword must end with a zero within the first 80 bytes, or the chunk throws.
  uint32_t keywordLength = KeywordEnd(chunkData_.data(), chunkLength_, found);
  if (!found) throw ERvkError(msg::kTextKeyword);
  if (!verboseOutput_) return;
  // Keyword and text are bounded by the chunk, never by a terminating zero.
  *console_ << " Keyword: '";
  WriteBytes(*console_, chunkData_.data(), keywordLength);
  *console_ << "'" << std::endl;
  *console_ << " Value: '";
  // Because found guarantees keywordLength < chunkLength_, the value length cannot underflow. A
  // 10-byte chunk with a 3-byte keyword gives a value of 10 - 3 - 1 = 6 bytes.
  WriteBytes(*console_, chunkData_.data() + keywordLength + 1, chunkLength_ - keywordLength - 1);
  *console_ << "'" << std::endl;
}

void ChunkReader::ProcessCompressedTextChunk() {
  bool found;
  uint32_t keywordLength = KeywordEnd(chunkData_.data(), chunkLength_, found);
  if (!found) throw ERvkError(msg::kZtxtKeyword);
  // Only the keyword and the method byte are listed. The compressed text itself is never inflated.
  if (!verboseOutput_) return;
  *console_ << "Keyword: '";
  WriteBytes(*console_, chunkData_.data(), keywordLength);
  *console_ << "'" << std::endl;
  // A keyword that ends the chunk leaves no method byte to list.
  if (keywordLength + 1 < chunkLength_)
    *console_ << "Compression Method: " << uint32_t{chunkData_[keywordLength + 1]} << std::endl;
}

}  // namespace rvk
