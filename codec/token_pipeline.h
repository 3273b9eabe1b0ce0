#pragma once
// Feeds the reconstruction with the data stream's tokens: decoded on demand on
// the calling thread, or by a worker thread that runs a few batches ahead while
// the calling thread predicts. Either way the batches, the notes and the
// errors reach the reconstruction in the same order.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entropy/stream_decoder.h"
#include "model/token_batch.h"

namespace rvk {

class DecodedTokens : public TokenSource {
 public:
  // `stream` stands right after the first block header.
  DecodedTokens(StreamDecoder& stream, uint32_t width, uint32_t height);
  void BatchDone(const uint8_t* finalValues, uint32_t n) override;
  // Adler-32 of the final values handed back so far.
  uint32_t Checksum() const { return adler_; }

 protected:
  StreamDecoder& stream_;
  TokenBatchPlan plan_;

 private:
  uint32_t adler_ = 1;
};

// One thread: each batch is decoded when the reconstruction asks for it.
class InlineTokens final : public DecodedTokens {
 public:
  InlineTokens(StreamDecoder& stream, uint32_t width, uint32_t height);
  const TokenBatch& NextBatch() override;

 private:
  TokenBatch batch_;
};

// Two threads: a worker decodes into a ring of batches. The worker owns the
// stream decoder (and whatever it pulls chunks from) until the object is
// destroyed, which stops and joins it.
class PipelinedTokens final : public DecodedTokens {
 public:
  PipelinedTokens(StreamDecoder& stream, uint32_t width, uint32_t height);
  ~PipelinedTokens() override;
  const TokenBatch& NextBatch() override;

 private:
  static constexpr size_t kSlots = 4;
  void Work();

  std::vector<TokenBatch> slots_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t filled_ = 0;    // batches the worker has published
  size_t consumed_ = 0;  // batches handed to the reconstruction
  bool finished_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace rvk
