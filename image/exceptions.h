#pragma once
// The exception family of the image library. Every failure travels as one of
// these, carrying a fixed message that the programs print unchanged.
#include <stdexcept>
#include <string>

namespace rvk {

class EGraphicsException : public std::logic_error {
 public:
  explicit EGraphicsException(const std::string& message) : std::logic_error(message) {}
};

#define RVK_DECLARE_EXCEPTION(Name)                                               \
  class Name : public EGraphicsException {                                        \
   public:                                                                        \
    explicit Name(const std::string& message) : EGraphicsException(message) {}    \
  };

RVK_DECLARE_EXCEPTION(EInvalidBitCount)
RVK_DECLARE_EXCEPTION(ESubscriptOutOfRange)
RVK_DECLARE_EXCEPTION(EGraphicsAbort)
RVK_DECLARE_EXCEPTION(EBmpFileReadError)
RVK_DECLARE_EXCEPTION(EBmpNotABmpFile)
RVK_DECLARE_EXCEPTION(EBmpCorruptFile)
RVK_DECLARE_EXCEPTION(EBmpNotSupported)
RVK_DECLARE_EXCEPTION(ERvkError)

#undef RVK_DECLARE_EXCEPTION

// Fixed messages of the image model, the coder framework and the BMP files.
namespace msg {
inline constexpr const char* kInvalidBitCount = "Invalid bit count";
inline constexpr const char* kSubscriptOutOfRange = "Subscript out of range";
inline constexpr const char* kAbort = "Abort";
inline constexpr const char* kBmpFileReadError = "Error reading BMP input file";
inline constexpr const char* kBmpNotABmpFile = "Not a Windows Bitmap stream";
inline constexpr const char* kBmpCorruptFile = "Corrupt Windows Bitmap stream";
inline constexpr const char* kBmpNotSupported = "Unsupported Bitmap Format";
}  // namespace msg

}  // namespace rvk
