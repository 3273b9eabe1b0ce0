#pragma once
// The extra-effort parse: a shortest path over the stream's positions whose
// edges are literals, copies and neighbour runs, each priced in bits by the
// block models of an earlier pass. Neighbour runs are tried at every position,
// not only where a copy exists.
#include <cstdint>
#include <vector>

#include "model/sample_stream.h"

namespace rvk {

// A copy or a neighbour run; the stream positions between matches are literals.
struct ParsedMatch {
  uint32_t position;
  uint16_t length;         // 3..258
  uint16_t distanceValue;  // 1..4 neighbour run, >= 5 copy of (value - 4) * 3 bytes back
  bool operator==(const ParsedMatch&) const = default;
};

// Bits of each symbol under one block's models, extra bits included.
class SymbolPrices {
 public:
  // From a block's counts (288 literal/length entries, 30 distance entries),
  // quantised as the range coder quantises them. A symbol the block lacks costs
  // about what adding it to the model would.
  static SymbolPrices FromCounts(const uint32_t* literalCounts, const uint32_t* distanceCounts);

  float Literal(uint8_t residual) const { return literal_[residual]; }
  float Length(uint32_t length) const { return length_[length]; }   // 3..258
  float DistanceCode(uint32_t code) const { return distance_[code]; }  // 0..29, extra bits included

  // Each price moved on from `before` past `now` by the factor: now + (factor - 1) (now - before),
  // at least `floor` bits.
  static SymbolPrices Beyond(const SymbolPrices& before, const SymbolPrices& now, float factor, float floor);

 private:
  float literal_[256];
  float length_[259];
  float distance_[30];
};

// Which prices apply where: prices[k] from stream position begin[k] on;
// begin[0] is 0 and the entries rise.
struct PriceMap {
  std::vector<uint32_t> begin;
  std::vector<SymbolPrices> prices;
};

// Per stretch the prices of `now` moved on from `before` (SymbolPrices::Beyond).
PriceMap PricesBeyond(const PriceMap& before, const PriceMap& now, float factor, float floor);

struct CostParseSettings {
  uint32_t chainLimit = 32;     // copy candidates examined per position (at most 255)
  uint32_t niceLength = 128;    // a match this long is taken whole, the positions it covers start nothing
  uint32_t inheritLength = 32;  // after a copy this long the next position takes its copies one byte shorter
  uint32_t everyLength = 12;    // lengths weighed one by one; beyond, the longest of each length symbol
};

// Parses the whole stream again and again under new prices. The copy
// candidates of each position do not depend on the prices, so the first parse
// keeps them for the ones after it.
class CostParser {
 public:
  // `streams` must hold both whole buffers; it and its image outlive the parser.
  CostParser(const SampleStreams& streams, const CostParseSettings& settings);

  // The matches of the cheapest parse under `prices`, in stream order. The
  // same prices always give the same parse.
  std::vector<ParsedMatch> Parse(const PriceMap& prices);

  // The samples before `end` were rewritten: the copies found that read any
  // of them are measured again (and dropped below 3 bytes). Runs compare
  // image pixels, which stay.
  void SamplesChanged(uint32_t end);

 private:
  void Search();

  struct Candidate {
    uint16_t length;
    uint16_t distanceValue;
  };
  const SampleStreams& streams_;
  CostParseSettings settings_;
  bool searched_ = false;
  std::vector<uint8_t> candidateCounts_;  // per position
  std::vector<std::vector<Candidate>> candidates_;  // per stretch of the parse, in position order
};

// One parse under `prices`.
std::vector<ParsedMatch> CostParse(const SampleStreams& streams, const PriceMap& prices,
                                   const CostParseSettings& settings);

// Bytes from each position that equal the neighbour `code` (1..4) of their
// pixel, within the segment and at most 258; 0 in segment 0. Positions
// [begin, end); for tests and the parse.
std::vector<uint16_t> NeighbourRunLengths(const SampleStreams& streams, uint32_t code, uint32_t begin,
                                          uint32_t end);

}  // namespace rvk
