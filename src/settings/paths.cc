#include "settings/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "u9min/file/safe_name.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
  return path;
}

namespace fs = std::filesystem;

// The real path of `path` ("" is the working directory): see downloadDirectoryConflict.
// Without a trailing separator, so that components compare one by one. nullopt with
// `error` set when a part that exists cannot be resolved (no permission, a link loop).
std::optional<fs::path> realPath(const std::string& path, std::error_code& error) {
  // Absolute first: with no part of a relative path existing, weakly_canonical would leave
  // it relative.
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), error);
  if (error) return std::nullopt;
  fs::path real = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  real = real.lexically_normal();
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
  return real;
}

// True when `inner` is `outer` or lies below it: every component of `outer` starts `inner`.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Every file that the client reads or loads from its base directory by a fixed name.
// Each owner names its own file; a new one is listed here as well.
constexpr std::string_view kClientFileNames[] = {
    "pref.met",    "known.met",   "server.met", "parts.met", "friend.met", "share.dat",
    "filters.txt", "proxy.conf",  "default.str",  // settings, lists, the string table
    ".lock",                                       // the base directory's lock
    "trellisnode.sock",                            // the instance socket
    "irc.dat",                                     // the chat's options
    "layout.dat",  "search.ini",                   // the web page's layout and search forms
    "page-open.html",                              // the page the browser is sent to
    "CD_Clint.so",                                 // the banner library
};
// `lang NAME` reads the string table NAME.str of the base directory.
constexpr std::string_view kStringTableSuffix = ".str";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

}  // namespace

std::string resolveBaseDirectory(const char* dir_option) {
  if (dir_option && *dir_option) return withoutTrailingSeparators(dir_option);
  if (std::string home = environment("TRELLISNODE_HOME"); !home.empty()) {
    return withoutTrailingSeparators(home);
  }
  if (std::string data = environment("XDG_DATA_HOME"); !data.empty()) {
    return joinPath(withoutTrailingSeparators(data), "trellisnode");
  }
  if (std::string home = environment("HOME"); !home.empty()) {
    return joinPath(withoutTrailingSeparators(home), ".local/share/trellisnode");
  }
  return {};
}

std::string joinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  std::string path = base;
  if (path.back() != kPathSeparator) path += kPathSeparator;
  return path + name;
}

bool makeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return std::filesystem::is_directory(path, error);
}

std::string downloadDirectoryConflict(const std::string& base, const std::string& dir) {
  std::error_code error;
  const std::optional<fs::path> real_base = realPath(base, error);
  if (!real_base) return "the client's own directory " + base + " cannot be resolved (" + error.message() + ")";
  const std::optional<fs::path> real_dir = realPath(dir, error);
  if (!real_dir) return "its real path cannot be found (" + error.message() + ")";
  const std::string own = real_base->string();
  if (*real_dir == *real_base) {
    return "it is the client's own directory " + own + ", whose files the client loads";
  }
  if (within(*real_base, *real_dir)) {
    return "it contains the client's own directory " + own + ", whose files the client loads";
  }
  // The skins folder may itself be a link to a folder elsewhere: its real path counts.
  const fs::path skins = realPath((*real_base / "ui").string(), error).value_or(*real_base / "ui");
  if (within(*real_dir, skins)) {
    return "it is in the client's skins folder " + skins.string() + ", whose pages run as the client's page";
  }
  return "";
}

bool pathIsWithin(const std::string& inner, const std::string& outer) {
  std::error_code error;
  const std::optional<fs::path> real_inner = realPath(inner, error);
  const std::optional<fs::path> real_outer = real_inner ? realPath(outer, error) : std::nullopt;
  return real_inner && real_outer && within(*real_inner, *real_outer);
}

bool isClientFileName(std::string_view name) {
  for (std::string_view own : kClientFileNames) {
    if (equalIgnoringCase(name, own)) return true;
  }
  return name.size() >= kStringTableSuffix.size() &&
         equalIgnoringCase(name.substr(name.size() - kStringTableSuffix.size()), kStringTableSuffix);
}

std::string storedFileName(std::string_view name) {
  std::string stored = safeFileName(name);
  if (isClientFileName(stored)) stored.insert(stored.begin(), '_');
  return stored;
}
