#pragma once
// Fixed messages of the entropy-coding subsystem. Each helper block keeps its
// own section; tests compare what() with these constants.
namespace rvk::msg {

// --- range coder and Huffman codes ---
// Counting a symbol outside the 288-symbol alphabets.
inline constexpr const char* kCountIndexOutOfRange = "Index out of range";
// Coding or looking up a symbol outside the 288-symbol alphabets.
inline constexpr const char* kSymbolIndexOutOfRange = "Index Out of Range";
inline constexpr const char* kMissingArithmeticCode = "INTERNAL ERROR - Missing Arifmetic Code";
inline constexpr const char* kNoCorrectFrequenciesAC = "No corect frequencies AC";
inline constexpr const char* kNoCorrectSizeBufferAC = "No corect size buffer AC";
inline constexpr const char* kMissingHuffmanCode = "INTERNAL ERROR - Missing Huffman Code";
inline constexpr const char* kTooManyCodesDefined = "INTERNAL ERROR - Too many codes defined";
inline constexpr const char* kInvalidHuffmanCodeGenerated = "Invalid Huffman Code Generated";
inline constexpr const char* kMissingHuffmanCodeSize = "INTERNAL ERROR - Missing Huffman Code Size";
inline constexpr const char* kDuplicateHuffmanValue = "INTERNAL ERROR - Duplicate Huffman Value";
inline constexpr const char* kMissingHuffmanValue = "INTERNAL ERROR - Missing Huffman Value";
inline constexpr const char* kInvalidHuffmanRange = "INTERNAL ERROR - Invalid Huffman Range";
inline constexpr const char* kDuplicateHuffmanCode = "INTERNAL ERROR - Duplicate Huffman Code";
inline constexpr const char* kBadHuffmanCodeLength = "Bad Huffman Code Length";
// The data ran out; shared with the stream decoder's bit reader.
inline constexpr const char* kPrematureEndOfFile = "Premature End-Of-File";
// Corrupt-input guards of the range decoder (our own texts).
inline constexpr const char* kACNoModel = "Arithmetic decoder used without a model";
inline constexpr const char* kACValueOutOfRange = "Corrupt arithmetic code: value beyond the frequency total";
inline constexpr const char* kACReadPastEnd = "Corrupt arithmetic code: read past the coded bytes";
inline constexpr const char* kACRangeCollapsed = "Corrupt arithmetic code: range collapsed";
inline constexpr const char* kACTooManySymbols = "Arithmetic code alphabet larger than 288 symbols";
// Guards of the Huffman table builders on inputs the stream never produces.
inline constexpr const char* kHuffmanTooManySymbols = "Huffman alphabet larger than 288 symbols";
inline constexpr const char* kInvalidHuffmanMaxLength = "INTERNAL ERROR - Invalid Huffman Length Limit";
// Distance value outside 0..32768 given to the encoder's lookup.
inline constexpr const char* kDistanceOutOfRange = "INTERNAL ERROR - Distance Out of Range";

// --- block analyses ---
// The block's entries, match tables and symbol counts disagree.
inline constexpr const char* kAnalysisInconsistentBlock = "INTERNAL ERROR - Inconsistent LZ Block";

// --- LZ matcher and data-stream writer ---
// A compression level outside 0..3 (the stream header carries it in two bits).
inline constexpr const char* kInvalidCompressionLevel = "Invalid Compression Level";
// The matcher was handed a segment table that does not describe its stream.
inline constexpr const char* kInvalidSegmentTable = "INTERNAL ERROR - Invalid Segment Table";
// A block's coded stream stays above 65,535 bytes even at the smallest block size.
inline constexpr const char* kCodedStreamTooLarge = "INTERNAL ERROR - Coded Stream Too Large";

// --- stream decoder ---
inline constexpr const char* kInvalidLiteralCount = "Invalid Literal Count";
inline constexpr const char* kInvalidCompressionType = "Invalid Compression Type";
inline constexpr const char* kInvalidHuffmanCodeLength = "Invalid Huffman Code Length";
inline constexpr const char* kLengthCommandOutOfRange = "Length Command Out of Range";
inline constexpr const char* kBadCode = "Bad Code";
inline constexpr const char* kInvalidHuffmanDistanceValue = "Invalid Huffman Distance Value";
inline constexpr const char* kInvalidHuffmanLiteralValue = "Invalid Huffman Literal Value";
inline constexpr const char* kMissingEndMarker = "Missing End Marker";
inline constexpr const char* kExtraData = "Extra data";
inline constexpr const char* kStreamChecksumError = "Stream Adler 32 Checksum error";
// Corrupt-input guards of the stream decoder (our own texts).
// A repeat code as the first entry of a list has no previous length to repeat.
inline constexpr const char* kRepeatWithoutPreviousLength = "Repeat Code Without Previous Length";
// Code lengths of the code-length alphabet that claim more than the whole code space.
inline constexpr const char* kOversubscribedCodeLengths = "Over-subscribed Code Lengths";
// A length symbol in a block that sent no distance codes.
inline constexpr const char* kLengthWithoutDistanceCodes = "Length Code in a Block without Distance Codes";
// A copy that reaches before the first sample or beyond the 32 KiB history.
inline constexpr const char* kDistanceTooFarBack = "Copy Distance Too Far Back";

}  // namespace rvk::msg
