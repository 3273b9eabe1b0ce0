#include "container/chunk_writer.h"

#include <algorithm>
#include <cstring>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "container/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

constexpr char kDataChunkType[4] = {'I', 'D', 'A', 'T'};

}  // namespace

ChunkWriter::ChunkWriter(std::ostream& output) : output_(output), buffer_(kChunkBufferSize + 8, 0) {
  CrcTable();  // built once per process, before the first chunk
}

void ChunkWriter::WriteSignature() {
  output_.write(reinterpret_cast<const char*>(kFileSignature), sizeof kFileSignature);
}

void ChunkWriter::StartChunk(const char type[4]) {
  std::memcpy(type_, type, 4);
  length_ = 0;
  bitCount_ = 0;
  buffer_[0] = 0;
}

void ChunkWriter::WriteBlock(const uint8_t* bytes, uint32_t count) {
  if (uint64_t{length_} + count > kChunkBufferSize) throw ERvkError(msg::kOutputBufferOverrun);
  if (count > 0) std::memcpy(buffer_.data() + length_, bytes, count);
  length_ += count;
}

void ChunkWriter::WriteBits(uint32_t value, uint32_t count) {
  // Whole runs of bits per byte; same bits in the same places as one bit at a time.
  while (count > 0) {
    if (bitCount_ >= 8) FlushBits();
    if (bitCount_ == 0) buffer_[length_] = 0;
    uint32_t take = std::min(8 - bitCount_, count);
    buffer_[length_] |= static_cast<uint8_t>((value & ((1u << take) - 1)) << bitCount_);
    value >>= take;
    bitCount_ += take;
    count -= take;
  }
}

void ChunkWriter::FlushBits() {
  if (bitCount_ == 0) return;
  ++length_;
  if (length_ >= kChunkBufferSize) EndAndRestartData();
  buffer_[length_] = 0;
  bitCount_ = 0;
}

void ChunkWriter::WriteChecksum(uint32_t checksum) {
  FlushBits();
  for (int shift = 24; shift >= 0; shift -= 8) {
    // Ended lazily: the last byte may fill the chunk, and the caller ends it.
    if (length_ >= kChunkBufferSize) EndChunk();
    buffer_[length_++] = static_cast<uint8_t>(checksum >> shift);
  }
}

void ChunkWriter::EndChunk() {
  uint8_t head[8], tail[4];
  PutBigEndian32(head, length_);
  std::memcpy(head + 4, type_, 4);
  PutBigEndian32(tail, ChunkCrc(head + 4, buffer_.data(), length_));
  output_.write(reinterpret_cast<const char*>(head), 8);
  output_.write(reinterpret_cast<const char*>(buffer_.data()), length_);
  output_.write(reinterpret_cast<const char*>(tail), 4);
  length_ = 0;
  bitCount_ = 0;
}

void ChunkWriter::EndAndRestartData() {
  EndChunk();
  StartChunk(kDataChunkType);
}

void ChunkWriter::AppendStreamBytes(const uint8_t* bytes, uint32_t count) {
  if (count == 0) return;
  FlushBits();
  while (count > 0) {
    uint32_t room = kChunkBufferSize - length_;
    uint32_t n = std::min(room, count);
    std::memcpy(buffer_.data() + length_, bytes, n);
    length_ += n;
    bytes += n;
    count -= n;
    // A full chunk leaves at once, so no later bit write can land at position 65,536;
    // a checksum always follows the stream's last bytes, so no empty chunk results.
    if (length_ >= kChunkBufferSize) EndAndRestartData();
  }
  buffer_[length_] = 0;
}

}  // namespace rvk
