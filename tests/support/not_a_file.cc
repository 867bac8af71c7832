/*
 * Keeps the kinds in a function-local static built on the first call; each maker reports failure
 * by its return value instead of throwing.
 */
#include "support/not_a_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace support {

const std::vector<NotAFile>& notAFileKinds() {
  static const std::vector<NotAFile> kinds = {
      {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"directory",
       [](const std::string& path) {
         std::error_code error;
         return std::filesystem::create_directory(path, error);
       }},
      {"link to a device",
       [](const std::string& path) {
         std::error_code error;
         // The error-code overload does not throw; an existing path turns up as an error, and so
         // as false.
         std::filesystem::create_symlink("/dev/zero", path, error);
         return !error;
       }},
  };
  return kinds;
}

}  // namespace support
