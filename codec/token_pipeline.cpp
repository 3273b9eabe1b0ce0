/*
 * Hands the reconstruction its token batches from a StreamDecoder, paced by a TokenBatchPlan, and
 * folds the final values it hands back into an Adler-32 checksum. InlineTokens decodes each batch
 * on the calling thread into one reused buffer. In PipelinedTokens a worker thread fills a ring of
 * kSlots batches. The counts filled_ and consumed_ are kept under one mutex, and one condition
 * variable wakes either side. The worker ends after the plan runs out or after an error batch, and
 * the destructor stops and joins it.
 */
#include "codec/token_pipeline.h"

#include <stdexcept>

#include "entropy/adler32.h"

namespace rvk {

DecodedTokens::DecodedTokens(StreamDecoder& stream, uint32_t width, uint32_t height)
    : stream_(stream), plan_(width, height) {}

// The sum starts at 1 and depends on the order of the calls, so batches must be handed back in
// stream order for Checksum to match the stored value.
void DecodedTokens::BatchDone(const uint8_t* finalValues, uint32_t n) { adler_ = AdlerUpdate(adler_, finalValues, n); }

InlineTokens::InlineTokens(StreamDecoder& stream, uint32_t width, uint32_t height)
    : DecodedTokens(stream, width, height) {
  batch_.Reserve(plan_.Capacity());
}

const TokenBatch& InlineTokens::NextBatch() {
  const uint32_t n = plan_.NextBatch();
  // A plan that returns 0 has no stream positions left. Each call overwrites batch_, so the
  // previous batch is no longer valid.
  if (n == 0) throw std::logic_error("the reconstruction asked past the end of the stream");
  stream_.DecodeTokens(batch_, n);
  return batch_;
}

PipelinedTokens::PipelinedTokens(StreamDecoder& stream, uint32_t width, uint32_t height)
    : DecodedTokens(stream, width, height), slots_(kSlots) {
  for (TokenBatch& slot : slots_) slot.Reserve(plan_.Capacity());
  worker_ = std::thread([this] { Work(); });
}

PipelinedTokens::~PipelinedTokens() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  // stop_ is checked only at the wait, so join first lets a batch that is already being decoded
  // finish.
  worker_.join();
}

void PipelinedTokens::Work() {
  for (size_t index = 0;; ++index) {
    {
      // The slot is free once the reconstruction has moved past it (it holds the
      // batch it was given until it asks for the next one).
      std::unique_lock<std::mutex> guard(lock_);
      // The worker stays at most kSlots - 1 batches ahead. With consumed_ = 2, batch 1 still sits
      // in slot 1, so indices up to 4 may be filled (index 4 reuses slot 0), and index 5 waits.
      changed_.wait(guard, [&] { return stop_ || index < consumed_ + kSlots - 1; });
      if (stop_) break;
    }
    TokenBatch& slot = slots_[index % kSlots];
    bool publish = false, last = false;
    try {
      const uint32_t n = plan_.NextBatch();
      if (n == 0) {
        last = true;
      } else {
        stream_.DecodeTokens(slot, n);
        publish = true;
        last = slot.error != nullptr;
      }
    } catch (...) {
      // A throw from the plan or the decoder becomes one published empty batch that carries the
      // exception. The reconstruction meets the error in stream order, and the worker then stops.
      slot.planned = 1;
      slot.length = 0;
      slot.notes.clear();
      slot.error = std::current_exception();
      publish = last = true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (publish) ++filled_;
    if (last) finished_ = true;
    changed_.notify_all();
    if (last) break;
  }
}

const TokenBatch& PipelinedTokens::NextBatch() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return consumed_ < filled_ || finished_; });
  // This is reached only when the worker has finished and every published batch has already been
  // handed out.
  if (consumed_ >= filled_) throw std::logic_error("the reconstruction asked past the end of the stream");
  TokenBatch& batch = slots_[consumed_ % kSlots];
  // Advancing consumed_ frees the slot of the batch handed out before this one, and the notify
  // wakes a worker that is waiting for it.
  ++consumed_;
  changed_.notify_all();
  return batch;
}

}  // namespace rvk
