#pragma once
// Exceptions and fixed messages of the image-file layer (PNG and PNM files).
// Messages that carry a detail (libpng's own text, a header field) are built
// from the prefixes below.
#include <string>

#include "image/exceptions.h"

namespace rvk {

// Base of every failure of the image-file layer, so a program can catch them together.
class EImageFileError : public EGraphicsException {
 public:
  explicit EImageFileError(const std::string& message) : EGraphicsException(message) {}
};

// The bytes are not a well-formed file of the kind read, or they end too early.
class EImageFileCorrupt : public EImageFileError {
 public:
  explicit EImageFileCorrupt(const std::string& message) : EImageFileError(message) {}
};

// A well-formed file that cannot become a 24-bit image without losing something
// (16-bit samples, transparency) or a form that is not read at all.
class EImageFileNotSupported : public EImageFileError {
 public:
  explicit EImageFileNotSupported(const std::string& message) : EImageFileError(message) {}
};

// Writing failed, or the image cannot be written in the requested format.
class EImageFileWriteError : public EImageFileError {
 public:
  explicit EImageFileWriteError(const std::string& message) : EImageFileError(message) {}
};

namespace msg {
// Shared by the readers.
inline constexpr const char* kImageFileTooLarge = "Image exceeds the pixel limit";

// PNG reading.
inline constexpr const char* kPngNotAPngFile = "Not a PNG file";
inline constexpr const char* kPngReadError = "Error reading PNG file: ";  // + libpng's message
inline constexpr const char* kPngTruncated = "PNG file is truncated";
inline constexpr const char* kPngInputFailed = "Error reading PNG file: the input stream failed";
inline constexpr const char* kPngTooShort = "PNG file is too short for the image size in its header";
inline constexpr const char* kPngSixteenBit = "PNG has 16-bit samples: encoding would lose their precision";
inline constexpr const char* kPngTransparent =
    "PNG has transparent pixels: encoding would lose their transparency";

// PNG writing.
inline constexpr const char* kPngWriteNot24Bit = "Only 24-bit images can be written as PNG";
inline constexpr const char* kPngWriteEmpty = "PNG cannot hold an image without pixels";
inline constexpr const char* kPngWriteError = "Error writing PNG file: ";  // + libpng's message

// PNM reading.
inline constexpr const char* kPnmNotAPnmFile = "Not a PNM file";
inline constexpr const char* kPnmUnsupportedForm = "PNM form ";  // + "P3 is not supported: only P5, P6 and P7 are read"
inline constexpr const char* kPnmCorruptHeader = "Corrupt PNM header: ";  // + what is wrong
inline constexpr const char* kPnmTruncated = "PNM file is truncated";
inline constexpr const char* kPnmSixteenBit = "PNM has 16-bit samples: encoding would lose their precision";
inline constexpr const char* kPnmMaxvalBelow255 =
    "PNM maxval below 255 is not supported: its samples would need rescaling to 8 bits";
inline constexpr const char* kPamTupleType = "PAM tuple type ";  // + "X is not supported: ..."
inline constexpr const char* kPamTransparent =
    "PAM has transparent pixels: encoding would lose their transparency";

// PPM writing.
inline constexpr const char* kPpmWriteNot24Bit = "Only 24-bit images can be written as PPM";
inline constexpr const char* kPpmWriteError = "Error writing PPM file";
}  // namespace msg

}  // namespace rvk
