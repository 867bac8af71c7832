// StringTable: every user-visible text of the client by number (status names of downloads,
// connection messages, column names, prompts), in the user's language. Built from the
// built-in English texts, then overridden line by line from a ".str" file ("default.str"
// unless the user picks another with `lang` or the "lang" preference).
//
// ".str" file: plain text; line k (the first line is 0) replaces the text of id k, so the
// first line (id 0, which has no built-in text) is usually a title. Lines end with LF, CR or
// CR LF, which are not part of the text; a line longer than 1023 characters is split, its
// first 1023 characters being one line and the rest the next. Lines beyond the table are
// ignored; missing lines leave the built-in texts. Bytes are used as they are.
//
// Thread safety: get() may be called from any thread while another rebuilds. A text handed
// out stays valid until the table is destroyed: a rebuild retires the old texts instead of
// freeing them (rebuilds happen only at start-up and on a change of language).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "u9min/threads/threads.h"

class MessageSink;

// Ids with symbolic names; ids 63 to 77 have none.
enum StringId : int {
  STRINGS_DL_STATUS_QUEUED = 1,
  STRINGS_DL_STATUS_LOOKING = 2,
  STRINGS_DL_STATUS_DOWNLOADING = 3,
  STRINGS_DL_STATUS_PAUSED = 4,
  STRINGS_DL_STATUS_DISKFULL = 5,
  STRINGS_DL_STATUS_NOSOURCES = 6,
  STRINGS_DL_STATUS_DONE = 7,
  STRINGS_DL_STATUS_HASHING = 8,
  STRINGS_DL_STATUS_ERROR_LOADING = 9,
  STRINGS_DL_STATUS_COMPLETING = 10,
  STRINGS_DL_STATUS_COMPLETE = 11,
  STRINGS_DL_STATUS_CORRUPTED = 12,
  STRINGS_DL_STATUS_ERROR_HASHING = 13,
  STRINGS_DL_STATUS_TRANSFERING = 14,
  STRINGS_ALREADY_DOWNLOADING = 15,
  STRINGS_DOWNLOADING = 16,
  STRINGS_ALREADY_HAVE = 17,
  STRINGS_COULDNT_CREATE_TEMP_FILE = 18,
  STRINGS_CANT_CANCEL_HASH = 19,
  STRINGS_SETTINGS_NOT_SAVED = 20,
  STRINGS_NO_SEARCH_EXTEND = 21,
  STRINGS_EXTENDING_TO = 22,
  STRINGS_SENDING_SEARCH = 23,
  STRINGS_CANT_OPEN_PORT = 24,
  STRINGS_UNKNOWN_COMMAND = 25,
  STRINGS_NONE = 26,
  STRINGS_ADDED = 27,
  STRINGS_INVALID_ARGUMENTS = 28,
  STRINGS_CANT_CHANGE_TEMP = 29,
  STRINGS_ASKING = 30,
  STRINGS_FOR_FILE_LIST = 31,
  STRINGS_WAITING_CONNECTION = 32,
  STRINGS_CANT_CONNECT_USER = 33,
  STRINGS_LOADING_SHARED = 34,
  STRINGS_COULDNT_HASH = 35,
  STRINGS_DONE_LOADING_SHARED = 36,
  STRINGS_PLACED_ON_Q = 37,
  STRINGS_CORRUPTION_FOUND = 38,
  STRINGS_AT = 39,
  STRINGS_CORRUPTED_DOWNLOAD = 40,
  STRINGS_COULDNT_BE_MOVED = 41,
  STRINGS_COULDNT_LOAD_PARTS = 42,
  STRINGS_NOT_CONNECTED = 43,
  STRINGS_ALREADY_TRYING_CONNECT = 44,
  STRINGS_ALREADY_CONNECTED_TO = 45,
  STRINGS_CANT_CONNECT_TO = 46,
  STRINGS_ALREADY_CONNECTED = 47,
  STRINGS_CONNECTING_TO = 48,
  STRINGS_ALREADY_TRYING_THIS_CONNECT = 49,
  STRINGS_NO_MORE_EXTEND = 50,
  STRINGS_CONNECTIONS_FULL = 51,
  STRINGS_NAME = 52,
  STRINGS_SIZE = 53,
  STRINGS_TYPE = 54,
  STRINGS_FORMAT = 55,
  STRINGS_COLTYPE = 56,
  STRINGS_DESC = 57,
  STRINGS_PORT = 58,
  STRINGS_IP = 59,
  STRINGS_VERSION = 60,
  STRINGS_PRIORITY = 61,
  STRINGS_AVAILABILITY = 62,
  // The message windows of the user sessions.
  STRINGS_MAKING_CONNECTION = 66,
  STRINGS_CANT_CONNECT_OTHER_USER = 67,
  STRINGS_SESSION_CONNECTED = 68,
  STRINGS_SESSION_WAITING = 69,
  STRINGS_SESSION_ROUTING = 70,
  STRINGS_SESSION_CANT_CONNECT = 71,
};

class StringTable {
 public:
  static constexpr int kCount = 78;         // ids 0 .. 77
  static constexpr size_t kMaxLine = 1023;  // characters of one ".str" line
  // A ".str" file larger than this (far more than kCount lines of kMaxLine) is not read.
  static constexpr uint64_t kMaxFileBytes = 256 * 1024;

  // The built-in texts (id 0 empty).
  StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The text of `id`; "" for an id outside 0..77 (never null).
  const char* get(int id) const;
  // The built-in text of `id` ("" for 0 and for ids out of range).
  static const char* builtIn(int id);

  // Puts the built-in texts back, overrides them from the file at `path` (missing,
  // unreadable, larger than kMaxFileBytes or not a regular file: none, never waited on),
  // then copies ids 52 to 62 into the display names of the
  // well-known tags. Returns the number of lines read from the file.
  int rebuild(const std::string& path);
  // The line reader: overrides ids 0.. from the file's lines; returns the number of lines
  // read (0 when the file cannot be opened).
  int loadFile(const std::string& path);
  // Every slot's text, one message each, in id order.
  void printAll(MessageSink& sink) const;

 private:
  using Texts = std::vector<std::string>;

  static std::vector<std::string> readLines(const std::string& path);
  // Applies `lines` over `texts` and makes the result current, retiring the old texts.
  void install(Texts texts, const std::vector<std::string>& lines);

  mutable u9_mutex lock_;
  std::unique_ptr<Texts> texts_ GUARDED_BY(lock_);  // kCount entries
  std::vector<std::unique_ptr<Texts>> retired_ GUARDED_BY(lock_);  // kept for old pointers
};

// The process-wide table (rebuilt by Preferences::load and Preferences::setLanguage).
StringTable& theStringTable();
