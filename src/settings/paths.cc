#include "settings/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
  return path;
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
