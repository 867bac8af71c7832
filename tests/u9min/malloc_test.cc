#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "u9min/test_errors.h"
#include "u9min/threads/threads.h"

// Lets the sanitizer's allocator report exhaustion as null, as the C library does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

TEST(Alloc, ReallocOfNullAllocates) {
  char* block = static_cast<char*>(u9_realloc(nullptr, 4));
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(u9_realloc(block, 4096));
  EXPECT_STREQ(block, "abc");
  u9_free(block);
  u9_free(nullptr);
}

TEST(Alloc, ExhaustionRaisesOutOfMemory) {
  EXPECT_EQ(error_of([] { u9_alloc(SIZE_MAX / 2); }), "out of memory");
  EXPECT_STREQ(error_position().file, "u9min/memory/malloc4");
  void* block = u9_alloc(16);
  EXPECT_EQ(error_of([&] { block = u9_realloc(block, SIZE_MAX / 2); }), "out of memory");
  u9_free(block);  // the old block is still valid after a failed reallocation
}
