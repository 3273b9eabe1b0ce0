#pragma once
// Messages of bitmap refusals beyond the basic set in image/exceptions.h; both
// are thrown as EBmpNotSupported, for bitmaps that are valid but would not
// survive as 24-bit pixels.
namespace rvk::msg {

inline constexpr const char* kBmpAlphaChannel =
    "Bitmap has an alpha channel that is not fully opaque: 24-bit pixels would lose its transparency";
inline constexpr const char* kBmpFieldsTooWide =
    "Bitmap has colour fields wider than 8 bits: 24-bit pixels would lose their precision";

}  // namespace rvk::msg
