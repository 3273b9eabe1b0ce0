#pragma once
// Puts the data stream into the container: its bits and bytes go through the
// chunk writer, which splits them into "IDAT" chunks of 65,536 bytes.
#include <cstdint>

#include "container/chunk_writer.h"
#include "entropy/stream_sink.h"

namespace rvk {

class ChunkStreamSink final : public StreamSink {
 public:
  explicit ChunkStreamSink(ChunkWriter& writer) : writer_(writer) {}
  void WriteBits(uint32_t value, uint32_t count) override { writer_.WriteBits(value, count); }
  void AppendStreamBytes(const uint8_t* bytes, uint32_t count) override { writer_.AppendStreamBytes(bytes, count); }
  void WriteChecksum(uint32_t checksum) override { writer_.WriteChecksum(checksum); }

 private:
  ChunkWriter& writer_;
};

}  // namespace rvk
