/*
 * Fixed message texts that the chunk writer and reader throw as the text of their exceptions, as
 * in throw ERvkError(msg::kInvalidHeaderLength). They are grouped by the part of the file they
 * concern: the writer's buffer, the chunk framing and order, the header, palette and image-data
 * chunks, and the ancillary chunks. Each is a constant pointer to a string literal, so one text is
 * shared by every place that throws it, and changing a text changes what the user sees.
 */
#pragma once
// Fixed messages of the container subsystem (writer and reader).
namespace rvk::msg {

// --- chunk writer ---
inline constexpr const char* kOutputBufferOverrun = "Output Buffer Overrun";

// --- chunk reader (decoder) ---
inline constexpr const char* kNotRvkLsFile = "Not a RVK-LS file";
inline constexpr const char* kMissingIhdrBlock = "Missing IHDR block";
inline constexpr const char* kBlockLengthTooLarge = "Block length too large";
inline constexpr const char* kInvalidCrc = "Invalid CRC";
inline constexpr const char* kIdatBlockExpected = "IDAT Block Expected";
inline constexpr const char* kUnknownCriticalChunk = "Unknown critical chunk";
inline constexpr const char* kNoPixelData = "Image Contains no Pixel Data";
// A "cmOd" chunk must carry its byte, and its fields must name channels 0..2.
inline constexpr const char* kColorModelChunkEmpty = "cmOd chunk contains no data";
inline constexpr const char* kInvalidColorModelParameter = "cmOd chunk contains an invalid channel";
// The inverse transform works on 3-byte pixels only.
inline constexpr const char* kColorModelNeeds24Bits = "cmOd chunk in an image that is not 24 bits per pixel";

// header, palette and image-data chunks
inline constexpr const char* kDuplicateIhdrBlock = "Duplicate IHDR Block";
// Thrown when the header chunk is not exactly 13 bytes long.
inline constexpr const char* kInvalidHeaderLength = "Invalid Header Length";
inline constexpr const char* kInvalidCompressionMethod = "Invalid Compression Method";
inline constexpr const char* kInvalidFilterMethod = "Invalid Filter Method";
inline constexpr const char* kInvalidInterlaceMethod = "Invalid Interlace Method";
// Depths 1, 2, 4, 8 and 16 pass; any other value is refused before the colour-type pairing is
// checked.
inline constexpr const char* kInvalidBitDepth = "Invalid Bit Depth";
// Thrown for true-colour or grey/alpha images below depth 8, and for palette images at depth 16.
inline constexpr const char* kInvalidBitDepthForColorType = "Invalid Bit Depth for Color Type";
inline constexpr const char* kInvalidColorType = "Invalid Color Type";
// Refused before the image is shaped, so a tiny file never allocates more than the limit.
inline constexpr const char* kImageTooLarge = "Image dimensions too large";
// Within that limit, but above the one the caller set (the decoder's -L).
inline constexpr const char* kPixelLimitExceeded = "Image exceeds the pixel limit";
// Pixel data are decoded for 8-bit RGB without interlace only (all the encoder writes).
inline constexpr const char* kUnsupportedImageType = "Unsupported image type: only 8-bit RGB without interlace is decoded";
// Refused on the second palette chunk, before its length is looked at.
inline constexpr const char* kDuplicatePlteBlock = "Duplicate PLTE block";
inline constexpr const char* kGrayscaleWithPlte = "Grayscale image contains a PLTE block";
inline constexpr const char* kPlteLengthNotDivisible = "PLTE chunk length not divisible by 3";
// Thrown above 768 bytes, which is 256 entries of 3 bytes each.
inline constexpr const char* kPlteLengthTooLarge = "PLTE chunk length too large";
inline constexpr const char* kMultipleDataSegments = "Image Contains Multiple Data Segments";
inline constexpr const char* kPlteBeforeIdat = "PLTE block must occur before IDAT";
inline constexpr const char* kNotDeflateMethod = "Invalid Compression Method - Not (8) Deflate";
inline constexpr const char* kInvalidIdatFlags = "Invalid IDAT flags";
inline constexpr const char* kInvalidCompressionWindow = "Invalid Compression Window";
inline constexpr const char* kPresetDictionary = "Preset dictionary flag set";

// ancillary chunks
inline constexpr const char* kBkgdTooSmall = "bKGD Chunk too small";
inline constexpr const char* kBkgdIndexTooLarge = "bKGD palette index too large";
inline constexpr const char* kGamaAfterPlte = "gAMA chunk may not occur after PLTE";
inline constexpr const char* kGamaAfterIdat = "gAMA chunk may not occur after IDAT";
inline constexpr const char* kGamaTooSmall = "gAMA chunk too small";
inline constexpr const char* kChrmAfterPlte = "cHRM chunk may not occur after PLTE";
inline constexpr const char* kChrmAfterIdat = "cHRM chunk may not occur after IDAT";
inline constexpr const char* kChrmLength = "Invalid cHRM chunk length";
inline constexpr const char* kHistBeforePlte = "hIST chunk may not appear before PLTE";
inline constexpr const char* kHistAfterIdat = "hIST chunk must appear before IDAT";
inline constexpr const char* kHistSize = "Bad size for hIST chunk";
inline constexpr const char* kSbitAfterIdat = "sBIT chunk must occur before IDAT chunks";
inline constexpr const char* kSbitAfterPlte = "sBIT chunk must occur before PTLE chunk";
inline constexpr const char* kSbitLength = "sBIT chunk length invalid";
inline constexpr const char* kTrnsAfterIdat = "tRNS chunk must occur before IDAT chunks";
inline constexpr const char* kTrnsBeforePlte = "tRNS chunk must occur after PLTE chunk";
inline constexpr const char* kTrnsBlockLength = "tRNS block length invalid";
inline constexpr const char* kTrnsChunkLength = "tRNS chunk length invalid";
inline constexpr const char* kTrnsColorType = "Invalid Color Type of tRNS chunk";
inline constexpr const char* kPhysAfterIdat = "pHYS chunk must come before IDAT chunks";
inline constexpr const char* kPhysSize = "pHYs chunk size invalid";
inline constexpr const char* kPhysUnit = "pHYs contains an invalid unit";
inline constexpr const char* kTimeSize = "tIME chunk size invalid";
inline constexpr const char* kTextKeyword = "tEXt keyword not found";
inline constexpr const char* kZtxtKeyword = "ZEXt keyword not found";

}  // namespace rvk::msg
