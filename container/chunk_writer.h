#pragma once
// Builds chunks in one 65,536-byte buffer and writes each one out with its length,
// type and CRC. The data stream's bits and bytes go through here too, split into
// "IDAT" chunks of exactly 65,536 bytes.
#include <cstdint>
#include <ostream>
#include <vector>

namespace rvk {

inline constexpr uint32_t kChunkBufferSize = 65536;
inline constexpr uint8_t kFileSignature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};

class ChunkWriter {
 public:
  explicit ChunkWriter(std::ostream& output);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Writes the 11 signature bytes straight to the stream.
  void WriteSignature();

  void StartChunk(const char type[4]);
  // Appends whole bytes; throws ERvkError (kOutputBufferOverrun) past 65,536 bytes.
  void WriteBlock(const uint8_t* bytes, uint32_t count);
  // Appends the low `count` bits of value, least significant first.
  void WriteBits(uint32_t value, uint32_t count);
  // Closes a partly filled byte; a full data-stream chunk is written out at once.
  void FlushBits();
  // Closes the bits, then appends the checksum big-endian.
  void WriteChecksum(uint32_t checksum);
  // Writes length + type, the data and the CRC; the type stays.
  void EndChunk();
  // Closes pending bits, then copies the bytes, across as many chunks as needed.
  void AppendStreamBytes(const uint8_t* bytes, uint32_t count);

  uint32_t ChunkLength() const { return length_; }
  uint32_t BitCount() const { return bitCount_; }
  const uint8_t* ChunkData() const { return buffer_.data(); }

 private:
  void EndAndRestartData();

  std::ostream& output_;
  // A few bytes of slack past 65,536, though no write lands there.
  std::vector<uint8_t> buffer_;
  char type_[4] = {0, 0, 0, 0};
  uint32_t length_ = 0;
  uint32_t bitCount_ = 0;
};

}  // namespace rvk
