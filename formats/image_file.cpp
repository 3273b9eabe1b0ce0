/*
 * Tells an image file's kind from its first bytes, or an output path's kind from its extension,
 * and names kinds for messages. SniffedInput reads up to kImageFileHeadBytes straight from the
 * source's streambuf and classifies them with DetectImageFile. It then tries to seek that buffer
 * back to where it started. If that fails, Stream() switches to an istream over ReplayBuffer,
 * which gives the sniffed bytes first and then reads on from the source's streambuf.
 */
#include "formats/image_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace rvk {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kRvkSignature[11] = {0x89, 'R', 'V', 'K', '-', 'L', 'S', 0x0D, 0x0A, 0x1A, 0x0A};

bool StartsWith(const uint8_t* head, size_t n, const uint8_t* signature, size_t length) {
  return n >= length && std::memcmp(head, signature, length) == 0;
}

bool IsPnmSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

ImageFileKind DetectImageFile(const uint8_t* head, size_t n) {
  // A null head is kUnknown whatever n says, so callers may pass an empty read.
  if (head == nullptr) return ImageFileKind::kUnknown;
  if (StartsWith(head, n, kRvkSignature, sizeof kRvkSignature)) return ImageFileKind::kRvk;
  if (StartsWith(head, n, kPngSignature, sizeof kPngSignature)) return ImageFileKind::kPng;
  // Two bytes are enough for BMP: "BM" with n of 2 or more.
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return ImageFileKind::kBmp;
  // A letter and a digit alone are too weak a sign; the separator after them is required when present.
  if (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      (n == 2 || IsPnmSpace(head[2]) || head[2] == '#')) {
    return ImageFileKind::kPnm;
  }
  return ImageFileKind::kUnknown;
}

ImageFileKind KindFromExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // The dot must fall after the last '/', so "dir.v2/pic" (slash 6, dot 3) or a name with no dot
  // at all is written as kBmp.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ImageFileKind::kBmp;
  std::string ext = path.substr(dot + 1);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; "Photo.PNG" becomes
  // "png".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return ImageFileKind::kPng;
  if (ext == "ppm" || ext == "pnm" || ext == "pgm" || ext == "pam") return ImageFileKind::kPnm;
  return ImageFileKind::kBmp;
}

const char* ImageFileKindName(ImageFileKind kind) {
  switch (kind) {
    case ImageFileKind::kBmp: return "BMP";
    case ImageFileKind::kPng: return "PNG";
    case ImageFileKind::kPnm: return "PNM";
    case ImageFileKind::kRvk: return "RVK-LS";
    case ImageFileKind::kUnknown: break;
  }
  return "unknown";
}

SniffedInput::SniffedInput(std::istream& source) : stream_(&source) {
  std::streambuf* buffer = source.rdbuf();
  if (buffer == nullptr) return;
  // The current position is remembered before reading; an unseekable buffer returns -1 here and
  // later forces the replay path.
  const auto start = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  char head[kImageFileHeadBytes];
  // sgetn may return fewer bytes: a 5-byte input gives n of 5, and the kind is judged on those
  // alone.
  const std::streamsize got = buffer->sgetn(head, sizeof head);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  kind_ = DetectImageFile(reinterpret_cast<const uint8_t*>(head), n);
  // The rewind must land exactly on the saved position; then stream_ stays on the source and the
  // replay members go unused.
  if (start != std::streampos(-1) && buffer->pubseekpos(start, std::ios::in) == start) return;
  // Otherwise the consumed bytes are kept so that readers still see the input from its first byte.
  replayBuffer_.Start(head, n, buffer);
  stream_ = &replay_;
}

void SniffedInput::ReplayBuffer::Start(const char* head, size_t n, std::streambuf* rest) {
  // n is at most kImageFileHeadBytes, the size of head_, because the constructor asked sgetn for
  // no more than that.
  std::memcpy(head_.data(), head, n);
  rest_ = rest;
  setg(head_.data(), head_.data(), head_.data() + n);
}

SniffedInput::ReplayBuffer::int_type SniffedInput::ReplayBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (rest_ == nullptr) return traits_type::eof();
  // Once head_ is used up, the get area is refilled from the source in chunks of up to 65536 bytes
  // in buffer_; a read of zero or less ends the stream.
  const std::streamsize got = rest_->sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  if (got <= 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(*gptr());
}

// Large reads (whole pixel arrays) go straight to the source once the buffered bytes are used.
std::streamsize SniffedInput::ReplayBuffer::xsgetn(char* s, std::streamsize n) {
  // Bytes still in the get area (head_ or buffer_) are copied first.
  std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
  if (done > 0) {
    std::memcpy(s, gptr(), static_cast<size_t>(done));
    // gbump takes an int; done is bounded by the get area, at most 65536 bytes, so it fits.
    gbump(static_cast<int>(done));
  }
  if (done < n && rest_ != nullptr) {
    // The rest goes straight from the source into s, leaving the get area empty; a failed read
    // returns only what was copied.
    const std::streamsize got = rest_->sgetn(s + done, n - done);
    if (got > 0) done += got;
  }
  return done;
}

}  // namespace rvk
