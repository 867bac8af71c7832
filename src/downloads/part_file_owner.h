// What a partial file needs from the rest of the client, without depending on it: the
// user-visible texts and messages, and the download that owns the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class GapCounter;

// Texts by string-table id and the current message sink. Called from whichever thread
// drives the partial file; implementations serialise their own output.
class DownloadMessages {
 public:
  virtual ~DownloadMessages() = default;
  // The text of string-table id `id` ("" when unknown; never null).
  virtual const char* text(int id) const = 0;
  // Shows one user-visible message.
  virtual void show(const std::string& message) = 0;
  // A message the user must not miss (a download that could not be loaded).
  virtual void alert(const std::string& message) { show(message); }
};

// String-table ids the partial files use.
enum : int {
  STR_CANT_CREATE_TEMP = 18,    // "Couldn't create temp file. Check temp directory in options."
  STR_CORRUPTION_FOUND = 38,    // "Corruption found in"
  STR_AT = 39,                  // "at"
  STR_CORRUPTED_DOWNLOAD = 40,  // "Corrupted Download"
  STR_COULD_NOT_MOVE = 41,      // "could not be moved to"
  STR_CANT_LOAD_PARTIALS = 42,  // "Couldn't load partials"
};

// The download a PartFile belongs to. The PartFile holds it weakly and calls it without
// holding any lock of its own, so the owner may take its own locks and call back.
class PartFileOwner : public DownloadMessages {
 public:
  // The download's gap counter of reservations and availability: a part that fails its
  // check is unfinished there so that it is requested again.
  virtual GapCounter& gapCounter() = 0;
  // Part [start, end) failed its check: `reopen` makes it missing in the file's gaps (it
  // takes the file's lock), and the range is unfinished in the gap counter, as one step for
  // whoever reads both under the owner's lock. The owner may take its lock around both; the
  // file's locks come after it. Called on the thread that checks the parts.
  virtual void partFailed(uint32_t start, uint32_t end, const std::function<void()>& reopen);
  // One or more parts passed their check: refresh availability (the record is saved by
  // the PartFile itself).
  virtual void partsVerified() = 0;
};
