#pragma once
// What may leave the library on arbitrary input: its own refusals and nothing
// else. An internal error, an allocation failure or a foreign exception is a
// bug, so the target aborts and the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "container/byte_order.h"
#include "container/checksums.h"
#include "image/exceptions.h"

namespace rvk::fuzz {

[[noreturn]] inline void Bug(const char* target, const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s: %s\n", target, what, detail);
  std::abort();
}

// Runs body(); true when it returned, false when the library refused the input.
template <class Body>
bool Guarded(const char* target, Body&& body) {
  try {
    body();
    return true;
  } catch (const EGraphicsException& e) {
    if (std::string_view(e.what()).starts_with("INTERNAL ERROR - ")) Bug(target, "internal error", e.what());
    return false;
  } catch (const std::bad_alloc&) {
    Bug(target, "allocation failed", "std::bad_alloc");
  } catch (const std::exception& e) {
    Bug(target, "foreign exception", e.what());
  } catch (...) {
    Bug(target, "foreign exception", "not derived from std::exception");
  }
}

// Rewrites the CRC of every chunk that is complete in the buffer, so that
// mutations reach the decoding behind the chunk framing.
inline std::string RepairCrcs(std::string bytes) {
  size_t at = 11;
  while (at + 12 <= bytes.size()) {
    auto* chunk = reinterpret_cast<uint8_t*>(bytes.data() + at);
    const uint64_t length = GetBigEndian32(chunk);
    if (at + 12 + length > bytes.size()) break;
    const size_t n = static_cast<size_t>(length);
    PutBigEndian32(chunk + 8 + n, ChunkCrc(chunk + 4, chunk + 8, n));
    at += 12 + n;
  }
  return bytes;
}

}  // namespace rvk::fuzz
