#pragma once
// Decoder of the compressed data stream carried by the "IDAT" chunks: the bit
// reader over the chunk data, the block headers, and the bytes with their two
// side values (residual flag, neighbour mode) for the reconstruction.
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>

#include "entropy/bit_reader.h"
#include "entropy/huffman_decoder.h"
#include "entropy/messages.h"
#include "entropy/range_decoder.h"
#include "image/exceptions.h"
#include "model/token_batch.h"

namespace rvk {

// Supplies the next chunk when the current one's data are used up.
class StreamChunkSource {
 public:
  virtual ~StreamChunkSource() = default;
  // Reads the next chunk, which hands its data over with AttachChunk; false
  // when the input has ended.
  virtual bool PullNextChunk() = 0;
};

class StreamDecoder final : public BitReader {
 public:
  static constexpr uint32_t kWindowSize = 32768;
  static constexpr uint32_t kWindowMask = kWindowSize - 1;

  explicit StreamDecoder(StreamChunkSource& source);
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  void SetVerboseOutput(bool on) { verbose_ = on; }
  void SetConsoleStream(std::ostream& console) { console_ = &console; }

  // The 32 KiB history, zero-filled; released by FreeWindow (safe when absent).
  void AllocateWindow();
  void FreeWindow();

  // Resets the running state (checksum 1, history and copy positions 0, no
  // block) and starts reading at the first byte of `data`.
  void StartStream(const uint8_t* data, uint32_t length);
  // Continues in the data of the next chunk: data position 0, no bits pending.
  void AttachChunk(const uint8_t* data, uint32_t length) {
    data_ = data;
    dataLength_ = length;
    dataPosition_ = 0;
    bitPosition_ = 8;
  }

  // BitReader over the chunk data; a used-up chunk pulls the next one.
  uint8_t ReadByte() override {
    bitPosition_ = 8;
    if (dataPosition_ < dataLength_) return data_[dataPosition_++];
    return ReadByteFromNextChunk();
  }
  uint32_t ReadBits(uint32_t n) override { return Bits(n); }
  void SkipToByteBoundary() override { bitPosition_ = 8; }
  void ReadBytes(uint8_t* destination, uint32_t count) override;

  // Reads one block header and starts its coders (or its stored bytes).
  void ReadBlockHeader();

  // Next byte of the stream; ResidualFlag and NeighbourMode tell what it is.
  uint8_t NextByte() {
    if (copyRemaining_ != 0) return CopyByte();
    if (!stored_) {
      uint32_t s = literal_.DecodeSymbol();
      if (s < 256) {
        residualFlag_ = true;
        neighbourMode_ = 0;
        return static_cast<uint8_t>(s);
      }
      return NextByteSlow(static_cast<int32_t>(s));
    }
    return NextByteSlow(-1);
  }
  // NextByte for a loop that keeps the literal coder's state in `cursor`
  // (OpenCursor before, CloseCursor after, nothing else in between): literals,
  // nearly every byte, then cost no memory round trip on the coder's chain.
  using Cursor = ACDecoder::State;
  Cursor OpenCursor() const { return literal_.SaveState(); }
  void CloseCursor(const Cursor& cursor) { literal_.RestoreState(cursor); }
  PulledByte Pull(Cursor& cursor) {
    if (copyRemaining_ != 0) {
      const uint8_t value = CopyByte();
      return {value, residualFlag_, static_cast<uint8_t>(neighbourMode_)};
    }
    int32_t symbol = -1;  // a stored block's byte, or the next block's header
    if (!stored_) {
      const uint32_t s = literal_.DecodeSymbol(cursor);
      if (s < 256) return {static_cast<uint8_t>(s), true, 0};
      symbol = static_cast<int32_t>(s);
    }
    literal_.RestoreState(cursor);
    const uint8_t value = NextByteSlow(symbol);
    cursor = literal_.SaveState();
    return {value, residualFlag_, static_cast<uint8_t>(neighbourMode_)};
  }

  bool ResidualFlag() const { return residualFlag_; }
  uint32_t NeighbourMode() const { return neighbourMode_; }

  // A finished sample enters the history and the checksum.
  void StoreOutput(uint8_t value) {
    window_[historyPosition_] = value;
    historyPosition_ = (historyPosition_ + 1) & kWindowMask;
    adlerA_ += value;
    adlerB_ += adlerA_;
    if (--adlerBudget_ == 0) ReduceAdler();
    ++produced_;
  }

  // Decodes the next n positions into `batch`: tags, literal bytes and copy
  // distances, with neither history nor checksum (the reconstruction keeps
  // those). A failure is stored in the batch, after the positions decoded
  // before it; nothing is read past the n positions.
  void DecodeTokens(TokenBatch& batch, uint32_t n);
  // While set, what the decoding prints is collected here and handed over as
  // batch notes at the position it preceded (the chunk reader may print into
  // it too).
  void CaptureConsole(std::ostringstream* capture) { capture_ = capture; }

  // Checks the end of the last block, any empty blocks after it, and the checksum.
  void EndOfStream() { EndOfStream(Checksum()); }
  // The same with the checksum of samples stored elsewhere.
  void EndOfStream(uint32_t checksum);

  // Adler-32 of the samples stored so far.
  uint32_t Checksum() const;
  uint64_t Produced() const { return produced_; }

 private:
  uint32_t Bits(uint32_t n);
  uint8_t ReadByteFromNextChunk();
  uint8_t NextByteSlow(int32_t symbol);
  void StartMatch(uint32_t symbol);
  void ReadLengths(uint8_t* list, uint32_t n, const HuffmanDecoder& codes);
  void CheckBlockEnd();
  void ReduceAdler();
  void TakeNotes(TokenBatch& batch, uint32_t position);

  uint8_t CopyByte() {
    --copyRemaining_;
    if (residualFlag_) return 0;  // a neighbour run: the reconstruction fills in the neighbour
    uint8_t b = window_[copyPosition_];
    copyPosition_ = (copyPosition_ + 1) & kWindowMask;
    return b;
  }

  StreamChunkSource& source_;
  bool verbose_ = false;
  std::ostream* console_ = &std::cout;

  // Bit reader over the current chunk's data.
  const uint8_t* data_ = nullptr;
  uint32_t dataLength_ = 0;
  uint32_t dataPosition_ = 0;
  uint32_t bitPosition_ = 8;  // bits of currentByte_ already used; 8 = none left
  uint8_t currentByte_ = 0;

  // Running state of the stream.
  std::unique_ptr<uint8_t[]> window_;
  uint32_t historyPosition_ = 0;
  uint32_t copyPosition_ = 0;
  uint32_t copyRemaining_ = 0;
  uint32_t copyDistance_ = 0;  // of the current copy, in bytes
  std::ostringstream* capture_ = nullptr;
  uint64_t produced_ = 0;  // samples stored; a copy may not reach before the first
  bool final_ = false;
  bool stored_ = false;
  uint32_t storedRemaining_ = 0;
  bool residualFlag_ = false;
  uint32_t neighbourMode_ = 0;

  // Adler-32 with the modulo deferred: 5552 bytes cannot overflow the sums.
  static constexpr uint32_t kAdlerRun = 5552;
  uint32_t adlerA_ = 1;
  uint32_t adlerB_ = 0;
  uint32_t adlerBudget_ = kAdlerRun;

  ACDecoder literal_;
  ACDecoder distance_;
};

}  // namespace rvk
