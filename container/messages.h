#pragma once
// Fixed messages of the container subsystem (writer and reader).
namespace rvk::msg {

// --- chunk writer and encoder ---
inline constexpr const char* kOutputBufferOverrun = "Output Buffer Overrun";
inline constexpr const char* kInvalidCompressionLevel = "Invalid Compression Level";

}  // namespace rvk::msg
