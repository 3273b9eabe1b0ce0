#pragma once
// Which kind of image file a stream or a path holds, told by content (for
// inputs) or by name (for outputs, which have no content yet).
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

namespace rvk {

enum class ImageFileKind { kBmp, kPng, kPnm, kRvk, kUnknown };

// The longest signature (RVK-LS); fewer bytes may leave a file kUnknown.
inline constexpr size_t kImageFileHeadBytes = 11;

// Kind of a file from its first n bytes: "BM"; the PNG signature; "P1".."P7"
// followed by white space or a comment (the plain and bitmap forms P1..P4 are
// reported too, so that their reader can say they are not supported); the
// RVK-LS signature.
ImageFileKind DetectImageFile(const uint8_t* head, size_t n);

// Kind to write for an output path, by its extension, ignoring case: .png;
// .ppm, .pnm, .pgm, .pam; anything else (.bmp, .dib, none) is kBmp.
ImageFileKind KindFromExtension(const std::string& path);

// "BMP", "PNG", "PNM", "RVK-LS" or "unknown", for messages.
const char* ImageFileKindName(ImageFileKind kind);

// Reads the first bytes of a stream to tell its kind, then gives the whole
// input, those bytes included, to whichever reader fits. A seekable stream is
// rewound and handed back as it is, so readers can still ask it for its size;
// from a pipe the bytes are replayed through a buffer that cannot seek.
class SniffedInput {
 public:
  explicit SniffedInput(std::istream& source);
  SniffedInput(const SniffedInput&) = delete;
  SniffedInput& operator=(const SniffedInput&) = delete;

  ImageFileKind Kind() const { return kind_; }
  // The input from its first byte.
  std::istream& Stream() { return *stream_; }

 private:
  class ReplayBuffer : public std::streambuf {
   public:
    void Start(const char* head, size_t n, std::streambuf* rest);

   protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;

   private:
    std::array<char, kImageFileHeadBytes> head_{};
    std::array<char, 1 << 16> buffer_{};
    std::streambuf* rest_ = nullptr;
  };

  ImageFileKind kind_ = ImageFileKind::kUnknown;
  ReplayBuffer replayBuffer_;
  std::istream replay_{&replayBuffer_};
  std::istream* stream_ = nullptr;
};

}  // namespace rvk
