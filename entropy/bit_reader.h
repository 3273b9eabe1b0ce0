#pragma once
// Bit source of the block decoders: fields least significant bit first, whole
// bytes at byte boundaries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

class BitReader {
 public:
  virtual ~BitReader() = default;
  virtual uint32_t ReadBits(uint32_t n) = 0;  // n <= 16, least significant bit first
  virtual void SkipToByteBoundary() = 0;      // drop the unread bits of the current byte
  virtual uint8_t ReadByte() = 0;             // next whole byte; drops unread bits first
  // `count` whole bytes (unread bits of the current byte are dropped first).
  // Readers over large buffers override it with a block copy.
  virtual void ReadBytes(uint8_t* destination, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) destination[i] = ReadByte();
  }
};

// Reads a byte buffer it does not own; running past its end is a truncated stream.
class VectorBitReader : public BitReader {
 public:
  VectorBitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit VectorBitReader(const std::vector<uint8_t>& data) : VectorBitReader(data.data(), data.size()) {}

  uint32_t ReadBits(uint32_t n) override {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (bitPosition_ > 7) {
        current_ = NextByte();
        bitPosition_ = 0;
      }
      value |= static_cast<uint32_t>((current_ >> bitPosition_) & 1u) << i;
      ++bitPosition_;
    }
    return value;
  }

  void SkipToByteBoundary() override { bitPosition_ = 8; }

  uint8_t ReadByte() override {
    bitPosition_ = 8;
    return NextByte();
  }

  void ReadBytes(uint8_t* destination, uint32_t count) override {
    bitPosition_ = 8;
    if (count > size_ - position_) throw ERvkError(msg::kPrematureEndOfFile);
    for (uint32_t i = 0; i < count; ++i) destination[i] = data_[position_ + i];
    position_ += count;
  }

  // Whole bytes taken so far (a partly read byte counts as taken).
  size_t Position() const { return position_; }
  // Bits of the current byte already used; 8 when none are left.
  uint32_t BitPosition() const { return bitPosition_; }

 private:
  uint8_t NextByte() {
    if (position_ >= size_) throw ERvkError(msg::kPrematureEndOfFile);
    return data_[position_++];
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  uint8_t current_ = 0;
  uint32_t bitPosition_ = 8;
};

}  // namespace rvk
