/*
 * Provides whole-file binary reads and truncating writes, plus a scratch directory object built on
 * them. The constructor creates a uniquely named directory under the system temporary directory
 * with mkdtemp. The destructor gives the owner back full rights on each subdirectory it can walk,
 * then removes the whole tree. The ScratchDir read and write members join a name onto the
 * directory path and call the free functions.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void writeFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

ScratchDir::ScratchDir(const std::string& prefix) {
  // mkdtemp overwrites the six trailing X characters in place, so the pattern must be a writable
  // string, and path_ is set only after mkdtemp succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken the owner's rights away from a subdirectory to see a failure;
  // give them back so that the removal reaches everything.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // An iterator error stops the walk, but remove_all below still removes whatever it can reach.
    if (ignored) break;
    // Symlinks are skipped so that rights are never changed on a directory outside the scratch
    // tree through a link.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  // Errors are only collected, never thrown, because a destructor must not fail.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::readText(const std::string& name) const {
  std::vector<uint8_t> data = read(name);
  return std::string(data.begin(), data.end());
}

}  // namespace support
