#pragma once
// For the file readers, whose streams may or may not seek.
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>

namespace rvk {

// Bytes left in the stream from the current position, when it can tell (a file
// can, a pipe cannot). The position is restored; no data is consumed. Readers
// use it only to refuse, before allocating, a header that claims more than the
// file can hold.
inline std::optional<uint64_t> RemainingBytes(std::istream& input) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) return std::nullopt;
  const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return std::nullopt;
  const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  buffer->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return std::nullopt;
  return static_cast<uint64_t>(end - here);
}

}  // namespace rvk
