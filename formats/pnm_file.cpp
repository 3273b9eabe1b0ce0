#include "formats/pnm_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "formats/messages.h"
#include "image/stream_bytes.h"
#include "image/checked_size.h"

namespace rvk {
namespace {

using Traits = std::char_traits<char>;

// Decimal fields saturate here: anything this large is refused later anyway,
// and a run of digits can then never overflow.
constexpr uint64_t kNumberCap = uint64_t{1} << 40;
// A PAM header line other than a comment; real ones are a few dozen bytes.
constexpr size_t kMaxPamLine = 4096;

[[noreturn]] void Truncated() { throw EImageFileCorrupt(msg::kPnmTruncated); }
[[noreturn]] void CorruptHeader(const std::string& what) {
  throw EImageFileCorrupt(std::string(msg::kPnmCorruptHeader) + what);
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Header bytes come one at a time straight from the stream buffer, so nothing
// beyond the header is consumed before the raster is read.
class HeaderReader {
 public:
  explicit HeaderReader(std::istream& input) : input_(input), buffer_(input.rdbuf()) {
    if (buffer_ == nullptr) Truncated();
  }

  int Peek() { return buffer_->sgetc(); }
  int Next() {
    const int c = buffer_->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      input_.setstate(std::ios::eofbit);
      Truncated();
    }
    return c;
  }

  // Comments run from '#' to the end of the line and may stand wherever white space may.
  void SkipSpaceAndComments() {
    for (;;) {
      const int c = Peek();
      if (IsSpace(c)) {
        buffer_->sbumpc();
      } else if (c == '#') {
        for (int d = Next(); d != '\n' && d != '\r'; d = Next()) {
        }
      } else {
        return;
      }
    }
  }

  uint64_t Number(const char* field) {
    SkipSpaceAndComments();
    if (Traits::eq_int_type(Peek(), Traits::eof())) Next();  // reports the truncation
    if (!IsDigit(Peek())) CorruptHeader(std::string(field) + " is not a decimal number");
    uint64_t value = 0;
    while (IsDigit(Peek())) value = std::min(value * 10 + static_cast<uint64_t>(Next() - '0'), kNumberCap);
    return value;
  }

  // One PAM header line, leading white space dropped; comment lines come back empty.
  std::string Line() {
    std::string line;
    int c = Next();
    while (c != '\n' && IsSpace(c)) c = Next();
    if (c == '#') {
      while (c != '\n') c = Next();
      return line;
    }
    for (; c != '\n'; c = Next()) {
      if (line.size() == kMaxPamLine) CorruptHeader("line too long");
      line.push_back(static_cast<char>(c));
    }
    while (!line.empty() && IsSpace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
  }

 private:
  std::istream& input_;
  std::streambuf* buffer_;
};

enum class Samples { kGrey, kGreyAlpha, kRgb, kRgbAlpha };

struct PnmHeader {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t maxval = 0;
  Samples samples = Samples::kRgb;
};

uint32_t Channels(Samples samples) {
  switch (samples) {
    case Samples::kGrey: return 1;
    case Samples::kGreyAlpha: return 2;
    case Samples::kRgb: return 3;
    case Samples::kRgbAlpha: return 4;
  }
  return 3;
}

// The magic number and each field but the last end at white space or a comment.
void ExpectSeparator(HeaderReader& reader, const char* after) {
  const int c = reader.Peek();
  if (Traits::eq_int_type(c, Traits::eof())) reader.Next();  // reports the truncation
  if (!IsSpace(c) && c != '#') CorruptHeader(std::string(after) + " is not followed by white space");
}

void ReadP5P6Header(HeaderReader& reader, PnmHeader& header) {
  ExpectSeparator(reader, "the magic number");
  header.width = reader.Number("width");
  ExpectSeparator(reader, "width");
  header.height = reader.Number("height");
  ExpectSeparator(reader, "height");
  header.maxval = reader.Number("maxval");
  // Exactly one white-space byte separates the header from the raster, whose first sample may itself be white space.
  if (!IsSpace(reader.Next())) CorruptHeader("maxval is not followed by white space");
}

// A PAM header line's decimal value: digits only, the whole value.
uint64_t PamNumber(const std::string& keyword, const std::string& value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return IsDigit(c); }))
    CorruptHeader(keyword + " is not a decimal number");
  uint64_t n = 0;
  for (char c : value) n = std::min(n * 10 + static_cast<uint64_t>(c - '0'), kNumberCap);
  return n;
}

void ReadPamHeader(HeaderReader& reader, PnmHeader& header) {
  // P7 is followed by a line end at once; another format starts with "P7 " and a number.
  if (reader.Next() != '\n') CorruptHeader("P7 is not followed by a line end");
  bool seen[4] = {false, false, false, false};
  uint64_t depth = 0;
  std::string tupleType;
  for (;;) {
    const std::string line = reader.Line();
    if (line.empty()) continue;
    const size_t split = line.find_first_of(" \t\v\f\r");
    const std::string keyword = line.substr(0, split);
    std::string value;
    if (split != std::string::npos) {
      const size_t start = line.find_first_not_of(" \t\v\f\r", split);
      if (start != std::string::npos) value = line.substr(start);
    }
    if (keyword == "ENDHDR") break;
    if (keyword == "TUPLTYPE") {
      // Repeated lines add words to one type, as the format defines.
      if (!tupleType.empty()) tupleType += ' ';
      tupleType += value;
      continue;
    }
    static const char* const kFields[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const char* name) { return keyword == name; });
    if (field == std::end(kFields)) CorruptHeader("unknown header line \"" + keyword.substr(0, 32) + "\"");
    const size_t index = static_cast<size_t>(field - std::begin(kFields));
    if (seen[index]) CorruptHeader(keyword + " appears twice");
    seen[index] = true;
    const uint64_t n = PamNumber(keyword, value);
    uint64_t* targets[4] = {&header.width, &header.height, &depth, &header.maxval};
    *targets[index] = n;
  }
  static const char* const kMissing[4] = {"WIDTH is missing", "HEIGHT is missing", "DEPTH is missing",
                                          "MAXVAL is missing"};
  for (size_t i = 0; i < 4; ++i)
    if (!seen[i]) CorruptHeader(kMissing[i]);

  static const std::pair<const char*, Samples> kTypes[] = {{"RGB", Samples::kRgb},
                                                           {"GRAYSCALE", Samples::kGrey},
                                                           {"RGB_ALPHA", Samples::kRgbAlpha},
                                                           {"GRAYSCALE_ALPHA", Samples::kGreyAlpha}};
  const auto type = std::find_if(std::begin(kTypes), std::end(kTypes),
                                 [&](const auto& t) { return tupleType == t.first; });
  if (type == std::end(kTypes)) {
    const std::string shown = tupleType.empty() ? "(none)" : tupleType.substr(0, 64);
    throw EImageFileNotSupported(std::string(msg::kPamTupleType) + shown +
                                 " is not supported: only RGB, GRAYSCALE, RGB_ALPHA and GRAYSCALE_ALPHA are read");
  }
  header.samples = type->second;
  if (depth != Channels(header.samples))
    CorruptHeader("DEPTH " + std::to_string(depth) + " does not match TUPLTYPE " + tupleType);
}

void CheckMaxval(uint64_t maxval) {
  if (maxval == 0 || maxval > 65535) CorruptHeader("maxval must be 1 to 65535");
  if (maxval > 255) throw EImageFileNotSupported(msg::kPnmSixteenBit);
  if (maxval < 255) throw EImageFileNotSupported(msg::kPnmMaxvalBelow255);
}

void ReadExact(std::istream& input, uint8_t* dst, uint64_t n) {
  if (n == 0) return;
  input.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (static_cast<uint64_t>(input.gcount()) != n) Truncated();
}

// Stored samples to blue, green, red. Alpha samples must all be 255.
void StoreRun(const uint8_t* src, uint8_t* dst, uint64_t count, Samples samples) {
  for (uint64_t i = 0; i < count; ++i, dst += 3) {
    switch (samples) {
      case Samples::kGreyAlpha:
        if (src[1] != 255) throw EImageFileNotSupported(msg::kPamTransparent);
        [[fallthrough]];
      case Samples::kGrey:
        dst[0] = dst[1] = dst[2] = src[0];
        break;
      case Samples::kRgbAlpha:
        if (src[3] != 255) throw EImageFileNotSupported(msg::kPamTransparent);
        [[fallthrough]];
      case Samples::kRgb:
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        break;
    }
    src += Channels(samples);
  }
}

void ReadRaster(std::istream& input, BitmapImage& image, Samples samples) {
  const uint32_t width = image.Width();
  const uint32_t channels = Channels(samples);
  // Rows without bytes need no work; skipping them keeps an image of width 0
  // and 2^28 rows from costing seconds of empty iterations.
  if (width == 0) return;
  if (samples == Samples::kRgb) {
    // Same size as the image row: read in place, then swap red and blue.
    for (uint32_t y = 0; y < image.Height(); ++y) {
      uint8_t* row = image.Row(y);
      ReadExact(input, row, uint64_t{width} * 3);
      for (uint32_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    return;
  }
  // Other layouts go through a small buffer, so a wide image costs no second row.
  constexpr uint32_t kPiecePixels = 16384;
  const uint32_t piecePixels = std::min(kPiecePixels, width);
  const auto piece = std::make_unique<uint8_t[]>(size_t{piecePixels} * channels);
  for (uint32_t y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width;) {
      const uint32_t n = std::min(piecePixels, width - x);
      ReadExact(input, piece.get(), uint64_t{n} * channels);
      StoreRun(piece.get(), row + size_t{x} * 3, n, samples);
      x += n;
    }
  }
}

}  // namespace

void ReadPnmFile(std::istream& input, BitmapImage& image) {
  HeaderReader reader(input);
  const int p = reader.Peek();
  if (Traits::eq_int_type(p, Traits::eof()) || p != 'P') throw EImageFileCorrupt(msg::kPnmNotAPnmFile);
  reader.Next();
  const int form = reader.Next();
  if (form < '1' || form > '7') throw EImageFileCorrupt(msg::kPnmNotAPnmFile);

  PnmHeader header;
  if (form == '5' || form == '6') {
    header.samples = form == '5' ? Samples::kGrey : Samples::kRgb;
    ReadP5P6Header(reader, header);
  } else if (form == '7') {
    ReadPamHeader(reader, header);
  } else {
    throw EImageFileNotSupported(std::string(msg::kPnmUnsupportedForm) + "P" + static_cast<char>(form) +
                                 " is not supported: only P5, P6 and P7 are read");
  }
  CheckMaxval(header.maxval);

  if (!AllowedImageShape(header.width, header.height, 24)) throw EImageFileNotSupported(msg::kImageFileTooLarge);
  const uint64_t rasterBytes = header.width * header.height * Channels(header.samples);
  const auto remaining = RemainingBytes(input);
  if (remaining && *remaining < rasterBytes) Truncated();

  image.SetSize(0, 24, static_cast<uint32_t>(header.width), static_cast<uint32_t>(header.height));
  ReadRaster(input, image, header.samples);
}

void WritePpmFile(std::ostream& output, const BitmapImage& image) {
  if (image.BitCount() != 24) throw EImageFileWriteError(msg::kPpmWriteNot24Bit);
  const std::string head =
      "P6\n" + std::to_string(image.Width()) + " " + std::to_string(image.Height()) + "\n255\n";
  output.write(head.data(), static_cast<std::streamsize>(head.size()));

  constexpr uint32_t kPiecePixels = 16384;
  const uint32_t width = image.Width();
  const uint32_t piecePixels = std::min(kPiecePixels, width);
  const auto piece = std::make_unique<uint8_t[]>(size_t{piecePixels} * 3);
  // As in reading, rows without bytes are not walked.
  for (uint32_t y = 0; width != 0 && y < image.Height() && output; ++y) {
    const uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width && output;) {
      const uint32_t n = std::min(piecePixels, width - x);
      const uint8_t* src = row + size_t{x} * 3;
      for (uint32_t i = 0; i < n; ++i) {
        piece[3 * i] = src[3 * i + 2];
        piece[3 * i + 1] = src[3 * i + 1];
        piece[3 * i + 2] = src[3 * i];
      }
      output.write(reinterpret_cast<const char*>(piece.get()), static_cast<std::streamsize>(n) * 3);
      x += n;
    }
  }
  if (!output) throw EImageFileWriteError(msg::kPpmWriteError);
}

}  // namespace rvk
