#pragma once
// Fixed messages of the image-modelling stage.
namespace rvk::msg {

// --- colour model and model selection (encoder front) ---
inline constexpr const char* kNoFiltersSelected = "INTERNAL ERROR - No Filters Selected";
// Channel offsets beyond 2, or a transform on anything but 3-byte pixels, would reach past
// the pixel; callers validate, this guards the pixel loops.
inline constexpr const char* kInvalidColorModel = "INTERNAL ERROR - Invalid Colour Model";
// The modelling reads 3-byte pixels only; palette images are refused before any output.
inline constexpr const char* kEncoderNeeds24Bit = "Only 24-bit images can be encoded";

}  // namespace rvk::msg
