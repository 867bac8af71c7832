// Whole-file saves that never leave a data file half-written: the content goes into a new
// temporary file beside the target, which is flushed to disk and then renamed over the
// target; the directory is flushed after the rename. A failed save leaves the previous file
// as it was and removes the temporary one; a failed flush of the directory fails the save.
#pragma once

#include <functional>
#include <string>

class u9_stream;

// `write` fills the temporary file and returns false when the content is incomplete; a
// u9_err it raises counts as false. Returns true only when the target now holds the new
// content. Safe to call from several threads, also for one target (the last rename wins).
bool saveFileAtomically(const std::string& path, const std::function<bool(u9_stream&)>& write);

// Flushes the directory that holds `path` (after a rename or a new name in it), so that
// the name survives a crash. False when the directory cannot be opened or flushed.
bool syncDirectoryOf(const std::string& path);

// A data file that could not be read is renamed to `path` + ".damaged" (replacing an older
// one), so that the next save, which writes the emptied list, does not destroy the only copy
// of what it held. Returns the new name, or "" when the rename failed.
std::string keepDamagedFile(const std::string& path);
