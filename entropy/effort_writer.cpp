#include "entropy/effort_writer.h"

#include <algorithm>

#include "entropy/adler32.h"
#include "entropy/block_analysis.h"
#include "entropy/lz_matcher.h"
#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {

namespace {

constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kMaxPasses = 40;          // iterating stops here at the latest
constexpr float kExtrapolation = 2.0f;       // the factor of an extrapolated pass
constexpr float kLeastPrice = 0.25f;         // bits: no extrapolated price goes below

// The stream in memory, so that a pass can be measured before it is kept.
class MemorySink final : public StreamSink {
 public:
  void WriteBits(uint32_t value, uint32_t count) override {
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min<uint32_t>(count - done, 16);
      pending_ |= uint64_t{(value >> done) & ((1u << n) - 1u)} << pendingBits_;
      pendingBits_ += n;
      done += n;
      while (pendingBits_ >= 8) {
        bytes_.push_back(static_cast<uint8_t>(pending_));
        pending_ >>= 8;
        pendingBits_ -= 8;
      }
    }
  }
  void AppendStreamBytes(const uint8_t* bytes, uint32_t count) override {
    if (count == 0) return;
    Align();
    bytes_.insert(bytes_.end(), bytes, bytes + count);
  }
  void WriteChecksum(uint32_t checksum) override {
    Align();
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(checksum >> shift));
  }

  uint64_t Bits() const { return uint64_t{8} * bytes_.size() + pendingBits_; }
  // Copies the bits to `writer`, which stands at a byte boundary.
  void CopyTo(StreamSink& writer) const {
    const uint8_t* p = bytes_.data();
    size_t left = bytes_.size();
    while (left > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, size_t{1} << 30));
      writer.AppendStreamBytes(p, n);
      p += n;
      left -= n;
    }
    writer.WriteBits(static_cast<uint32_t>(pending_), pendingBits_);
  }

 private:
  void Align() {
    if (pendingBits_ == 0) return;
    bytes_.push_back(static_cast<uint8_t>(pending_));
    pending_ = 0;
    pendingBits_ = 0;
  }
  std::vector<uint8_t> bytes_;
  uint64_t pending_ = 0;
  uint32_t pendingBits_ = 0;
};

void ResetCoders(EncoderCoders& coders) {
  coders.literal.ResetBlock();
  coders.distance.ResetBlock();
  coders.extraBits.ClearBits();
}

// Codes one block into the coders; false when a coded stream does not fit.
bool CodeBlock(EncoderCoders& coders, const uint8_t* residuals, const std::vector<ParsedMatch>& matches,
               const StreamBlock& b, uint32_t limit) {
  ResetCoders(coders);
  const BlockCounts counts = CountStretch(residuals, matches, b);
  std::copy(counts.literal.begin(), counts.literal.end(), coders.literal.Counts());
  coders.literal.Counts()[kEndOfBlock] += 1;
  std::copy(counts.distance.begin(), counts.distance.end(), coders.distance.Counts());
  coders.literal.BuildModel();
  coders.distance.BuildModel();
  uint32_t p = b.begin;
  for (uint32_t m = b.firstMatch; m <= b.endMatch; ++m) {
    const uint32_t literalEnd = m < b.endMatch ? matches[m].position : b.end;
    for (; p < literalEnd; ++p) coders.literal.EncodeSymbol(residuals[p]);
    if (m == b.endMatch) break;
    EncodeMatch(matches[m].length, matches[m].distanceValue, coders);
    p += matches[m].length;
  }
  coders.literal.EncodeSymbol(kEndOfBlock);
  coders.literal.FinishStream();
  coders.distance.FinishStream();
  return coders.literal.CodedSize() <= limit && (!coders.distance.HasModel() || coders.distance.CodedSize() <= limit);
}

uint32_t WriteBlockFitting(StreamSink& writer, EncoderCoders& coders, const uint8_t* residuals,
                           const std::vector<ParsedMatch>& matches, const StreamBlock& b, bool final,
                           uint32_t limit) {
  if (CodeBlock(coders, residuals, matches, b, limit)) {
    WriteCodedBlock(writer, coders, final);
    return 1;
  }
  const auto [first, second] = HalvesOf(b, matches);
  if (first.end <= first.begin || second.end <= second.begin) throw ERvkError(msg::kCodedStreamTooLarge);
  const uint32_t n = WriteBlockFitting(writer, coders, residuals, matches, first, false, limit);
  return n + WriteBlockFitting(writer, coders, residuals, matches, second, final, limit);
}

// Prices of the default parse: its blocks as the default encoder cuts them,
// their matches re-decided by the replacement analysis.
PriceMap DefaultParsePrices(const SampleStreams& streams, EncoderCoders& coders, uint32_t searchLimit) {
  PriceMap map;
  LzMatcher matcher(streams, searchLimit);
  LzBlock block;
  for (bool finished = streams.length == 0; !finished;) {
    ResetCoders(coders);
    const uint32_t begin = matcher.Position();
    finished = matcher.FillBlock(block, coders.literal, coders.distance, true);
    AnalyseReplacement(block, matcher.Window().residuals->at, coders.literal, coders.distance);
    map.begin.push_back(begin);
    map.prices.push_back(SymbolPrices::FromCounts(coders.literal.Counts(), coders.distance.Counts()));
  }
  if (map.begin.empty()) {
    uint32_t none[288] = {};
    map.begin.push_back(0);
    map.prices.push_back(SymbolPrices::FromCounts(none, none));
  }
  return map;
}

PriceMap BlockPrices(const uint8_t* residuals, const std::vector<ParsedMatch>& matches,
                     const std::vector<StreamBlock>& blocks) {
  PriceMap map;
  for (const StreamBlock& b : blocks) {
    BlockCounts counts = CountStretch(residuals, matches, b);
    counts.literal[kEndOfBlock] += 1;
    map.begin.push_back(b.begin);
    map.prices.push_back(SymbolPrices::FromCounts(counts.literal.data(), counts.distance.data()));
  }
  if (map.begin.empty()) {
    uint32_t none[288] = {};
    map.begin.push_back(0);
    map.prices.push_back(SymbolPrices::FromCounts(none, none));
  }
  return map;
}

}  // namespace

uint32_t WriteParsedBlocks(StreamSink& writer, EncoderCoders& coders, const uint8_t* residuals,
                           const std::vector<ParsedMatch>& matches, const std::vector<StreamBlock>& blocks,
                           bool finalAtEnd, uint32_t codedStreamLimit) {
  uint32_t written = 0;
  for (size_t k = 0; k < blocks.size(); ++k)
    written += WriteBlockFitting(writer, coders, residuals, matches, blocks[k], finalAtEnd && k + 1 == blocks.size(),
                                 codedStreamLimit);
  return written;
}

void WriteImageDataExtra(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                         const ExtraEffortSettings& settings, const std::function<void(uint32_t percent)>& progress,
                         const ResidualRevision& revise, ExtraEffortTrace* trace) {
  // (An empty stream's buffers may be null.)
  if (streams.length > 0 && (streams.samples == nullptr || streams.residuals == nullptr))
    throw ERvkError(msg::kInvalidSegmentTable);
  auto report = [&](uint32_t percent) {
    if (progress) progress(percent);
  };
  WriteStreamHeader(writer, settings.compressionLevel);
  report(0);
  const uint8_t* residuals = streams.residuals;

  // An empty stream still needs one (empty, final) block.
  if (streams.length == 0) {
    WriteParsedBlocks(writer, coders, residuals, {}, {StreamBlock{}}, true);
    report(100);
    writer.WriteChecksum(1);
    return;
  }

  CostParser parser(streams, settings.parse);
  PriceMap prices = DefaultParsePrices(streams, coders, settings.searchLimit);
  report(10);
  PriceMap observedBefore;
  MemorySink best;
  uint64_t bestBits = UINT64_MAX;
  uint32_t bestBlocks = 0, bestPass = 0, sinceBest = 0, bestAdler = 1;
  for (uint32_t pass = 0;; ++pass) {
    const std::vector<ParsedMatch> matches = parser.Parse(prices);
    const std::vector<StreamBlock> blocks =
        ChooseBlocks(residuals, streams.length, matches, *streams.segments, settings.blocks);
    MemorySink sink;
    const uint32_t written =
        WriteParsedBlocks(sink, coders, residuals, matches, blocks, true, settings.codedStreamLimit);
    if (trace != nullptr) {
      trace->passBits.push_back(sink.Bits());
      trace->splitBlocks += written - static_cast<uint32_t>(blocks.size());
    }
    if (sink.Bits() < bestBits) {
      best = std::move(sink);
      bestBits = best.Bits();
      bestAdler = AdlerUpdate(1, streams.samples, streams.length);  // the filter bytes may change after the first pass
      bestBlocks = written;
      bestPass = pass;
      sinceBest = 0;
    } else {
      ++sinceBest;
    }
    const uint32_t passes = settings.iterate ? kMaxPasses : settings.passes;
    report(10 + 85 * std::min(pass + 1, passes) / passes);
    // Iterating goes on past the fixed passes (so it never ends larger); a
    // pass after an extrapolated one may still gain, so two passes in a row
    // must fail before the stream counts as settled.
    if (pass + 1 >= passes || (settings.iterate && pass + 1 >= settings.passes && sinceBest >= 2)) break;

    // The literals of the first pass, and again of the third once the parse
    // has settled further, choose the model's residuals for the passes after.
    if (revise && (pass == 0 || pass == 2)) {
      std::vector<uint8_t> literal(streams.length, 1);
      for (const ParsedMatch& m : matches) std::fill_n(literal.begin() + m.position, m.length, uint8_t{0});
      const uint32_t changed = revise(literal);
      if (changed > 0) parser.SamplesChanged(changed);
    }

    // The next pass is priced by this one's blocks. Each price moves slowly
    // towards what the parse settles on (a cheaper match is used more, which
    // makes it cheaper still), so every second pass extrapolates: it goes as
    // far again as the step from the pass before.
    PriceMap observed = BlockPrices(residuals, matches, blocks);
    prices = pass % 2 == 1 ? PricesBeyond(observedBefore, observed, kExtrapolation, kLeastPrice) : observed;
    observedBefore = std::move(observed);
  }
  if (trace != nullptr) {
    trace->blocks = bestBlocks;
    trace->bestPass = bestPass;
  }
  best.CopyTo(writer);
  report(100);
  writer.WriteChecksum(bestAdler);
}

}  // namespace rvk
