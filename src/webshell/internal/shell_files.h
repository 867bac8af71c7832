// What the web shell's two halves (the core's views and calls, web_shell.cc; the HTTP
// serving, web_shell_http.cc) both use: JSON text, the base directory's files, the page's
// policy. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "u9min/file/file.h"

namespace shell_files {

inline constexpr size_t kMaxSkinFileBytes = size_t(16) << 20;
inline constexpr size_t kMaxLayoutBytes = 64 * 1024;

// Texts from the network may hold bytes that are not UTF-8: they reach the page replaced,
// never as a failed response.
inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A command argument from the page: one line (no separator that would start another), at
// most kMaxCommandLine bytes.
inline constexpr size_t kMaxCommandLine = 1024;
inline std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  if (text.size() > kMaxCommandLine) text.resize(kMaxCommandLine);
  return text;
}

// A skin's or the base directory's file: a plain file, read whole, never through a link.
inline bool readRegularFile(const std::string& path, std::string& out, size_t max_bytes = kMaxSkinFileBytes) {
  std::optional<std::string> text = read_regular_text_nofollow(path.c_str(), max_bytes);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

inline nlohmann::json readLayoutFile(const std::string& path) {
  std::string text;
  if (!readRegularFile(path, text, kMaxLayoutBytes)) return nlohmann::json::object();
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

// The page's policy: its own scripts, styles and calls; frames of its own and of `frames`
// (origins the parts name, checked by them); never framed itself.
inline std::string shellPolicy(const std::vector<std::string>& frames) {
  std::string frame_src = "'self'";
  for (const std::string& origin : frames) frame_src += " " + origin;
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "frame-src " + frame_src + "; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

}  // namespace shell_files
