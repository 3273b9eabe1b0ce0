#pragma once
// Common bases of every image reader and writer: the progress callback and the
// read or write operation.
#include <cstdint>
#include <istream>
#include <ostream>

#include "image/bitmap_image.h"

namespace rvk {

class BitmapImageCoder;

// (coder, user data, pass from 1, pass count, percent 0..100, cancel flag preset to false)
using ProgressFunction = void (*)(BitmapImageCoder& coder, void* userData, uint32_t pass,
                                  uint32_t passCount, uint32_t percent, bool& cancel);

class BitmapImageCoder {
 public:
  BitmapImageCoder() = default;
  virtual ~BitmapImageCoder() = default;
  // Kept for the class layout; nothing overrides or calls it.
  virtual void EmptyOperation() {}

  void SetProgressFunction(ProgressFunction function, void* userData) {
    progressFunction_ = function;
    progressData_ = userData;
  }

 protected:
  // Calls the callback, if any, and returns the cancel flag it left.
  bool ReportProgress(uint32_t pass, uint32_t passCount, uint32_t percent) {
    bool cancel = false;
    if (progressFunction_ != nullptr) progressFunction_(*this, progressData_, pass, passCount, percent, cancel);
    return cancel;
  }

  ProgressFunction progressFunction_ = nullptr;
  void* progressData_ = nullptr;
};

class BitmapImageDecoder : public BitmapImageCoder {
 public:
  virtual void ReadImage(std::istream& input, BitmapImage& image) = 0;
};

class BitmapImageEncoder : public BitmapImageCoder {
 public:
  virtual void WriteImage(std::ostream& output, BitmapImage& image) = 0;
};

}  // namespace rvk
