/*
 * Both lookups scan one constant array from the start and stop at the first match, so where a text
 * or a code appears twice the first row wins. StatusOfMessage is the exception boundary's second
 * step: bad_alloc is caught before it, and any other std::exception has its what() compared by
 * exact string equality. MessageOfStatus serves rvk_status_string and hands back a pointer into
 * the table, so callers must not free it. RVK_OK has no row and is answered before the scan, and
 * unknown codes get a text of their own, so neither lookup ever returns null.
 */
#pragma once
// The one place that ties status codes to the library's fixed messages: an
// exception is turned into a code by comparing what() with these texts, and a
// code back into the text the programs would print. The tests walk the same
// table, so a code and its message cannot drift apart.
#include <cstddef>
#include <cstring>
#include <iterator>

#include "container/messages.h"
#include "entropy/messages.h"
#include "image/exceptions.h"
#include "model/messages.h"
#include "rvk/rvk.h"

namespace rvk::api {

// One row of the table; the text is held by pointer, never copied.
struct StatusMessage {
  int status;
  // Must not be null, because StatusOfMessage passes every row's text to strcmp.
  const char* message;
};

// Texts of the failures the library reports by itself, beside the codec's own.
inline constexpr const char* kInvalidArgumentMessage = "Invalid argument";
// What a failed allocation's what() says, and so what the programs print.
inline constexpr const char* kOutOfMemoryMessage = "std::bad_alloc";
// Also what any exception without a matching text ends up as, through the fallback below and the
// catch-all of the exception boundary.
inline constexpr const char* kInternalMessage = "Internal error";
// No exception carries this text: Encode returns the code directly, for example when a width of
// 100 comes with a stride under 300 bytes, so it is reached only through MessageOfStatus.
inline constexpr const char* kStrideTooSmallMessage = "Row stride smaller than three bytes per pixel";
// Deliberately has no row, so no code maps to it; MessageOfStatus returns it for any number the
// table lacks.
inline constexpr const char* kUnknownStatusMessage = "Unknown status";

// Codes must stay unique for MessageOfStatus and texts unique for StatusOfMessage, since a later
// duplicate is never found. The blank lines only group the rows; order has no other effect.
inline constexpr StatusMessage kStatusMessages[] = {
    {RVK_ERROR_INVALID_ARGUMENT, kInvalidArgumentMessage},
    {RVK_ERROR_OUT_OF_MEMORY, kOutOfMemoryMessage},
    {RVK_ERROR_ABORT, msg::kAbort},
    {RVK_ERROR_INTERNAL, kInternalMessage},
    {RVK_ERROR_STRIDE_TOO_SMALL, kStrideTooSmallMessage},

    {RVK_ERROR_INVALID_BIT_COUNT, msg::kInvalidBitCount},
    {RVK_ERROR_SUBSCRIPT_OUT_OF_RANGE, msg::kSubscriptOutOfRange},

    {RVK_ERROR_NO_FILTERS_SELECTED, msg::kNoFiltersSelected},
    {RVK_ERROR_INVALID_COLOR_MODEL, msg::kInvalidColorModel},
    {RVK_ERROR_ENCODER_NEEDS_24_BIT, msg::kEncoderNeeds24Bit},
    {RVK_ERROR_OUTPUT_BUFFER_OVERRUN, msg::kOutputBufferOverrun},

    {RVK_ERROR_COUNT_INDEX_OUT_OF_RANGE, msg::kCountIndexOutOfRange},
    {RVK_ERROR_SYMBOL_INDEX_OUT_OF_RANGE, msg::kSymbolIndexOutOfRange},
    {RVK_ERROR_MISSING_ARITHMETIC_CODE, msg::kMissingArithmeticCode},
    {RVK_ERROR_NO_CORRECT_FREQUENCIES_AC, msg::kNoCorrectFrequenciesAC},
    {RVK_ERROR_NO_CORRECT_SIZE_BUFFER_AC, msg::kNoCorrectSizeBufferAC},
    {RVK_ERROR_MISSING_HUFFMAN_CODE, msg::kMissingHuffmanCode},
    {RVK_ERROR_TOO_MANY_CODES_DEFINED, msg::kTooManyCodesDefined},
    {RVK_ERROR_INVALID_HUFFMAN_CODE_GENERATED, msg::kInvalidHuffmanCodeGenerated},
    {RVK_ERROR_MISSING_HUFFMAN_CODE_SIZE, msg::kMissingHuffmanCodeSize},
    {RVK_ERROR_DUPLICATE_HUFFMAN_VALUE, msg::kDuplicateHuffmanValue},
    {RVK_ERROR_MISSING_HUFFMAN_VALUE, msg::kMissingHuffmanValue},
    {RVK_ERROR_INVALID_HUFFMAN_RANGE, msg::kInvalidHuffmanRange},
    {RVK_ERROR_DUPLICATE_HUFFMAN_CODE, msg::kDuplicateHuffmanCode},
    {RVK_ERROR_BAD_HUFFMAN_CODE_LENGTH, msg::kBadHuffmanCodeLength},
    {RVK_ERROR_PREMATURE_END_OF_FILE, msg::kPrematureEndOfFile},
    {RVK_ERROR_AC_NO_MODEL, msg::kACNoModel},
    {RVK_ERROR_AC_VALUE_OUT_OF_RANGE, msg::kACValueOutOfRange},
    {RVK_ERROR_AC_READ_PAST_END, msg::kACReadPastEnd},
    {RVK_ERROR_AC_RANGE_COLLAPSED, msg::kACRangeCollapsed},
    {RVK_ERROR_AC_TOO_MANY_SYMBOLS, msg::kACTooManySymbols},
    {RVK_ERROR_HUFFMAN_TOO_MANY_SYMBOLS, msg::kHuffmanTooManySymbols},
    {RVK_ERROR_INVALID_HUFFMAN_MAX_LENGTH, msg::kInvalidHuffmanMaxLength},
    {RVK_ERROR_DISTANCE_OUT_OF_RANGE, msg::kDistanceOutOfRange},
    {RVK_ERROR_ANALYSIS_INCONSISTENT_BLOCK, msg::kAnalysisInconsistentBlock},
    {RVK_ERROR_INVALID_COMPRESSION_LEVEL, msg::kInvalidCompressionLevel},
    {RVK_ERROR_INVALID_SEGMENT_TABLE, msg::kInvalidSegmentTable},
    {RVK_ERROR_CODED_STREAM_TOO_LARGE, msg::kCodedStreamTooLarge},
    {RVK_ERROR_INVALID_LITERAL_COUNT, msg::kInvalidLiteralCount},
    {RVK_ERROR_INVALID_COMPRESSION_TYPE, msg::kInvalidCompressionType},
    {RVK_ERROR_INVALID_HUFFMAN_CODE_LENGTH, msg::kInvalidHuffmanCodeLength},
    {RVK_ERROR_LENGTH_COMMAND_OUT_OF_RANGE, msg::kLengthCommandOutOfRange},
    {RVK_ERROR_BAD_CODE, msg::kBadCode},
    {RVK_ERROR_INVALID_HUFFMAN_DISTANCE_VALUE, msg::kInvalidHuffmanDistanceValue},
    {RVK_ERROR_INVALID_HUFFMAN_LITERAL_VALUE, msg::kInvalidHuffmanLiteralValue},
    {RVK_ERROR_MISSING_END_MARKER, msg::kMissingEndMarker},
    {RVK_ERROR_EXTRA_DATA, msg::kExtraData},
    {RVK_ERROR_STREAM_CHECKSUM_ERROR, msg::kStreamChecksumError},
    {RVK_ERROR_REPEAT_WITHOUT_PREVIOUS_LENGTH, msg::kRepeatWithoutPreviousLength},
    {RVK_ERROR_OVERSUBSCRIBED_CODE_LENGTHS, msg::kOversubscribedCodeLengths},
    {RVK_ERROR_LENGTH_WITHOUT_DISTANCE_CODES, msg::kLengthWithoutDistanceCodes},
    {RVK_ERROR_DISTANCE_TOO_FAR_BACK, msg::kDistanceTooFarBack},

    {RVK_ERROR_NOT_RVK_LS_FILE, msg::kNotRvkLsFile},
    {RVK_ERROR_MISSING_IHDR_BLOCK, msg::kMissingIhdrBlock},
    {RVK_ERROR_BLOCK_LENGTH_TOO_LARGE, msg::kBlockLengthTooLarge},
    {RVK_ERROR_INVALID_CRC, msg::kInvalidCrc},
    {RVK_ERROR_IDAT_BLOCK_EXPECTED, msg::kIdatBlockExpected},
    {RVK_ERROR_UNKNOWN_CRITICAL_CHUNK, msg::kUnknownCriticalChunk},
    {RVK_ERROR_NO_PIXEL_DATA, msg::kNoPixelData},
    {RVK_ERROR_COLOR_MODEL_CHUNK_EMPTY, msg::kColorModelChunkEmpty},
    {RVK_ERROR_INVALID_COLOR_MODEL_PARAMETER, msg::kInvalidColorModelParameter},
    {RVK_ERROR_COLOR_MODEL_NEEDS_24_BITS, msg::kColorModelNeeds24Bits},
    {RVK_ERROR_DUPLICATE_IHDR_BLOCK, msg::kDuplicateIhdrBlock},
    {RVK_ERROR_INVALID_HEADER_LENGTH, msg::kInvalidHeaderLength},
    {RVK_ERROR_INVALID_COMPRESSION_METHOD, msg::kInvalidCompressionMethod},
    {RVK_ERROR_INVALID_FILTER_METHOD, msg::kInvalidFilterMethod},
    {RVK_ERROR_INVALID_INTERLACE_METHOD, msg::kInvalidInterlaceMethod},
    {RVK_ERROR_INVALID_BIT_DEPTH, msg::kInvalidBitDepth},
    {RVK_ERROR_INVALID_BIT_DEPTH_FOR_COLOR_TYPE, msg::kInvalidBitDepthForColorType},
    {RVK_ERROR_INVALID_COLOR_TYPE, msg::kInvalidColorType},
    {RVK_ERROR_IMAGE_TOO_LARGE, msg::kImageTooLarge},
    {RVK_ERROR_PIXEL_LIMIT_EXCEEDED, msg::kPixelLimitExceeded},
    {RVK_ERROR_UNSUPPORTED_IMAGE_TYPE, msg::kUnsupportedImageType},
    {RVK_ERROR_DUPLICATE_PLTE_BLOCK, msg::kDuplicatePlteBlock},
    {RVK_ERROR_GRAYSCALE_WITH_PLTE, msg::kGrayscaleWithPlte},
    {RVK_ERROR_PLTE_LENGTH_NOT_DIVISIBLE, msg::kPlteLengthNotDivisible},
    {RVK_ERROR_PLTE_LENGTH_TOO_LARGE, msg::kPlteLengthTooLarge},
    {RVK_ERROR_MULTIPLE_DATA_SEGMENTS, msg::kMultipleDataSegments},
    {RVK_ERROR_PLTE_BEFORE_IDAT, msg::kPlteBeforeIdat},
    {RVK_ERROR_NOT_DEFLATE_METHOD, msg::kNotDeflateMethod},
    {RVK_ERROR_INVALID_IDAT_FLAGS, msg::kInvalidIdatFlags},
    {RVK_ERROR_INVALID_COMPRESSION_WINDOW, msg::kInvalidCompressionWindow},
    {RVK_ERROR_PRESET_DICTIONARY, msg::kPresetDictionary},

    {RVK_ERROR_BKGD_TOO_SMALL, msg::kBkgdTooSmall},
    {RVK_ERROR_BKGD_INDEX_TOO_LARGE, msg::kBkgdIndexTooLarge},
    {RVK_ERROR_GAMA_AFTER_PLTE, msg::kGamaAfterPlte},
    {RVK_ERROR_GAMA_AFTER_IDAT, msg::kGamaAfterIdat},
    {RVK_ERROR_GAMA_TOO_SMALL, msg::kGamaTooSmall},
    {RVK_ERROR_CHRM_AFTER_PLTE, msg::kChrmAfterPlte},
    {RVK_ERROR_CHRM_AFTER_IDAT, msg::kChrmAfterIdat},
    {RVK_ERROR_CHRM_LENGTH, msg::kChrmLength},
    {RVK_ERROR_HIST_BEFORE_PLTE, msg::kHistBeforePlte},
    {RVK_ERROR_HIST_AFTER_IDAT, msg::kHistAfterIdat},
    {RVK_ERROR_HIST_SIZE, msg::kHistSize},
    {RVK_ERROR_SBIT_AFTER_IDAT, msg::kSbitAfterIdat},
    {RVK_ERROR_SBIT_AFTER_PLTE, msg::kSbitAfterPlte},
    {RVK_ERROR_SBIT_LENGTH, msg::kSbitLength},
    {RVK_ERROR_TRNS_AFTER_IDAT, msg::kTrnsAfterIdat},
    {RVK_ERROR_TRNS_BEFORE_PLTE, msg::kTrnsBeforePlte},
    {RVK_ERROR_TRNS_BLOCK_LENGTH, msg::kTrnsBlockLength},
    {RVK_ERROR_TRNS_CHUNK_LENGTH, msg::kTrnsChunkLength},
    {RVK_ERROR_TRNS_COLOR_TYPE, msg::kTrnsColorType},
    {RVK_ERROR_PHYS_AFTER_IDAT, msg::kPhysAfterIdat},
    {RVK_ERROR_PHYS_SIZE, msg::kPhysSize},
    {RVK_ERROR_PHYS_UNIT, msg::kPhysUnit},
    {RVK_ERROR_TIME_SIZE, msg::kTimeSize},
    {RVK_ERROR_TEXT_KEYWORD, msg::kTextKeyword},
    {RVK_ERROR_ZTXT_KEYWORD, msg::kZtxtKeyword},
};

// The code whose message is `text`; RVK_ERROR_INTERNAL for any other text.
inline int StatusOfMessage(const char* text) {
  // Comparison is exact: "Invalid argument" maps to RVK_ERROR_INVALID_ARGUMENT, but the same text
  // with a value appended would not match. The text must not be null.
  for (const StatusMessage& entry : kStatusMessages)
    if (std::strcmp(entry.message, text) == 0) return entry.status;
  // Reached for every message the table lacks, so a new codec failure without a row is reported as
  // an internal error.
  return RVK_ERROR_INTERNAL;
}

inline const char* MessageOfStatus(int status) {
  // RVK_OK is not a table row, so success gets its text here before the scan.
  if (status == RVK_OK) return "OK";
  for (const StatusMessage& entry : kStatusMessages)
    if (entry.status == status) return entry.message;
  // A constant, so the result is never null even for a code the table lacks.
  return kUnknownStatusMessage;
}

}  // namespace rvk::api
