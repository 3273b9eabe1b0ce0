#pragma once
// What the entropy decoding hands to the reconstruction: the data stream's
// positions in lattice order, each as a tag and a byte, in batches of whole
// lattice rows. Splitting the two lets the symbol decoding (which never needs a
// sample value) run ahead of the prediction, on another thread if there is one.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace rvk {

// Tag of a stream position: a literal (residual or raw byte), a neighbour run of
// mode 1..4 (its neighbour is the final value), or a copy of the final value
// `distance` positions back.
inline constexpr uint8_t kTokenLiteral = 0;
inline constexpr uint8_t kTokenCopy = 5;

// One byte of the stream as the single pass pulls it: a literal (a residual,
// or a raw byte) when `residual` is set and `neighbourMode` is 0, a neighbour
// run's placeholder when the mode is 1..4, a copied final value otherwise.
struct PulledByte {
  uint8_t value;
  bool residual;
  uint8_t neighbourMode;
};

struct TokenBatch {
  std::vector<uint8_t> value;      // literals: the coded byte; 0 elsewhere
  std::vector<uint8_t> tag;
  std::vector<uint16_t> distance;  // copies only
  uint32_t planned = 0;            // positions the batch covers
  uint32_t length = 0;             // positions decoded; below `planned` only with `error`
  // Console text of the decoding (block headers, chunks), printed just before the
  // position it preceded so that it interleaves with the reconstruction's lines
  // as if one byte were decoded at a time.
  struct Note {
    uint32_t position;
    std::string text;
  };
  std::vector<Note> notes;
  std::exception_ptr error;  // why decoding stopped at `length`

  void Reserve(uint32_t capacity) {
    value.resize(capacity);
    tag.resize(capacity);
    distance.resize(capacity);
  }
};

// The batches in stream order, as the reconstruction pulls them.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The next batch; the one returned before may be reused from this call on.
  virtual const TokenBatch& NextBatch() = 0;
  // The final sample values of the batch just finished, for the checksum.
  virtual void BatchDone(const uint8_t* finalValues, uint32_t n) = 0;
};

// Positions per batch when the rows allow it.
inline constexpr uint32_t kTokenBatchBytes = 32768;

// Cuts the stream of a width x height image into batches of whole lattice rows
// (the filter bytes in pieces), as many rows as fit in Capacity() bytes. Walks
// the rows as it goes, so a header that claims a vast image costs nothing until
// its data arrive.
class TokenBatchPlan {
 public:
  TokenBatchPlan(uint32_t width, uint32_t height);
  // The longest batch: kTokenBatchBytes, or the longest row when that is longer.
  uint32_t Capacity() const { return capacity_; }
  // Length of the next batch; 0 once the stream is covered.
  uint32_t NextBatch();

 private:
  uint64_t NextRow();    // bytes of the next row, 0 at the end
  bool NextLattice();    // on to the next lattice in stream order; false after the last

  // The lattice being walked: before the coarse grid, the grid, or a LatticeKind.
  static constexpr uint32_t kBeforeGrid = 0xFF, kGrid = 0;
  uint32_t width_, height_, capacity_;
  uint32_t filtersLeft_;
  uint32_t step_;  // the current level's step (the coarse grid's to begin with)
  uint32_t kind_ = kBeforeGrid;
  uint64_t y_ = 0;         // next row of the current lattice
  uint64_t rowBytes_ = 0;  // bytes per row of the current lattice
  uint64_t pending_ = 0;   // a row read ahead that did not fit the last batch
};

}  // namespace rvk
