// File-system steps of partial downloads: safe names for files named by the network, the
// temporary names "%u.part", and moving a finished file into a directory without ever
// replacing a file that is there, also across file systems.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "settings/paths.h"
#include "u9min/file/safe_name.h"

class u9_file;

// A rename(2)-like operation: 0 on success, -1 with errno set on failure. Tests inject
// one that fails with EXDEV to drive the copy between file systems.
using RenameFunction = int (*)(const char* from, const char* to);
// An unlink(2)-like operation, as RenameFunction: tests inject one that refuses, as a
// directory without write permission does for every user but root.
using UnlinkFunction = int (*)(const char* path);

// unlink(2).
int unlinkPath(const char* path);

// Renames without replacing an existing destination (fails with EEXIST then).
int renameNoReplace(const char* from, const char* to);

// As storedFileName, for the temporary directory: a name that the partial-download loader
// would take for its own files (ending in ".part" or ".met", or holding ".met.tmp.") gets a
// trailing '_'.
std::string safeTempDirName(std::string_view name);

// "%u.part" names: one to ten digits, a value below 2^32, then ".part".
bool isTempPartName(std::string_view name);
std::string tempPartName(uint32_t number);

// Creates `path` as a new, empty, read-write file; null when it exists already (errno
// EEXIST) or cannot be created.
std::unique_ptr<u9_file> createExclusive(const std::string& path);
bool pathExists(const std::string& path);
// Opens an existing data file read-write: never creates one, never follows a symbolic link,
// and only a regular file below 4 GiB. Null otherwise.
std::unique_ptr<u9_file> openExistingData(const std::string& path);
// True when `path` itself (not a link's target) is a regular file and the very file open
// as `fd`.
bool pathNamesFile(const std::string& path, int fd);

// Moves `from` to the destination `to`, which must not exist. The rename is tried first
// (then the directory is flushed); when it fails with EXDEV (another file system) the bytes
// are copied into a new hidden file beside `to`, flushed, renamed to `to`, the directory
// flushed, and only then is `from` removed: no crash leaves a cut file under `to`. A failed
// copy removes its temporary file and leaves `from` in place. 0 on success, else the errno of the failure
// (EEXIST when `to` exists). A copy that is whole under `to` is a success even when `from`
// cannot be removed then: `source_left` (when given) is set to `from`, so the caller can
// tell the user, and a retry never writes another copy.
int moveFile(const std::string& from, const std::string& to, RenameFunction rename = renameNoReplace,
             UnlinkFunction unlink = unlinkPath, std::string* source_left = nullptr);

// Moves `from` into directory `dir` under `name` (already made safe): "dir/name", or, when
// that exists, "dir/k_name" for k = 2..99. Returns the destination taken, or "" when the
// move failed or every name was taken; `tried` then holds the last destination tried.
// `source_left` as for moveFile.
std::string moveIntoDirectory(const std::string& from, const std::string& dir, const std::string& name,
                              RenameFunction rename, std::string& tried, UnlinkFunction unlink = unlinkPath,
                              std::string* source_left = nullptr);
