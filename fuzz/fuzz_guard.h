#pragma once
// What may leave the library on arbitrary input: its own refusals and nothing
// else. An internal error, an allocation failure or a foreign exception is a
// bug, so the target aborts and the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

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

}  // namespace rvk::fuzz
