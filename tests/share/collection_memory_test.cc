// Reading a collection costs the entries it keeps, not the size of its file: the read
// streams a block at a time and entries past the ceiling are dropped one by one. Measured
// with a counting allocator: this test binary replaces the malloc family (the replacement
// glibc documents, forwarding to its own functions), so operator new and the library's
// own blocks are all counted. Not under the sanitizers, which bring their own allocator.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "share/collection.h"
#include "share_fixture.h"
#include "support/large_collection.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TN_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TN_OWN_ALLOCATOR 1
#endif

#ifndef TN_OWN_ALLOCATOR
namespace {

// Bytes held in malloc blocks, and the most held since the last resetPeak().
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void* counted(void* p) {
  if (!p) return p;
  const auto bytes = int64_t(malloc_usable_size(p));
  const int64_t now = g_held.fetch_add(bytes) + bytes;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p) g_held.fetch_sub(int64_t(malloc_usable_size(p)));
}

void resetPeak() { g_peak.store(g_held.load()); }

}  // namespace

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t count, size_t n) { return counted(__libc_calloc(count, n)); }
void* realloc(void* p, size_t n) {
  const auto before = int64_t(p ? malloc_usable_size(p) : 0);
  void* grown = __libc_realloc(p, n);
  if (!grown && n != 0) return nullptr;  // the old block stays, and stays counted
  g_held.fetch_sub(before);
  return counted(grown);
}
void free(void* p) {
  uncounted(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = counted(p);
  return 0;
}
void* valloc(size_t n) { return counted(__libc_memalign(size_t(::sysconf(_SC_PAGESIZE)), n)); }
}
#endif

using namespace share_test;

namespace {

TEST(CollectionMemory, ReadingHoldsTheKeptEntriesAndLittleMore) {
#ifdef TN_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
  // The read's own cost beyond what it keeps: a block of the file, the entry being read,
  // and the entry list's last growth.
  constexpr int64_t kTransientBytes = 2 << 20;
  struct Row {
    const char* name;
    uint32_t entries;
  };
  const Row rows[] = {
      {"every entry kept", uint32_t(Collection::kMaxEntries)},
      {"entries past the ceiling", uint32_t(Collection::kMaxEntries) + 150000},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::writeLargeCollection(dir.file("big"), row.entries);
    auto collection = std::make_unique<Collection>();
    const int64_t before = g_held.load();
    resetPeak();
    ASSERT_TRUE(collection->load(dir.file("big")));
    const int64_t kept = g_held.load() - before;
    const int64_t peak = g_peak.load() - before;
    EXPECT_EQ(collection->entryCount(), Collection::kMaxEntries);
    EXPECT_EQ(collection->name(), "big");
    EXPECT_LE(peak - kept, kTransientBytes) << "kept " << kept << " bytes, peak " << peak;
    EXPECT_LE(peak, 3 * kept);
    std::unique_ptr<FileRecord> last = collection->entry(Collection::kMaxEntries - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), uint32_t(Collection::kMaxEntries - 1));
    RecordProperty(std::string(row.name) + ": bytes per kept entry", std::to_string(kept / int64_t(Collection::kMaxEntries)));
  }
#endif
}

}  // namespace
