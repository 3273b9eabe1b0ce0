#include "entropy/stream_writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "entropy/block_analysis.h"
#include "entropy/deflate_tables.h"
#include "entropy/lz_matcher.h"
#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kDistanceSymbols = 30;
constexpr uint32_t kCodeLengthSymbols = 19;
constexpr uint32_t kCodeLengthMaxBits = 7;

// Everything one block puts on the stream after its header is decided: the
// frequency lengths, and per coder the description and coded bytes.
struct CodedPart {
  const uint8_t* description = nullptr;
  uint32_t descriptionSize = 0;
  const uint8_t* coded = nullptr;
  uint32_t codedSize = 0;
};
struct CodedBlockView {
  const uint8_t* literalLengths = nullptr;
  const uint8_t* distanceLengths = nullptr;
  CodedPart literal;
  bool hasDistance = false;
  CodedPart distance;
  const uint8_t* extraBytes = nullptr;
  uint32_t extraByteCount = 0;
  uint8_t extraPartial = 0;
  uint32_t extraBitCount = 0;
};

// A split piece kept until every piece of the block is known to fit.
struct CapturedBlock {
  std::array<uint8_t, kACSymbolCount> literalLengths{};
  std::array<uint8_t, kACSymbolCount> distanceLengths{};
  std::vector<uint8_t> literalDescription, literalCoded, distanceDescription, distanceCoded, extraBytes;
  bool hasDistance = false;
  uint8_t extraPartial = 0;
  uint32_t extraBitCount = 0;

  void Capture(const ACEncoder& literal, const ACEncoder& distance, const bitBufferOutput& extra) {
    std::memcpy(literalLengths.data(), literal.FreqLengths(), kACSymbolCount);
    std::memcpy(distanceLengths.data(), distance.FreqLengths(), kACSymbolCount);
    literalDescription.assign(literal.Description(), literal.Description() + literal.DescriptionSize());
    literalCoded.assign(literal.CodedStream(), literal.CodedStream() + literal.CodedSize());
    hasDistance = distance.HasModel();
    distanceDescription.assign(distance.Description(), distance.Description() + distance.DescriptionSize());
    distanceCoded.assign(distance.CodedStream(), distance.CodedStream() + distance.CodedSize());
    extraBytes.assign(extra.Bytes(), extra.Bytes() + extra.ByteCount());
    extraPartial = extra.PartialByte();
    extraBitCount = extra.BitCount();
  }

  CodedBlockView View() const {
    CodedBlockView v;
    v.literalLengths = literalLengths.data();
    v.distanceLengths = distanceLengths.data();
    v.literal = {literalDescription.data(), static_cast<uint32_t>(literalDescription.size()), literalCoded.data(),
                 static_cast<uint32_t>(literalCoded.size())};
    v.hasDistance = hasDistance;
    v.distance = {distanceDescription.data(), static_cast<uint32_t>(distanceDescription.size()),
                  distanceCoded.data(), static_cast<uint32_t>(distanceCoded.size())};
    v.extraBytes = extraBytes.data();
    v.extraByteCount = static_cast<uint32_t>(extraBytes.size());
    v.extraPartial = extraPartial;
    v.extraBitCount = extraBitCount;
    return v;
  }
};

CodedBlockView ViewOfCoders(const ACEncoder& literal, const ACEncoder& distance, const bitBufferOutput& extra) {
  CodedBlockView v;
  v.literalLengths = literal.FreqLengths();
  v.distanceLengths = distance.FreqLengths();
  v.literal = {literal.Description(), literal.DescriptionSize(), literal.CodedStream(), literal.CodedSize()};
  v.hasDistance = distance.HasModel();
  v.distance = {distance.Description(), distance.DescriptionSize(), distance.CodedStream(), distance.CodedSize()};
  v.extraBytes = extra.Bytes();
  v.extraByteCount = extra.ByteCount();
  v.extraPartial = extra.PartialByte();
  v.extraBitCount = extra.BitCount();
  return v;
}

bool Fits(const ACEncoder& literal, const ACEncoder& distance, uint32_t limit) {
  return literal.CodedSize() <= limit && (!distance.HasModel() || distance.CodedSize() <= limit);
}

// The coding half of WriteBlockBody: the block's entries, the end symbol and
// the flush of both coders. Nothing reaches the chunk writer here.
void EncodeBlockBody(const LzBlock& block, const uint8_t* residuals, EncoderCoders& coders) {
  const uint16_t* symbols = block.symbols.data();
  for (uint32_t i = 0; i < block.symbolCount; ++i) {
    const uint32_t s = symbols[i];
    if (s < 256) {
      coders.literal.EncodeSymbol(s);
      continue;
    }
    const uint32_t length = s - 256;
    if (block.copyFlag[i]) {
      EncodeMatch(length, symbols[i + 1], coders);
    } else {
      const uint8_t* z = residuals + block.matchSource[i];
      for (uint32_t j = 0; j < length; ++j) coders.literal.EncodeSymbol(z[j]);
    }
    ++i;  // the distance entry
  }
  coders.literal.EncodeSymbol(kEndOfBlock);
  coders.literal.FinishStream();
  coders.distance.FinishStream();
}

void EncodePiece(const SplitPlan& plan, const SplitPiece& piece, EncoderCoders& coders) {
  for (uint32_t i = piece.begin; i < piece.end; ++i) {
    const uint32_t s = plan.seq[i];
    if (s < 256) coders.literal.EncodeSymbol(s);
    else EncodeMatch(s - 256, plan.dseq[i], coders);
  }
  coders.literal.EncodeSymbol(kEndOfBlock);
  coders.literal.FinishStream();
  coders.distance.FinishStream();
}

void AppendCodedPart(StreamSink& writer, const CodedPart& part) {
  writer.AppendStreamBytes(part.description, part.descriptionSize);
  writer.WriteBits(part.codedSize, 16);
  writer.AppendStreamBytes(part.coded, part.codedSize);
}

// Header and body of one block whose coded streams are known to fit.
void EmitBlock(StreamSink& writer, HuffmanEncoder& huffman, const CodedBlockView& b, bool final) {
  WriteBlockHeader(writer, huffman, b.literalLengths, b.distanceLengths, final);
  AppendCodedPart(writer, b.literal);
  if (b.hasDistance) AppendCodedPart(writer, b.distance);
  writer.AppendStreamBytes(b.extraBytes, b.extraByteCount);
  writer.WriteBits(b.extraPartial, b.extraBitCount);
}

void ResetCoders(EncoderCoders& coders) {
  coders.literal.ResetBlock();
  coders.distance.ResetBlock();
  coders.extraBits.ClearBits();
}

void Report(const std::function<void(uint32_t)>& progress, uint32_t percent) {
  if (progress) progress(percent);
}

}  // namespace

void WriteCodedBlock(StreamSink& writer, EncoderCoders& coders, bool final) {
  EmitBlock(writer, coders.codeLengths, ViewOfCoders(coders.literal, coders.distance, coders.extraBits), final);
}

void WriteStreamHeader(StreamSink& writer, int8_t compressionLevel) {
  if (compressionLevel < 0 || compressionLevel > 3) throw ERvkError(msg::kInvalidCompressionLevel);
  constexpr uint32_t cmf = 0x78;
  const uint32_t level = static_cast<uint32_t>(compressionLevel) << 6;
  const uint32_t check = 31 - ((cmf * 256 + level) % 31);
  writer.WriteBits(cmf, 8);
  writer.WriteBits(level | check, 8);
}

std::vector<LengthCommand> LengthCommands(const uint8_t* list, uint32_t n) {
  std::vector<LengthCommand> out;
  uint32_t i = 0;
  while (i < n) {
    const uint8_t value = list[i];
    if (value == 0) {
      uint32_t r = 1;
      while (i + r < n && list[i + r] == 0) ++r;
      if (r == 1) {
        out.push_back({0, 0, 0});
        i += 1;
      } else if (r == 2) {
        out.push_back({0, 0, 0});
        out.push_back({0, 0, 0});
        i += 2;
      } else {
        r = std::min<uint32_t>(r, 138);
        if (r <= 10) out.push_back({17, 3, static_cast<uint8_t>(r - 3)});
        else out.push_back({18, 7, static_cast<uint8_t>(r - 11)});
        i += r;
      }
      continue;
    }
    if (i > 0 && value == list[i - 1]) {
      uint32_t r = 0;
      while (r < 6 && i + r < n && list[i + r] == value) ++r;
      if (r >= 3) {
        out.push_back({16, 2, static_cast<uint8_t>(r - 3)});
        i += r;
        continue;
      }
    }
    out.push_back({value, 0, 0});
    i += 1;
  }
  return out;
}

void WriteLengths(const uint8_t* list, uint32_t n, LengthsAction action, HuffmanEncoder& huffman,
                  StreamSink* writer) {
  for (const LengthCommand& c : LengthCommands(list, n)) {
    if (action == LengthsAction::kCount) {
      huffman.CountSymbol(c.symbol);
      continue;
    }
    uint16_t code = 0;
    uint8_t length = 0;
    huffman.GetCode(c.symbol, code, length);
    writer->WriteBits(code, length);
    if (c.extraBits > 0) writer->WriteBits(c.extraValue, c.extraBits);
  }
}

void WriteBlockHeader(StreamSink& writer, HuffmanEncoder& huffman, const uint8_t* literalLengths,
                      const uint8_t* distanceLengths, bool final) {
  uint32_t nLit = kACSymbolCount;
  while (nLit > 257 && literalLengths[nLit - 1] == 0) --nLit;
  uint32_t nDist = kACSymbolCount;
  while (nDist > 1 && distanceLengths[nDist - 1] == 0) --nDist;
  // Only symbols 0..29 ever get a length; a wider list could not be sent in 5 bits.
  nDist = std::min(nDist, kDistanceSymbols);

  huffman.ResetCounts();
  WriteLengths(literalLengths, nLit, LengthsAction::kCount, huffman, nullptr);
  WriteLengths(distanceLengths, nDist, LengthsAction::kCount, huffman, nullptr);
  huffman.BuildCodes(kCodeLengthMaxBits);

  uint32_t nCL = kCodeLengthSymbols;
  while (nCL > 4 && huffman.CodeLength(kCodeLengthOrder[nCL - 1]) == 0) --nCL;

  writer.WriteBits(final ? 1 : 0, 1);
  writer.WriteBits(2, 2);
  writer.WriteBits(nLit - 257, 5);
  writer.WriteBits(nDist - 1, 5);
  writer.WriteBits(nCL - 4, 4);
  for (uint32_t i = 0; i < nCL; ++i) writer.WriteBits(huffman.CodeLength(kCodeLengthOrder[i]), 3);
  WriteLengths(literalLengths, nLit, LengthsAction::kWrite, huffman, &writer);
  WriteLengths(distanceLengths, nDist, LengthsAction::kWrite, huffman, &writer);
}

namespace {

// Analyses, codes and, when every coded stream fits the limit, writes one
// parsed block whose symbol counts are already in the coders. False when it
// does not fit: then nothing was written.
bool CodeBlock(StreamSink& writer, EncoderCoders& coders, LzBlock& block, const uint8_t* residuals,
               const StreamSettings& settings, uint32_t codedStreamLimit, bool final,
               std::vector<CapturedBlock>& captured) {
  if (settings.lzReplacementAnalysis) AnalyseReplacement(block, residuals, coders.literal, coders.distance);
  SplitPlan plan;
  if (settings.lzStatistics) plan = SplitBlock(block, residuals, coders.literal);

  if (plan.pieces.empty()) {
    coders.literal.BuildModel();
    coders.distance.BuildModel();
    EncodeBlockBody(block, residuals, coders);
    if (!Fits(coders.literal, coders.distance, codedStreamLimit)) return false;
    EmitBlock(writer, coders.codeLengths, ViewOfCoders(coders.literal, coders.distance, coders.extraBits), final);
    return true;
  }
  captured.resize(plan.pieces.size());
  for (size_t k = 0; k < plan.pieces.size(); ++k) {
    const SplitPiece& piece = plan.pieces[k];
    ResetCoders(coders);
    std::copy(piece.literalCounts.begin(), piece.literalCounts.end(), coders.literal.Counts());
    std::copy(piece.distanceCounts.begin(), piece.distanceCounts.end(), coders.distance.Counts());
    coders.literal.BuildModel();
    coders.distance.BuildModel();
    EncodePiece(plan, piece, coders);
    if (!Fits(coders.literal, coders.distance, codedStreamLimit)) return false;
    captured[k].Capture(coders.literal, coders.distance, coders.extraBits);
  }
  for (size_t k = 0; k < plan.pieces.size(); ++k)
    EmitBlock(writer, coders.codeLengths, captured[k].View(), final && k + 1 == plan.pieces.size());
  return true;
}

// A block as the matcher left it, with its own symbol counts.
struct ParsedBlock {
  LzBlock block;
  std::array<uint32_t, kACSymbolCount> literalCounts{};
  std::array<uint32_t, kACSymbolCount> distanceCounts{};
  std::shared_ptr<const StreamBytes> residuals;  // of the window it was parsed in
  LzMatcher::Mark start;     // where its parse began
  uint32_t end = 0;          // stream position after it
  uint32_t adler = 1;        // Adler-32 of the stream up to end
  bool finished = false;     // it ends the stream
  uint64_t generation = 0;
};

// The parse on a thread of its own, one or two blocks ahead of the coding.
// The parse from a position depends on that position alone (the matcher's
// state is a function of it), so a block parsed ahead is exactly the block the
// sequential writer would parse next. Only when a block must be parsed again
// with a smaller capacity does the coding side ask for a restart; whatever
// was parsed ahead of it is dropped.
// Without whole streams, a block keeps the residuals of its window until it is
// coded; before the parse moves on to a new window it waits until at most one
// older window's residuals are still held, so that no more than the current
// window and the residuals of one before it are alive.
class ParseAhead {
 public:
  ParseAhead(LzMatcher& matcher, bool replacementAnalysis) : matcher_(matcher), replacementAnalysis_(replacementAnalysis) {
    for (ParsedBlock& slot : slots_) free_.push_back(&slot);
    thread_ = std::thread([this] { Run(); });
  }
  ~ParseAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The next block in stream order; rethrows what stopped the parse.
  ParsedBlock& Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || error_; });
    if (ready_.empty()) std::rethrow_exception(error_);
    ParsedBlock* block = ready_.front();
    ready_.pop_front();
    return *block;
  }
  void Release(ParsedBlock& block) {
    block.residuals.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(&block);
    }
    changed_.notify_all();
  }
  // Drops every block parsed ahead; the parse goes on from mark, its first
  // block with the given capacity.
  void Restart(const LzMatcher::Mark& mark, uint32_t capacity) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      restart_ = true;
      restartMark_ = mark;
      restartCapacity_ = capacity;
      for (ParsedBlock* block : ready_) {
        block->residuals.reset();
        free_.push_back(block);
      }
      ready_.clear();
    }
    changed_.notify_all();
  }

 private:
  void Run() {
    uint32_t capacity = kBlockCapacity;
    uint64_t generation = 0;
    bool atEnd = false;
    for (;;) {
      ParsedBlock* slot = nullptr;
      bool restore = false;
      LzMatcher::Mark mark;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || restart_ || (!atEnd && !free_.empty()); });
        if (stop_) return;
        if (restart_) {
          restart_ = false;
          restore = true;
          mark = restartMark_;
          capacity = restartCapacity_;
          generation = generation_;
          atEnd = false;
        }
        if (!free_.empty()) {
          slot = free_.back();
          free_.pop_back();
        }
      }
      try {
        if (restore) matcher_.Restore(mark);
        if (slot == nullptr) continue;
        if (matcher_.NeedsWindow() && !AwaitWindowRoom()) {
          std::lock_guard<std::mutex> lock(mutex_);
          free_.push_back(slot);  // a restart or the stop came first
          continue;
        }
        slot->literalCounts.fill(0);
        slot->distanceCounts.fill(0);
        slot->start = matcher_.Save();
        slot->finished = matcher_.FillBlock(slot->block, slot->literalCounts.data(), slot->distanceCounts.data(),
                                            replacementAnalysis_, capacity);
        slot->end = matcher_.Position();
        slot->residuals = matcher_.Window().residuals;
        if (older_.empty() || older_.back().lock() != slot->residuals) older_.push_back(slot->residuals);
        slot->adler = matcher_.Adler();
        slot->generation = generation;
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          error_ = std::current_exception();
        }
        changed_.notify_all();
        return;
      }
      capacity = kBlockCapacity;  // only the block parsed again is smaller
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot->generation == generation_ && !restart_) {
          ready_.push_back(slot);
          atEnd = slot->finished;
        } else {
          slot->residuals.reset();
          free_.push_back(slot);
        }
      }
      changed_.notify_all();
    }
  }

  // Drops the matcher's window and waits until at most one older window's
  // residuals are still held by blocks. False when a restart or the stop
  // interrupts the wait.
  bool AwaitWindowRoom() {
    matcher_.DropWindow();
    std::unique_lock<std::mutex> lock(mutex_);
    auto held = [&] {
      std::erase_if(older_, [](const std::weak_ptr<const StreamBytes>& w) { return w.expired(); });
      return older_.size();
    };
    changed_.wait(lock, [&] { return stop_ || restart_ || held() <= 1; });
    return !stop_ && !restart_;
  }

  LzMatcher& matcher_;  // used by the parse thread alone while it runs
  std::vector<std::weak_ptr<const StreamBytes>> older_;  // parse thread only: residuals handed out
  const bool replacementAnalysis_;
  std::array<ParsedBlock, 3> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ParsedBlock*> ready_;
  std::vector<ParsedBlock*> free_;
  uint64_t generation_ = 0;
  bool restart_ = false;
  LzMatcher::Mark restartMark_;
  uint32_t restartCapacity_ = kBlockCapacity;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

void WriteImageDataLimited(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                           const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress,
                           uint32_t codedStreamLimit, uint32_t* retries) {
  LzMatcher matcher(streams, settings.searchLimit);  // Adler-32 starts at 1, chains empty
  std::vector<CapturedBlock> captured;

  WriteStreamHeader(writer, settings.compressionLevel);
  Report(progress, 0);

  // A block is coded completely before any of it is written; when a coded
  // stream would not fit its 16-bit count, the block is parsed again from the
  // same position with half the capacity.
  auto smaller = [&](uint32_t& capacity) {
    capacity /= 2;
    if (capacity < kMinBlockCapacity) throw ERvkError(msg::kCodedStreamTooLarge);
    if (retries != nullptr) ++*retries;
  };
  // 64-bit product: P x 100 passes 32 bits for streams beyond 42,949,672 bytes.
  const uint64_t total = streams.length;
  auto percentAt = [&](uint32_t position) {
    return total == 0 ? 100 : static_cast<uint32_t>(uint64_t{position} * 100 / total);
  };

  uint32_t adler = 1;
  bool finished = false;
  // A thread that cannot be started leaves the work to this one: same bytes.
  std::unique_ptr<ParseAhead> ahead;
  if (settings.threads > 1) {
    try {
      ahead = std::make_unique<ParseAhead>(matcher, settings.lzReplacementAnalysis);
    } catch (const std::system_error&) {
    }
  }
  if (!ahead) {
    LzBlock block;
    while (!finished) {
      const LzMatcher::Mark start = matcher.Save();
      uint32_t capacity = kBlockCapacity;
      for (;;) {
        ResetCoders(coders);
        finished = matcher.FillBlock(block, coders.literal.Counts(), coders.distance.Counts(),
                                     settings.lzReplacementAnalysis, capacity);
        if (CodeBlock(writer, coders, block, matcher.Window().residuals->at, settings, codedStreamLimit, finished,
                      captured))
          break;
        smaller(capacity);
        matcher.Restore(start);
      }
      Report(progress, percentAt(matcher.Position()));
    }
    adler = matcher.Adler();
  } else {
    while (!finished) {
      uint32_t capacity = kBlockCapacity;
      uint32_t end = 0;
      for (;;) {
        ParsedBlock& parsed = ahead->Next();
        ResetCoders(coders);
        std::copy(parsed.literalCounts.begin(), parsed.literalCounts.end(), coders.literal.Counts());
        std::copy(parsed.distanceCounts.begin(), parsed.distanceCounts.end(), coders.distance.Counts());
        if (CodeBlock(writer, coders, parsed.block, parsed.residuals->at, settings, codedStreamLimit,
                      parsed.finished, captured)) {
          finished = parsed.finished;
          end = parsed.end;
          adler = parsed.adler;
          ahead->Release(parsed);
          break;
        }
        const LzMatcher::Mark start = parsed.start;
        ahead->Release(parsed);
        smaller(capacity);
        ahead->Restart(start, capacity);
      }
      Report(progress, percentAt(end));
    }
  }

  Report(progress, 100);
  writer.WriteChecksum(adler);
}

void WriteImageData(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                    const StreamSettings& settings, const std::function<void(uint32_t percent)>& progress) {
  WriteImageDataLimited(writer, coders, streams, settings, progress, kMaxCodedStreamBytes, nullptr);
}

}  // namespace rvk
