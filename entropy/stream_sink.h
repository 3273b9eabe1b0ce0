#pragma once
// Where the data-stream writer puts its bits and bytes. The stream knows
// nothing of files: the layer above decides how the bytes are framed.
#include <cstdint>

namespace rvk {

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Appends the low `count` bits of value, least significant first.
  virtual void WriteBits(uint32_t value, uint32_t count) = 0;
  // Closes a partly filled byte, then appends whole bytes.
  virtual void AppendStreamBytes(const uint8_t* bytes, uint32_t count) = 0;
  // Closes a partly filled byte, then appends the checksum big-endian.
  virtual void WriteChecksum(uint32_t checksum) = 0;
};

}  // namespace rvk
