/*
 * Replaces '/' and control bytes with '_', cuts an over-long name to length, then prefixes '_' to
 * an empty, "." or ".." result.
 */
#include "u9min/file/safe_name.h"

std::string safeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(c == '/' || byte < 0x20 || byte == 0x7F ? '_' : c);
  }
  if (out.size() > kMaxStoredNameBytes) {
    size_t cut = kMaxStoredNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
  return out;
}
