/*
 * Keeps an owned, NUL-terminated copy in a block from u9_alloc. Constructors and copy assignments
 * duplicate through copy_block, moves hand the pointer over and leave the source null, and clear
 * frees the block.
 */
#include "u9min/string/u9_string.h"

#include <cstring>

#include "u9min/threads/threads.h"

namespace {

// Allocates length + 1 bytes and appends the NUL, so a length of 0 gives a one-byte empty string
// rather than null.
char* copy_block(const char* text, size_t length) {
  char* block = static_cast<char*>(u9_alloc(length + 1));
  if (length) std::memcpy(block, text, length);
  block[length] = 0;
  return block;
}

}  // namespace

u9_string::u9_string(const char* text) {
  if (text) text_ = copy_block(text, std::strlen(text));
}

u9_string::u9_string(std::string_view text) : text_(copy_block(text.data(), text.size())) {}

u9_string::u9_string(const u9_string& other) {
  if (other.text_) text_ = copy_block(other.text_, other.length());
}

u9_string::u9_string(u9_string&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }

u9_string& u9_string::operator=(const u9_string& other) {
  if (this != &other) {
    // Copied before clear so that a failing u9_alloc, which raises, leaves this string unchanged.
    char* copy = other.text_ ? copy_block(other.text_, other.length()) : nullptr;
    clear();
    text_ = copy;
  }
  return *this;
}

u9_string& u9_string::operator=(u9_string&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

u9_string& u9_string::operator=(const char* text) {
  // Copy before freeing: `text` may point into our own block.
  char* copy = text ? copy_block(text, std::strlen(text)) : nullptr;
  clear();
  text_ = copy;
  return *this;
}

u9_string::~u9_string() { clear(); }

void u9_string::adopt(char* block) {
  // Without this check, clear would free the block just adopted and keep a dangling pointer.
  if (block == text_) return;
  clear();
  text_ = block;
}

void u9_string::clear() {
  u9_free(text_);
  text_ = nullptr;
}

size_t u9_string::length() const { return text_ ? std::strlen(text_) : 0; }
