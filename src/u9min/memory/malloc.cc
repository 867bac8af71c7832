// Allocation that turns exhaustion into the library error instead of a null pointer.
#include <cstdlib>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

namespace {
constexpr const char* kSource = "u9min/memory/malloc4";
}

void* u9_alloc(size_t n) {
  // malloc(0) may return null legitimately; ask for one byte so null always means failure.
  void* block = std::malloc(n ? n : 1);
  if (!block) U9_ERROR_AT(kSource, "out of memory");
  return block;
}

void* u9_realloc(void* block, size_t n) {
  if (!block) return u9_alloc(n);
  void* grown = std::realloc(block, n ? n : 1);
  if (!grown) U9_ERROR_AT(kSource, "out of memory");
  return grown;
}

void u9_free(void* block) { std::free(block); }
