/*
 * Decodes the compressed stream that arrives split across chunks: a least-significant-bit-first
 * reader pulls bytes through StreamChunkSource, ReadBlockHeader sets up the stored, fixed or
 * dynamic block and its two ACDecoder coders, and NextByte, Pull or DecodeTokens turn symbols into
 * bytes, neighbour runs and copies. StartStream must precede decoding, and AllocateWindow must run
 * before any copy, since CopyByte and StoreOutput index window_. produced_, historyPosition_ and
 * the copy state carry over from one block and call to the next. EndOfStream checks that the last
 * block is closed and compares the trailing checksum with the running Adler-32.
 */
#include "entropy/stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "entropy/deflate_tables.h"

namespace rvk {

namespace {

constexpr uint32_t kCodeLengthSymbols = 19;
constexpr uint32_t kMaxCodeLengthBits = 7;  // 3-bit fields

// Used only for the verbose header printout.
const char* BlockTypeName(uint32_t type) {
  switch (type) {
    case 0: return "none";
    case 1: return "Fixed Huffman Codes";
    case 2: return "Dynamic Huffman Codes";
    default: return "unknown";
  }
}

// Reverses byte order for display only, e.g. 0x11223344 becomes 0x44332211; the comparison in
// EndOfStream uses the unswapped values.
uint32_t SwapBytes(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace

StreamDecoder::StreamDecoder(StreamChunkSource& source) : source_(source) {}

void StreamDecoder::AllocateWindow() {
  window_ = std::make_unique<uint8_t[]>(kWindowSize);  // value-initialised: zeros
}

void StreamDecoder::FreeWindow() {
  window_.reset();
  data_ = nullptr;
  // Clearing the chunk pointer too means a later read must go through a fresh AttachChunk or
  // PullNextChunk.
  dataLength_ = dataPosition_ = 0;
}

void StreamDecoder::StartStream(const uint8_t* data, uint32_t length) {
  // AttachChunk sets bitPosition_ to 8, so no bits from an earlier stream remain pending.
  AttachChunk(data, length);
  historyPosition_ = copyPosition_ = copyRemaining_ = 0;
  produced_ = 0;
  final_ = stored_ = false;
  storedRemaining_ = 0;
  residualFlag_ = false;
  neighbourMode_ = 0;
  adlerA_ = 1;
  adlerB_ = 0;
  adlerBudget_ = kAdlerRun;
}

uint8_t StreamDecoder::ReadByteFromNextChunk() {
  // Zero-length chunks inside the run are skipped.
  while (dataPosition_ >= dataLength_) {
    // PullNextChunk is expected to call AttachChunk, which resets dataPosition_ and dataLength_;
    // running out of chunks mid-stream is an error, not a short read.
    if (!source_.PullNextChunk()) throw ERvkError(msg::kPrematureEndOfFile);
  }
  bitPosition_ = 8;
  return data_[dataPosition_++];
}

void StreamDecoder::ReadBytes(uint8_t* destination, uint32_t count) {
  // Dropping pending bits first keeps byte reads aligned, as stored data requires.
  bitPosition_ = 8;
  while (count > 0) {
    if (dataPosition_ >= dataLength_) {
      if (!source_.PullNextChunk()) throw ERvkError(msg::kPrematureEndOfFile);
      continue;
    }
    uint32_t take = dataLength_ - dataPosition_;
    if (take > count) take = count;
    std::memcpy(destination, data_ + dataPosition_, take);
    destination += take;
    dataPosition_ += take;
    count -= take;
  }
}

// Bits are taken least significant first and packed upward. With bitPosition_ 5 and n = 5, the top
// three bits of the current byte become value bits 0 to 2, then a new byte is read and its low two
// bits become bits 3 and 4.
uint32_t StreamDecoder::Bits(uint32_t n) {
  uint32_t value = 0;
  uint32_t got = 0;
  while (got < n) {
    if (bitPosition_ > 7) {
      currentByte_ = ReadByte();
      bitPosition_ = 0;
    }
    uint32_t take = 8 - bitPosition_;
    if (take > n - got) take = n - got;
    // Shifting by got places each piece above the bits already gathered; take is at most 8, so the
    // mask never shifts by 32.
    value |= ((static_cast<uint32_t>(currentByte_) >> bitPosition_) & ((1u << take) - 1)) << got;
    bitPosition_ += take;
    got += take;
  }
  return value;
}

void StreamDecoder::ReadBlockHeader() {
  final_ = Bits(1) != 0;
  uint32_t type = Bits(2);
  if (verbose_) {
    *console_ << " Final: " << final_ << std::endl;
    *console_ << " Type:  (" << type << ") " << BlockTypeName(type) << std::endl;
  }

  uint8_t literalLengths[ACDecoder::kSymbolCount] = {};
  uint8_t distanceLengths[32] = {};

  switch (type) {
    case 2: {
      // Each count is stored minus its minimum: 5 bits give 257 to 288 literal symbols, 1 to 32
      // distance symbols, and 4 bits give 4 to 19 code-length symbols.
      uint32_t nLit = Bits(5) + 257;
      uint32_t nDist = Bits(5) + 1;
      uint32_t nCL = Bits(4) + 4;
      if (verbose_) {
        *console_ << " Literal Code Count: " << nLit << " (" << nLit - 257 << ")" << std::endl;
        *console_ << " Distance Codes: " << nDist << " (" << nDist - 1 << ") " << std::endl;
        *console_ << " Code Length Codes: " << nCL << " (" << nCL - 4 << ")" << std::endl;
      }
      if (nCL > kCodeLengthSymbols) throw ERvkError(msg::kInvalidHuffmanCodeLength);
      uint8_t codeLengths[kCodeLengthSymbols] = {};
      if (verbose_) *console_ << "  Lengths " << std::endl;
      for (uint32_t i = 0; i < nCL; ++i) {
        uint8_t length = static_cast<uint8_t>(Bits(3));
        codeLengths[kCodeLengthOrder[i]] = length;
        if (verbose_) *console_ << static_cast<uint32_t>(kCodeLengthOrder[i]) << ") " << uint32_t{length} << std::endl;
      }
      // The decoding table would accept lengths that claim more than the whole
      // code space; what it decodes then is arbitrary, so such a header is corrupt.
      uint32_t kraft = 0;
      // Each nonzero length claims 2^(7 - length) of 128 slots: nineteen lengths of 7 use 19, two
      // lengths of 1 use exactly 128, and three lengths of 1 need 192 and are rejected.
      for (uint8_t length : codeLengths)
        if (length != 0) kraft += 1u << (kMaxCodeLengthBits - length);
      if (kraft > (1u << kMaxCodeLengthBits)) throw ERvkError(msg::kOversubscribedCodeLengths);

      HuffmanDecoder codes;
      codes.MakeTable(kCodeLengthSymbols, codeLengths);
      ReadLengths(literalLengths, nLit, codes);
      ReadLengths(distanceLengths, nDist, codes);
      // The lengths decoded above serve here as frequency lengths for the arithmetic coders rather
      // than as a prefix code.
      literal_.StartBlock(*this, nLit, literalLengths);
      distance_.StartBlock(*this, nDist, distanceLengths);
      stored_ = false;
      break;
    }
    case 1: {
      // The fixed code lengths taken as frequency lengths over-fill the model,
      // so the literal/length coder refuses them once their description is read.
      uint32_t i = 0;
      for (; i < 144; ++i) literalLengths[i] = 8;
      for (; i < 256; ++i) literalLengths[i] = 9;
      for (; i < 280; ++i) literalLengths[i] = 7;
      for (; i < 288; ++i) literalLengths[i] = 8;
      for (auto& length : distanceLengths) length = 5;
      literal_.StartBlock(*this, 288, literalLengths);
      distance_.StartBlock(*this, 32, distanceLengths);
      stored_ = false;
      break;
    }
    case 0: {
      stored_ = true;
      // ReadByte discards the remaining bits of the current byte, so LEN starts on a byte
      // boundary; LEN and NLEN are little-endian.
      uint32_t len = ReadByte();
      len |= static_cast<uint32_t>(ReadByte()) << 8;
      uint32_t nlen = ReadByte();
      nlen |= static_cast<uint32_t>(ReadByte()) << 8;
      // NLEN must be the complement of LEN, e.g. LEN 0x0005 with NLEN 0xFFFA sums to 0xFFFF.
      if (((len + nlen) & 0xFFFF) != 0xFFFF) throw ERvkError(msg::kInvalidLiteralCount);
      storedRemaining_ = len;
      break;
    }
    default:
      throw ERvkError(msg::kInvalidCompressionType);
  }
}

void StreamDecoder::ReadLengths(uint8_t* list, uint32_t n, const HuffmanDecoder& codes) {
  uint32_t i = 0;
  while (i < n) {
    // Symbols 0 to 15 are lengths themselves; 16 repeats the previous length 3 to 6 times, 17
    // writes 3 to 10 zeros, and 18 writes 11 to 138 zeros.
    uint32_t s = codes.DecodeHuffman(*this);
    uint32_t run;
    uint8_t value;
    if (s <= 15) {
      if (verbose_) *console_ << i << " Literal: " << s << std::endl;
      list[i++] = static_cast<uint8_t>(s);
      continue;
    }
    if (s == 16) {
      // Repeating list[-1] would read before the list.
      if (i == 0) throw ERvkError(msg::kRepeatWithoutPreviousLength);
      run = Bits(2) + 3;
      value = list[i - 1];
      if (verbose_) *console_ << i << " Repeat: " << run << std::endl;
    } else if (s == 17) {
      run = Bits(3) + 3;
      value = 0;
      if (verbose_) *console_ << i << " Zero Run: " << run << std::endl;
    } else if (s == 18) {
      run = Bits(7) + 11;
      value = 0;
      if (verbose_) *console_ << i << " Zero Run: " << run << std::endl;
    } else {
      throw ERvkError(msg::kBadCode);
    }
    for (uint32_t k = 0; k < run; ++k) {
      // A run may not spill past n, so literal runs never carry into the distance list.
      if (i == n) throw ERvkError(msg::kLengthCommandOutOfRange);
      list[i++] = value;
    }
  }
}

uint8_t StreamDecoder::NextByteSlow(int32_t symbol) {
  // One loop rather than recursion: a file may hold any number of empty blocks.
  for (;;) {
    // A negative symbol means nothing has been decoded yet for this byte; otherwise it is a
    // literal coder symbol of 256 or more already taken by the caller.
    if (symbol < 0) {
      if (stored_) {
        if (storedRemaining_ != 0) {
          // Stored bytes are taken as literal residuals.
          --storedRemaining_;
          residualFlag_ = true;
          neighbourMode_ = 0;
          return ReadByte();
        }
        // Another byte was asked for after the final block ended.
        if (final_) throw ERvkError(msg::kPrematureEndOfFile);
        ReadBlockHeader();
        continue;
      }
      uint32_t s = literal_.DecodeSymbol();
      if (s < 256) {
        residualFlag_ = true;
        neighbourMode_ = 0;
        return static_cast<uint8_t>(s);
      }
      symbol = static_cast<int32_t>(s);
    }
    if (symbol == 256) {
      if (final_) throw ERvkError(msg::kPrematureEndOfFile);
      ReadBlockHeader();
      symbol = -1;
      continue;
    }
    // Any symbol above 256 starts a copy or neighbour run, and its first byte is returned at once.
    StartMatch(static_cast<uint32_t>(symbol));
    return CopyByte();
  }
}

void StreamDecoder::StartMatch(uint32_t symbol) {
  if (symbol >= kFirstLengthSymbol + kLengthCodeCount) throw ERvkError(msg::kInvalidHuffmanLiteralValue);
  uint32_t code = symbol - kFirstLengthSymbol;
  // The kLengthBase, kLengthExtra and distance tables are indexed by code; a symbol past the last
  // length code was rejected above.
  uint32_t length = kLengthBase[code] + Bits(kLengthExtra[code]);
  // Without a distance model there is nothing to divide by.
  if (!distance_.HasModel()) throw ERvkError(msg::kLengthWithoutDistanceCodes);
  uint32_t d = distance_.DecodeSymbol();
  if (d >= kDistanceCodeCount) throw ERvkError(msg::kInvalidHuffmanDistanceValue);
  uint32_t v = kDistanceBase[d] + Bits(kDistanceExtra[d]);
  // Distance values below 5 are not distances but a neighbour mode for the whole run. From 5 up
  // they become byte distances in steps of three: 5 gives 3, 10 gives 18.
  if (v < 5) {
    residualFlag_ = true;
    neighbourMode_ = v;
  } else {
    residualFlag_ = false;
    v = (v - 4) * 3;
    // Only bytes already produced, and still in the history, can be copied.
    if (v > produced_ || v > kWindowSize) throw ERvkError(msg::kDistanceTooFarBack);
    // Adding the window size before masking keeps the index non-negative: historyPosition_ 10 with
    // distance 18 gives 32760.
    copyPosition_ = (historyPosition_ + kWindowSize - v) & kWindowMask;
    copyDistance_ = v;
  }
  copyRemaining_ = length;
}

// A block counts as ended only if its stored bytes are used up or its next literal symbol is the
// end marker.
void StreamDecoder::CheckBlockEnd() {
  if (stored_) {
    if (storedRemaining_ != 0) throw ERvkError(msg::kExtraData);
    return;
  }
  if (literal_.DecodeSymbol() != 256) throw ERvkError(msg::kMissingEndMarker);
}

void StreamDecoder::TakeNotes(TokenBatch& batch, uint32_t position) {
  // tellp of zero or less means nothing has been printed since the last note.
  if (capture_ == nullptr || capture_->tellp() <= 0) return;
  batch.notes.push_back({position, capture_->str()});
  capture_->str("");
}

void StreamDecoder::DecodeTokens(TokenBatch& batch, uint32_t n) {
  batch.planned = n;
  batch.length = 0;
  batch.notes.clear();
  batch.error = nullptr;
  uint8_t* value = batch.value.data();
  uint8_t* tag = batch.tag.data();
  uint16_t* distance = batch.distance.data();
  // Every position starts tagged literal, so only copies and neighbour runs need their tags
  // written.
  std::memset(tag, kTokenLiteral, n);
  const uint64_t base = produced_;
  uint32_t i = 0;
  try {
    while (i < n) {
      if (copyRemaining_ != 0) {
        // A copy may span several batches; only the part that fits before n is taken and the rest
        // stays in copyRemaining_.
        const uint32_t take = copyRemaining_ < n - i ? copyRemaining_ : n - i;
        if (residualFlag_) {
          // A neighbour run: its mode is the tag, its placeholder 0.
          std::memset(value + i, 0, take);
          std::memset(tag + i, static_cast<int>(neighbourMode_), take);
        } else {
          std::memset(tag + i, kTokenCopy, take);
          std::fill(distance + i, distance + i + take, static_cast<uint16_t>(copyDistance_));
        }
        copyRemaining_ -= take;
        i += take;
        continue;
      }
      int32_t symbol = -1;  // a stored block's byte, or the next block's header
      if (!stored_) {
        uint32_t s, written = 0;
        try {
          // The fast path fills literals directly and stops at the first non-literal symbol,
          // returning it in s; written lets a throw still keep the literals already placed.
          i += literal_.DecodeLiterals(value + i, n - i, s, written);
        } catch (...) {
          i += written;
          throw;
        }
        // No symbol pending means the fast path stopped at n or left nothing to finish here.
        if (s == ACDecoder::kNoSymbol) continue;
        symbol = static_cast<int32_t>(s);
      }
      // Block ends, stored bytes and the start of a copy or run, as NextByte
      // takes them; the byte it returns is position i.
      produced_ = base + i;
      const uint8_t first = NextByteSlow(symbol);
      if (!residualFlag_) {
        tag[i] = kTokenCopy;
        distance[i] = static_cast<uint16_t>(copyDistance_);
      } else if (neighbourMode_ != 0) {
        tag[i] = static_cast<uint8_t>(neighbourMode_);
        value[i] = 0;
      } else {
        value[i] = first;
      }
      TakeNotes(batch, i);
      ++i;
    }
  } catch (...) {
    TakeNotes(batch, i);
    batch.length = i;
    batch.error = std::current_exception();
    // Kept in step with the positions delivered so a later call starts its distance checks from
    // the right count.
    produced_ = base + i;
    return;
  }
  batch.length = n;
  produced_ = base + n;
}

void StreamDecoder::EndOfStream(uint32_t computed) {
  CheckBlockEnd();
  while (!final_) {
    ReadBlockHeader();
    CheckBlockEnd();
  }
  uint32_t stored = 0;
  // The checksum follows the last block as four bytes, most significant first.
  for (int i = 0; i < 4; ++i) stored = (stored << 8) | ReadByte();
  if (verbose_) {
    *console_ << "  Stream Adler Checksum: " << std::hex << SwapBytes(stored) << std::dec << std::endl;
    *console_ << "  Calculated Checksum: " << std::hex << SwapBytes(computed) << std::dec << std::endl;
  }
  if (stored != computed) throw ERvkError(msg::kStreamChecksumError);
}

void StreamDecoder::ReduceAdler() {
  // The sums stay congruent, so reducing mid-stream does not change the final checksum.
  adlerA_ %= 65521;
  adlerB_ %= 65521;
  adlerBudget_ = kAdlerRun;
}

// The sums may exceed the modulus between reductions, so each is reduced again here.
uint32_t StreamDecoder::Checksum() const { return ((adlerB_ % 65521) << 16) | (adlerA_ % 65521); }

}  // namespace rvk
