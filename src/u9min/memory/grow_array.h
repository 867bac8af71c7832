// u9_grow_array<T>: a counted array of small trivially copyable elements (pointers,
// integers) that grows by a fixed step, or refuses to grow when the step is 0.
// Not thread-safe; the owner guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

template <typename T>
class u9_grow_array {
  static_assert(std::is_trivially_copyable_v<T>, "u9_grow_array holds plain values");

 public:
  // Room for `capacity` entries; with a non-zero `step` the capacity grows by exactly
  // one step whenever an add finds it full.
  explicit u9_grow_array(uint32_t capacity = 8, uint32_t step = 8) : capacity_(capacity), step_(step) {
    if (capacity_) block_ = static_cast<T*>(u9_alloc(sizeof(T) * capacity_));
  }
  ~u9_grow_array() { u9_free(block_); }
  u9_grow_array(const u9_grow_array&) = delete;
  u9_grow_array& operator=(const u9_grow_array&) = delete;

  // Stores `element` at index count() and returns the stored entry. A full fixed array
  // raises "u9_grow_array out of entries".
  T& add(const T& element) {
    if (count_ == capacity_) {
      if (step_ == 0) U9_ERROR_AT("u9min/memory/growarry", "u9_grow_array out of entries");
      T copy = element;  // `element` may live in the block being moved
      block_ = static_cast<T*>(u9_realloc(block_, sizeof(T) * (size_t(capacity_) + step_)));
      capacity_ += step_;
      block_[count_] = copy;
    } else {
      block_[count_] = element;
    }
    return block_[count_++];
  }

  // Removes the entry at `index`, moving the later ones down. Out of range: no change.
  void remove_at(uint32_t index) {
    if (index >= count_) return;
    std::memmove(block_ + index, block_ + index + 1, sizeof(T) * (count_ - index - 1));
    --count_;
  }

  // REQUIRES: index < count().
  T& operator[](uint32_t index) { return block_[index]; }
  const T& operator[](uint32_t index) const { return block_[index]; }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t step() const { return step_; }
  void clear() { count_ = 0; }  // the block is kept

  T* begin() { return block_; }
  T* end() { return block_ + count_; }
  const T* begin() const { return block_; }
  const T* end() const { return block_ + count_; }

 private:
  T* block_ = nullptr;  // owned; from u9_alloc
  uint32_t count_ = 0;
  uint32_t capacity_;
  uint32_t step_;
};
