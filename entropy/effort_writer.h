#pragma once
// The data stream at extra effort: the same format, with the parse, the
// blocks and their models chosen by estimated cost. The default parse gives
// the first prices; a cost parse, blocks chosen by cost and the coding
// follow, and with `iterate` the parse is priced again by the blocks just
// made until the stream stops shrinking.
#include <cstdint>
#include <functional>
#include <vector>

#include "entropy/cost_blocks.h"
#include "entropy/cost_parse.h"
#include "entropy/stream_sink.h"
#include "entropy/stream_writer.h"
#include "model/sample_stream.h"

namespace rvk {

struct ExtraEffortSettings {
  int8_t compressionLevel = 2;  // the stream header's level field
  uint32_t searchLimit = 128;   // the first pass's matcher
  uint32_t passes = 1;   // cost passes, each priced by the blocks of the ones before
  bool iterate = false;  // then more passes, until the stream stops shrinking
  uint32_t codedStreamLimit = kMaxCodedStreamBytes;  // tests lower it to drive the splitting
  CostParseSettings parse;
  BlockChoiceSettings blocks;
};

// What each pass gave, for tests and tuning.
struct ExtraEffortTrace {
  std::vector<uint64_t> passBits;  // the blocks' bits after each cost pass
  uint32_t blocks = 0;             // blocks written
  uint32_t bestPass = 0;           // the pass written
  uint32_t splitBlocks = 0;        // blocks split further because a coded stream did not fit
};

// Once the first pass (and again the third) has shown which bytes stay
// literals (1 in the mask, by stream position), the model may choose its
// residuals again: it rewrites the residual buffer in place, and the sample
// buffer too where it must (the filter bytes that carry the modes). Returns
// the end of the stretch of samples that changed, 0 for none.
using ResidualRevision = std::function<uint32_t(const std::vector<uint8_t>& literalMask)>;

// Writes the whole data stream (header, blocks, checksum); `streams` must
// hold both whole buffers, which `revise` (if given) may rewrite after the
// first and the third pass. Every block is a range-coded block.
void WriteImageDataExtra(StreamSink& writer, EncoderCoders& coders, const SampleStreams& streams,
                         const ExtraEffortSettings& settings, const std::function<void(uint32_t percent)>& progress,
                         const ResidualRevision& revise = nullptr, ExtraEffortTrace* trace = nullptr);

// The blocks of a parse, each coded on its own; a block whose coded stream
// would pass `codedStreamLimit` bytes is split in two until it fits. Appends
// to `writer`; the last block is final when `finalAtEnd` is set. Returns the
// number of blocks written.
uint32_t WriteParsedBlocks(StreamSink& writer, EncoderCoders& coders, const uint8_t* residuals,
                           const std::vector<ParsedMatch>& matches, const std::vector<StreamBlock>& blocks,
                           bool finalAtEnd, uint32_t codedStreamLimit = kMaxCodedStreamBytes);

}  // namespace rvk
