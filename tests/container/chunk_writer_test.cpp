#include "container/chunk_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "entropy/adler32.h"
#include "container/messages.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Chunk {
  std::string type;
  Bytes data;
  bool crcOk = false;
};

// Splits written output into chunks; fails the test on a truncated chunk.
std::vector<Chunk> ParseChunks(const Bytes& out) {
  std::vector<Chunk> chunks;
  size_t pos = 0;
  while (pos < out.size()) {
    EXPECT_GE(out.size() - pos, 12u) << "truncated chunk at " << pos;
    if (out.size() - pos < 12) break;
    uint32_t n = GetBigEndian32(&out[pos]);
    EXPECT_GE(out.size() - pos, 12u + n);
    if (out.size() - pos < 12u + n) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&out[pos + 4]), 4);
    c.data.assign(out.begin() + pos + 8, out.begin() + pos + 8 + n);
    c.crcOk = ChunkCrc(&out[pos + 4], c.data.data(), n) == GetBigEndian32(&out[pos + 8 + n]);
    chunks.push_back(std::move(c));
    pos += 12 + n;
  }
  return chunks;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(ChunkWriter, EmptyEndChunkBytes) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.StartChunk("IEND");
  w.EndChunk();
  EXPECT_EQ(ToBytes(os.str()), (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
}

TEST(ChunkWriter, HeaderChunkOfOnePixelImage) {
  std::ostringstream os;
  ChunkWriter w(os);
  const uint8_t header[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0};
  w.StartChunk("IHDR");
  w.WriteBlock(header, 13);
  w.EndChunk();
  Bytes expected = {0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
  expected.insert(expected.end(), header, header + 13);
  expected.insert(expected.end(), {0x90, 0x77, 0x53, 0xDE});
  EXPECT_EQ(ToBytes(os.str()), expected);
}

TEST(ChunkWriter, ColourModelChunkCrc) {
  std::ostringstream os;
  ChunkWriter w(os);
  const uint8_t payload = 0x91;
  w.StartChunk("cmOd");
  w.WriteBlock(&payload, 1);
  w.EndChunk();
  EXPECT_EQ(ToBytes(os.str()), (Bytes{0, 0, 0, 1, 'c', 'm', 'O', 'd', 0x91, 0x2C, 0xA3, 0x12, 0xD2}));
}

TEST(ChunkWriter, SignatureBytes) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.WriteSignature();
  EXPECT_EQ(ToBytes(os.str()), (Bytes{0x89, 0x52, 0x56, 0x4B, 0x2D, 0x4C, 0x53, 0x0D, 0x0A, 0x1A, 0x0A}));
}

TEST(ChunkWriter, BitsFillFromLeastSignificant) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.StartChunk("IDAT");
  w.WriteBits(5, 3);
  w.WriteBits(1, 1);
  EXPECT_EQ(w.ChunkData()[0], 0x0D);
  EXPECT_EQ(w.BitCount(), 4u);
  EXPECT_EQ(w.ChunkLength(), 0u);
  w.FlushBits();
  EXPECT_EQ(w.ChunkLength(), 1u);
  EXPECT_EQ(w.BitCount(), 0u);
  w.FlushBits();  // nothing pending: no change
  EXPECT_EQ(w.ChunkLength(), 1u);
  EXPECT_TRUE(os.str().empty());  // nothing leaves before EndChunk
}

TEST(ChunkWriter, FullByteClosesOnlyWhenTheNextBitArrives) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.StartChunk("IDAT");
  w.WriteBits(0x1FF, 9);  // 8 bits fill byte 0, the ninth opens byte 1
  EXPECT_EQ(w.ChunkLength(), 1u);
  EXPECT_EQ(w.BitCount(), 1u);
  EXPECT_EQ(w.ChunkData()[0], 0xFF);
  EXPECT_EQ(w.ChunkData()[1], 0x01);
  w.WriteBits(0x55, 7);  // fills byte 1, which stays open
  EXPECT_EQ(w.ChunkLength(), 1u);
  EXPECT_EQ(w.BitCount(), 8u);
  EXPECT_EQ(w.ChunkData()[1], 0xAB);
  w.WriteBits(1, 1);
  EXPECT_EQ(w.ChunkLength(), 2u);
  EXPECT_EQ(w.BitCount(), 1u);
  EXPECT_EQ(w.ChunkData()[2], 0x01);
}

TEST(ChunkWriter, FlushClosingByte65536EmitsTheChunkAtOnce) {
  std::ostringstream os;
  ChunkWriter w(os);
  Bytes lead = Pattern(65535, 4);
  w.StartChunk("IDAT");
  w.AppendStreamBytes(lead.data(), 65535);
  w.WriteBits(5, 3);
  EXPECT_TRUE(os.str().empty());
  w.FlushBits();
  EXPECT_EQ(w.ChunkLength(), 0u);
  EXPECT_EQ(w.BitCount(), 0u);
  auto chunks = ParseChunks(ToBytes(os.str()));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].type, "IDAT");
  ASSERT_EQ(chunks[0].data.size(), kChunkBufferSize);
  EXPECT_EQ(chunks[0].data.back(), 5);
}

TEST(ChunkWriter, WriteBlockRefusesMoreThanOneChunk) {
  std::ostringstream os;
  ChunkWriter w(os);
  Bytes big(kChunkBufferSize, 7);
  w.StartChunk("IHDR");
  w.WriteBlock(big.data(), kChunkBufferSize - 1);
  w.WriteBlock(big.data(), 1);  // exactly 65,536 is allowed
  EXPECT_EQ(w.ChunkLength(), kChunkBufferSize);
  try {
    w.WriteBlock(big.data(), 1);
    FAIL() << "expected ERvkError";
  } catch (const ERvkError& e) {
    EXPECT_STREQ(e.what(), msg::kOutputBufferOverrun);
  }
  EXPECT_EQ(w.ChunkLength(), kChunkBufferSize);
  w.StartChunk("IHDR");
  EXPECT_THROW(w.WriteBlock(big.data(), kChunkBufferSize + 1), ERvkError);
  EXPECT_EQ(w.ChunkLength(), 0u);
}

TEST(ChunkWriter, ChecksumIsBigEndianAfterClosingBits) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.StartChunk("IDAT");
  w.WriteBits(0x3, 2);
  w.WriteChecksum(0x01020304);
  EXPECT_EQ(w.ChunkLength(), 5u);
  w.EndChunk();
  auto chunks = ParseChunks(ToBytes(os.str()));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, (Bytes{0x03, 1, 2, 3, 4}));
}

// Reference for the data stream: the bytes the stream writer means, before splitting.
struct StreamModel {
  Bytes bytes;
  uint32_t bits = 0;  // bits used in the last byte, 0 = byte-aligned
  void Bits(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (bits == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(1u << bits);
      bits = (bits + 1) % 8;
    }
  }
  void Align() { bits = 0; }
  void Append(const uint8_t* p, uint32_t n) {
    if (n == 0) return;
    Align();
    bytes.insert(bytes.end(), p, p + n);
  }
};

// Every chunk is a valid "IDAT", all but the last exactly 65,536 bytes, none empty,
// and their concatenation is the stream.
void ExpectSplitStream(const Bytes& out, const Bytes& stream, size_t expectedChunks) {
  auto chunks = ParseChunks(out);
  ASSERT_EQ(chunks.size(), expectedChunks);
  Bytes joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT");
    EXPECT_TRUE(chunks[i].crcOk) << "chunk " << i;
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].data.size(), kChunkBufferSize) << "chunk " << i;
    } else {
      EXPECT_GE(chunks[i].data.size(), 1u);
      EXPECT_LE(chunks[i].data.size(), kChunkBufferSize);
    }
    joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  EXPECT_EQ(joined, stream);
}

// Each case fills the first chunk up to a boundary in its own way and then writes on.
struct BoundaryCase {
  const char* name;
  uint32_t leadBytes;  // bytes appended first
  uint32_t leadBits;   // then bits written
  uint32_t tailBits;   // bits written after a second append of `tailBytes`
  uint32_t tailBytes;
  size_t chunks;       // IDAT chunks expected after the checksum
};

class ChunkBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(ChunkBoundary, SplitsAtExactly65536) {
  const BoundaryCase& c = GetParam();
  std::ostringstream os;
  ChunkWriter w(os);
  StreamModel model;
  Bytes lead = Pattern(c.leadBytes, 1), tail = Pattern(c.tailBytes, 2);
  w.StartChunk("IDAT");
  w.AppendStreamBytes(lead.data(), c.leadBytes);
  model.Append(lead.data(), c.leadBytes);
  w.WriteBits(0x5A5A5A5A, c.leadBits);
  model.Bits(0x5A5A5A5A, c.leadBits);
  w.AppendStreamBytes(tail.data(), c.tailBytes);
  model.Append(tail.data(), c.tailBytes);
  w.WriteBits(0x3C3C3C3C, c.tailBits);
  model.Bits(0x3C3C3C3C, c.tailBits);
  w.WriteChecksum(0xDEADBEEF);
  model.Align();
  model.Bits(0xEFBEADDE, 32);  // big-endian bytes DE AD BE EF
  w.EndChunk();
  EXPECT_LE(w.ChunkLength(), kChunkBufferSize);
  ExpectSplitStream(ToBytes(os.str()), model.bytes, c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkBoundary,
    ::testing::Values(
        // FlushBits (inside the checksum) closes byte 65,536.
        BoundaryCase{"FlushClosesLastByte", 65535, 5, 0, 0, 2},
        // Bits close byte 65,536 and the next bit opens the next chunk.
        BoundaryCase{"BitsCrossBoundary", 65535, 12, 0, 0, 2},
        // An append ends exactly at 65,536, then bits follow.
        BoundaryCase{"AppendEndsThenBits", 65536, 3, 0, 0, 2},
        BoundaryCase{"AppendEndsThenBitsAfterSecondAppend", 100, 0, 7, 65436, 2},
        // An append ends exactly at 65,536, then the checksum follows.
        BoundaryCase{"AppendEndsThenChecksum", 65536, 0, 0, 0, 2},
        // The checksum itself straddles the boundary.
        BoundaryCase{"ChecksumStraddles", 65534, 0, 0, 0, 2},
        // The checksum ends exactly at 65,536: one full chunk, no empty one after it.
        BoundaryCase{"ChecksumFillsChunk", 65532, 0, 0, 0, 1},
        BoundaryCase{"BitsThenChecksumFillsChunk", 65531, 8, 0, 0, 1},
        // One copy spans two boundaries, starting after a partial byte.
        BoundaryCase{"CopySpansTwoBoundaries", 10, 3, 0, 140000, 3},
        // A copy of exactly two chunks from an empty chunk.
        BoundaryCase{"CopyOfTwoFullChunks", 0, 0, 0, 131072, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkWriter, RandomOperationSequencesMatchTheStreamModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::ostringstream os;
    ChunkWriter w(os);
    StreamModel model;
    w.StartChunk("IDAT");
    for (int op = 0; op < 400; ++op) {
      switch (rng() % 4) {
        case 0: {
          uint32_t count = rng() % 33, value = static_cast<uint32_t>(rng());
          w.WriteBits(value, count);
          model.Bits(value, count);
          break;
        }
        case 1: {
          // Mostly short copies, sometimes long ones that cross chunks.
          uint32_t n = (rng() % 8 == 0) ? rng() % 70000 : rng() % 300;
          Bytes b = Pattern(n, static_cast<uint32_t>(rng()));
          w.AppendStreamBytes(b.data(), n);
          model.Append(b.data(), n);
          break;
        }
        case 2:
          w.FlushBits();
          model.Align();
          break;
        default: {
          uint32_t n = rng() % 3;  // zero-length appends must not align
          Bytes b = Pattern(n, 9);
          w.AppendStreamBytes(b.data(), n);
          model.Append(b.data(), n);
          break;
        }
      }
      ASSERT_LT(w.ChunkLength(), kChunkBufferSize);
    }
    w.WriteChecksum(0x01234567);
    model.Align();
    model.Bits(0x67452301, 32);
    w.EndChunk();
    size_t expected = (model.bytes.size() + kChunkBufferSize - 1) / kChunkBufferSize;
    ExpectSplitStream(ToBytes(os.str()), model.bytes, expected);
  }
}

TEST(ChunkWriter, EndChunkKeepsTypeAndResets) {
  std::ostringstream os;
  ChunkWriter w(os);
  w.StartChunk("IDAT");
  w.WriteBits(1, 3);
  w.EndChunk();  // the partial byte is not part of the chunk
  EXPECT_EQ(w.ChunkLength(), 0u);
  EXPECT_EQ(w.BitCount(), 0u);
  uint8_t b = 9;
  w.WriteBlock(&b, 1);
  w.EndChunk();
  auto chunks = ParseChunks(ToBytes(os.str()));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[0].data.empty());
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[1].data, Bytes{9});
}

TEST(Checksums, AdlerOfAbc) {
  const uint8_t abc[3] = {'a', 'b', 'c'};
  uint32_t a = 1;
  for (uint8_t c : abc) a = AdlerUpdate(a, c);
  EXPECT_EQ(a, 0x024D0127u);
  EXPECT_EQ(AdlerUpdate(1, abc, 3), 0x024D0127u);
}

TEST(Checksums, AdlerBulkMatchesBytewiseOnLongInput) {
  Bytes data(20000, 0xFF);  // all-0xFF stresses the deferred modulo
  uint32_t a = 1;
  for (uint8_t c : data) a = AdlerUpdate(a, c);
  EXPECT_EQ(AdlerUpdate(1, data.data(), data.size()), a);
}

}  // namespace
}  // namespace rvk
