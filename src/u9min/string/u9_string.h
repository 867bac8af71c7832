// u9_string: an owned, NUL-terminated byte string that may also be null (no string).
// Used wherever the library keeps text read from streams (tag values, names, messages).
// Not thread-safe; an object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class u9_string {
 public:
  u9_string() = default;
  u9_string(const char* text);  // NOLINT: implicit from C strings is the library's habit
  u9_string(std::string_view text);
  u9_string(const u9_string& other);
  u9_string(u9_string&& other) noexcept;
  u9_string& operator=(const u9_string& other);
  u9_string& operator=(u9_string&& other) noexcept;
  u9_string& operator=(const char* text);  // frees the old block first; null clears
  ~u9_string();

  // Takes ownership of a block from u9_alloc holding a NUL-terminated string.
  void adopt(char* block);
  void clear();  // frees the block; the string becomes null

  bool is_null() const { return text_ == nullptr; }
  const char* c_str() const { return text_ ? text_ : ""; }  // "" for a null string
  const char* get() const { return text_; }                  // null for a null string
  size_t length() const;                                     // 0 for a null string
  std::string_view view() const { return std::string_view(c_str(), length()); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const u9_string& a, const u9_string& b) { return a.view() == b.view(); }

 private:
  char* text_ = nullptr;  // owned; from u9_alloc
};
