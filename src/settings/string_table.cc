/*
 * Keeps every user-visible text by number, starting from the built-in English table and overridden
 * line by line from a ".str" file. Both rebuild() and loadFile() read the file through readLines()
 * and pass the lines to install(), which makes a new vector current under the lock. rebuild()
 * starts again from the built-ins; loadFile() layers the file over whatever is current. get()
 * hands out pointers into the current vector, so install() parks each replaced vector in retired_
 * instead of freeing it. rebuild() also pushes ids 52 to 62 into the tag display names.
 */
#include "settings/string_table.h"

#include <cstdio>

#include "settings/message_sink.h"
#include "formats/meta_tag.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// Indexed by id: the bound kCount makes more than 78 initialisers a compile error. Slot 0 stays
// empty until a file's first line fills it.
constexpr const char* kBuiltIn[StringTable::kCount] = {
    /* 0 */ "",
    /* 1 */ "Queued",
    /* 2 */ "Looking...",
    /* 3 */ "Downloading",
    /* 4 */ "Paused",
    /* 5 */ "Insufficient Disk Space.",
    /* 6 */ "No Sources",
    /* 7 */ "Done",
    /* 8 */ "Hashing...",
    /* 9 */ "Error loading.",
    /* 10 */ "Completing",
    /* 11 */ "Complete",
    /* 12 */ "Corrupted",
    /* 13 */ "Error hashing.",
    /* 14 */ "Transferring.",
    /* 15 */ "You are already downloading",
    /* 16 */ "Downloading",
    /* 17 */ "You already have",
    /* 18 */ "Couldn't create temp file. Check temp directory in options.",
    /* 19 */ "Can't cancel while hashing.",
    /* 20 */ "Settings couldn't be saved",
    /* 21 */ "No search to extend.",
    /* 22 */ "Extending to:",
    /* 23 */ "Sending search.",
    /* 24 */ "Can't Listen for connections. Please adjust your proxy settings in the options tab.",
    /* 25 */ "Unrecognized command. type ? for help",
    /* 26 */ "None.",
    /* 27 */ "added",
    /* 28 */ "Invalid arguments",
    /* 29 */ "Can't change temporary directory with pending downloads.",
    /* 30 */ "Asking",
    /* 31 */ "for file list.",
    /* 32 */ "Waiting for connection.",
    /* 33 */ "Can't connect to User.",
    /* 34 */ "Loading shared files...",
    /* 35 */ "Couldn't hash",
    /* 36 */ "Done loading shared files.",
    /* 37 */ "Placed on connection Queue.",
    /* 38 */ "Corruption found in",
    /* 39 */ "at",
    /* 40 */ "Corrupted Download",
    /* 41 */ "could not be moved to",
    /* 42 */ "Couldn't load partials",
    /* 43 */ "Not connected to a server.",
    /* 44 */ "Already trying to connect.",
    /* 45 */ "Already connected to that server.",
    /* 46 */ "Can't connect to",
    /* 47 */ "Already Connected.",
    /* 48 */ "Connecting to",
    /* 49 */ "Already trying to connect to that server.",
    /* 50 */ "No more servers to extend to.",
    /* 51 */ "Connections Full.",
    /* 52 */ "Name",
    /* 53 */ "Size",
    /* 54 */ "Type",
    /* 55 */ "Format",
    /* 56 */ "Collection Type",
    /* 57 */ "Description",
    /* 58 */ "Port",
    /* 59 */ "IP",
    /* 60 */ "Version",
    /* 61 */ "Priority",
    /* 62 */ "Availability",
    /* 63 */ "Assigned Slot:",
    /* 64 */ "Number on Queue:",
    /* 65 */ "Calling",
    /* 66 */ "Making Connection. Please wait...",
    /* 67 */ "Can't connect to other user.",
    /* 68 */ "Connected",
    /* 69 */ "Waiting",
    /* 70 */ "Routing",
    /* 71 */ "Can't Connect",
    /* 72 */ "Enter the users' IP that you want to add.",
    /* 73 */ "Enter the server's IP that you want to add.",
    /* 74 */ "No search results found.",
    /* 75 */ "You really shouldn't share that directory.",
    /* 76 */ "Are you sure you want to cancel",
    /* 77 */ "Confirm Cancel",
};

// Ids 52..62 name the columns of the well-known tags: id 52 + i goes to TagOfName[i].
constexpr int TagOfName[] = {SPECIAL_NAME,        SPECIAL_SIZE,     SPECIAL_TYPE, SPECIAL_FORMAT,
                              SPECIAL_COLLECTION_TYPE, SPECIAL_DESCRIPTION, SPECIAL_PORT,
                              SPECIAL_IP,          SPECIAL_VERSION,  SPECIAL_PRIORITY,
                              SPECIAL_AVAILABILITY};
// TagOfName and the id range 52..62 must stay the same length, because rebuild() indexes TagOfName
// by id minus STRINGS_NAME; a mismatch fails to compile.
static_assert(sizeof TagOfName / sizeof TagOfName[0] == STRINGS_AVAILABILITY - STRINGS_NAME + 1);

}  // namespace

StringTable::StringTable() : texts_(std::make_unique<Texts>(kBuiltIn, kBuiltIn + kCount)) {}

// Reads only the constant array, so it takes no lock.
const char* StringTable::builtIn(int id) { return id >= 0 && id < kCount ? kBuiltIn[id] : ""; }

const char* StringTable::get(int id) const {
  // The range check comes before locking, so a bad id costs nothing and never yields null.
  if (id < 0 || id >= kCount) return "";
  u9_lock_guard hold(lock_);
  // The pointer outlives the lock because install() retires replaced vectors instead of freeing
  // them.
  return (*texts_)[size_t(id)].c_str();
}

int StringTable::rebuild(const std::string& path) {
  std::vector<std::string> lines = readLines(path);
  install(Texts(kBuiltIn, kBuiltIn + kCount), lines);
  // i runs 0..10, eleven tags; each get() takes the lock again and so sees the table just
  // installed.
  for (int i = 0; i <= STRINGS_AVAILABILITY - STRINGS_NAME; ++i) {
    MetaTag::setSpecialDisplayName(TagOfName[i], get(STRINGS_NAME + i));
  }
  // This counts every line read, even past kCount; install() ignores those extra lines.
  return int(lines.size());
}

int StringTable::loadFile(const std::string& path) {
  std::vector<std::string> lines = readLines(path);
  Texts current;
  {
    u9_lock_guard hold(lock_);
    // The copy is taken under the lock, but the file's lines are applied outside it, so readers
    // are not held up.
    current = *texts_;
  }
  install(std::move(current), lines);
  return int(lines.size());
}

void StringTable::install(Texts texts, const std::vector<std::string>& lines) {
  // A 100-line file sets ids 0..77 and drops the rest; an empty line still overrides, blanking
  // that id.
  for (size_t k = 0; k < lines.size() && k < texts.size(); ++k) texts[k] = lines[k];
  u9_lock_guard hold(lock_);
  retired_.push_back(std::move(texts_));
  texts_ = std::make_unique<Texts>(std::move(texts));
}

std::vector<std::string> StringTable::readLines(const std::string& path) {
  std::vector<std::string> lines;
  FileOpen outcome;
  std::unique_ptr<u9_file> file = open_regular_file(path.c_str(), &outcome, kMaxFileBytes);
  if (!file) {
    // Built-in texts stay; a directory, FIFO or device in its place is never waited on.
    if (outcome != FileOpen::absent) log_printf("String table not loaded: %s\n", path.c_str());
    return lines;
  }
  std::string content(file->size(), '\0');
  // The string is shrunk to what read() returned, in case that is less than size().
  content.resize(file->read(content.data(), uint32_t(content.size())));
  file.reset();
  std::string line;
  bool pending = false;    // characters seen since the last line ended
  bool after_cut = false;  // the last line was cut at kMaxLine: a terminator now just ends it
  bool after_cr = false;   // the last line ended with CR: an LF now belongs to that end
  for (const char byte : content) {
    const int c = static_cast<unsigned char>(byte);
    // For CR LF, the CR has already ended the line, so the LF is skipped.
    if (c == '\n' && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = false;
    if (c == '\n' || c == '\r') {
      // A line of exactly 1023 characters followed by LF is one line, not that line plus an empty
      // one. A line of 1030 characters followed by LF gives two lines, of 1023 and 7.
      if (!after_cut || pending) lines.push_back(std::move(line));
      line.clear();
      pending = false;
      after_cut = false;
      after_cr = c == '\r';
      continue;
    }
    after_cut = false;
    line += char(c);
    pending = true;
    if (line.size() == kMaxLine) {
      lines.push_back(std::move(line));
      line.clear();
      pending = false;
      after_cut = true;
    }
  }
  // A final line without a terminator is kept; a trailing terminator adds no empty line.
  if (pending) lines.push_back(std::move(line));
  return lines;
}

void StringTable::printAll(MessageSink& sink) const {
  // Prints all 78 slots, including id 0 and any ids that are empty.
  for (int id = 0; id < kCount; ++id) sink.print("%s", get(id));
}

StringTable& theStringTable() {
  // A function-local static, so it is built on first use and its construction is thread-safe.
  static StringTable table;
  return table;
}
