#include "downloads/part_file.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "downloads/gap_counter.h"
#include "formats/md4.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace {

// The counter of temporary names, shared by every partial file of the process.
u9_mutex g_temp_number_lock;
uint32_t g_temp_number = 0;  // guarded by g_temp_number_lock

// Names tried before create gives up on a directory full of numbered files.
constexpr uint32_t kMaxNameTries = 100000;

std::string gapTagName(int special_id, size_t index) {
  return std::string(1, char(special_id)) + std::to_string(index);
}

// A gap tag of the record: the one-byte name of "gap start" or "gap end" and a number.
bool isGapTagName(const u9_string& name) {
  std::string_view text = name.view();
  if (text.size() < 2 || (text[0] != char(SPECIAL_GAP_START) && text[0] != char(SPECIAL_GAP_END))) return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes out the tags that belong to the download rather than to the file, so that they
// are written once, from the download's own fields.
void stripDownloadTags(PartRecord& record) {
  for (int id : {SPECIAL_TEMP_FILE_NAME, SPECIAL_PART_TRANS, SPECIAL_STATE, SPECIAL_PRIORITY}) {
    while (record.findSpecial(id)) record.removeTag(MetaTag::wireName(id));
  }
  std::vector<std::string> gap_names;
  for (const auto& tag : record.tags()) {
    if (isGapTagName(tag->name())) gap_names.push_back(tag->name().str());
  }
  for (const std::string& name : gap_names) record.removeTag(name.c_str());
}

const MetaTag* intTag(const PartRecord& record, const std::string& name) {
  const MetaTag* tag = record.findTag(name.c_str());
  return tag && tag->type() == TAG_INT ? tag : nullptr;
}

std::string format(const char* pattern, const std::string& a, const std::string& b = "",
                   const std::string& c = "") {
  std::string out(pattern);
  size_t from = 0;
  for (const std::string* value : {&a, &b, &c}) {
    const size_t at = out.find("%s", from);
    if (at == std::string::npos) break;
    out.replace(at, 2, *value);
    from = at + value->size();  // a value holding "%s" is not formatted again
  }
  return out;
}

}  // namespace

PartFile::PartFile(std::weak_ptr<PartFileOwner> owner, std::string temp_dir)
    : owner_(std::move(owner)), temp_dir_(std::move(temp_dir)) {}

PartFile::~PartFile() = default;

void PartFile::setSizes(uint32_t file_size) {
  file_size_ = file_size;
  parts_ = partCount(file_size);
  single_part_ = parts_ < 2;
  verified_.assign(parts_, false);
}

bool PartFile::create(const PartRecord& record) {
  if (!record.hasSize()) return false;
  {
    u9_lock_guard guard(lock_);
    record_ = record;
    stripDownloadTags(record_);
    setSizes(record_.size());
    for (uint32_t tries = 0; tries < kMaxNameTries && !file_; ++tries) {
      uint32_t number;
      {
        u9_lock_guard counter(g_temp_number_lock);
        number = ++g_temp_number;
      }
      std::string name = tempPartName(number);
      std::string path = temp_dir_ + "/" + name;
      // A record without its data file still names a download: leave its number alone.
      if (pathExists(path + ".met")) continue;
      file_ = createExclusive(path);
      if (!file_ && errno != EEXIST) return false;
      if (file_) {
        temp_name_ = std::move(name);
        path_ = std::move(path);
      }
    }
    if (!file_) return false;
    size_on_disk_ = 0;
    transferred_ = 0;
    gaps_.clear();
    gaps_.addGap(0, file_size_);
  }
  if (saveRecord()) return true;
  u9_lock_guard guard(lock_);
  file_.reset();
  ::unlink(path_.c_str());
  return false;
}

PartLoad PartFile::loadRecord(PartRecord record, const std::string& record_file_name) {
  std::string message;
  PartLoad result;
  {
    u9_lock_guard guard(lock_);
    setSizes(record.size());
    // Gap pairs 0, 1, ... up to the first pair that is not whole.
    gaps_.clear();
    for (size_t i = 0;; ++i) {
      const MetaTag* start = intTag(record, gapTagName(SPECIAL_GAP_START, i));
      const MetaTag* end = intTag(record, gapTagName(SPECIAL_GAP_END, i));
      if (!start || !end) break;
      const uint32_t gap_start = *static_cast<const uint32_t*>(start->valuePtr());
      const uint32_t gap_end = std::min(*static_cast<const uint32_t*>(end->valuePtr()), file_size_);
      gaps_.addGap(gap_start, gap_end);
    }

    const MetaTag* temp = record.findSpecial(SPECIAL_TEMP_FILE_NAME);
    std::string temp_name = temp && temp->type() == TAG_STRING
                                ? static_cast<const MetaTagString*>(temp)->value().str()
                                : std::string();
    // The name comes from a file that anyone may have changed: only a "%u.part" name is
    // taken, so the data file stays in the temporary directory.
    if (!isTempPartName(temp_name)) {
      const std::string stem = record_file_name.size() > 4
                                   ? record_file_name.substr(0, record_file_name.size() - 4)
                                   : std::string();
      temp_name = isTempPartName(stem) ? stem : record.hash().toHex() + ".part";
    }
    temp_name_ = temp_name;
    path_ = temp_dir_ + "/" + temp_name_;
    priority_ = record.getInt(MetaTag::wireName(SPECIAL_PRIORITY));
    paused_ = record.getInt(MetaTag::wireName(SPECIAL_STATE)) != 0;
    transferred_ = record.getInt(MetaTag::wireName(SPECIAL_PART_TRANS));
    stripDownloadTags(record);
    record_ = std::move(record);
    state_ = PartState::inProgress;

    if (!pathExists(path_)) {
      message = format("%s not found.", path_);
      result = PartLoad::failed;
    } else if (!(file_ = open_file(path_.c_str(), U9_FILE_READ | U9_FILE_WRITE))) {
      message = format("%s Couldn't be opened.", path_);
      result = PartLoad::failed;
    } else {
      size_on_disk_ = file_->size();
      result = paused_ ? PartLoad::paused : PartLoad::running;
    }
  }
  if (!message.empty()) show(message);
  return result;
}

PartWrite PartFile::write(uint32_t start, uint32_t end, const void* bytes) {
  u9_lock_guard guard(lock_);
  if (state_ == PartState::complete) return PartWrite::complete;
  if (state_ == PartState::failed) return PartWrite::failed;
  if (start >= end || end > file_size_ || !gaps_.overlaps(start, end)) return PartWrite::notNeeded;
  if (!openDataLocked()) return PartWrite::writeError;
  // Positional writes: no shared file position, no copy of the bytes.
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < end - start;) {
    const ssize_t put = ::pwrite(file_->fd(), from + done, end - start - done, off_t(start) + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return PartWrite::writeError;
    done += uint32_t(put);
  }
  size_on_disk_ = std::max(size_on_disk_, end);
  return PartWrite::written;
}

bool PartFile::openDataLocked() {
  if (!file_) file_ = open_file(path_.c_str(), U9_FILE_READ | U9_FILE_WRITE);
  return file_ != nullptr;
}

void PartFile::received(uint32_t start, uint32_t end) {
  u9_lock_guard guard(lock_);
  if (start >= end || end > file_size_) return;
  gaps_.fill(start, end);
  transferred_ = end - start > UINT32_MAX - transferred_ ? UINT32_MAX : transferred_ + (end - start);
}

bool PartFile::everyPartVerifiedLocked() const {
  // Every part matched its hash, and the part hashes are the file's (their digest is the
  // file hash): the whole file is right without reading it again.
  if (single_part_ || record_.partHashes().size() != parts_) return false;
  for (bool verified : verified_) {
    if (!verified) return false;
  }
  MD4Context context;
  for (const MD4Hash& part : record_.partHashes()) context.update(part.bytes, sizeof part.bytes);
  MD4Hash digest;
  context.final(digest.bytes);
  return digest == record_.hash();
}

bool PartFile::needsPartHashes() const {
  u9_lock_guard guard(lock_);
  return !single_part_ && record_.partHashes().size() != parts_;
}

bool PartFile::takePartHashes(const std::vector<MD4Hash>& hashes) {
  {
    u9_lock_guard guard(lock_);
    if (single_part_ || record_.partHashes().size() == parts_ || hashes.size() != parts_) return false;
    record_.partHashes() = hashes;
  }
  saveRecord();
  return true;
}

void PartFile::discard() {
  u9_lock_guard save(save_lock_);
  record_gone_ = true;
  std::string data;
  {
    u9_lock_guard guard(lock_);
    file_.reset();
    data = path_;
    state_ = PartState::failed;
  }
  if (!data.empty()) {
    ::unlink(data.c_str());
    ::unlink((data + ".met").c_str());
  }
}

bool PartFile::corrupted() const {
  u9_lock_guard guard(lock_);
  return corrupted_;
}

bool PartFile::read(uint32_t start, uint32_t end, void* out) {
  u9_lock_guard guard(lock_);
  if (start > end || end > file_size_ || state_ != PartState::inProgress) return false;
  if (!openDataLocked() || file_->seek(start) != start) return false;
  auto* bytes = static_cast<uint8_t*>(out);
  for (uint32_t done = 0; done < end - start;) {
    const uint32_t got = file_->read(bytes + done, end - start - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

std::vector<PartFile::PartCheck> PartFile::partsToCheck() const {
  u9_lock_guard guard(lock_);
  std::vector<PartCheck> todo;
  if (single_part_ || state_ != PartState::inProgress) return todo;
  for (uint32_t i = 0; i < parts_; ++i) {
    if (verified_[i] || i >= record_.partHashes().size()) continue;
    const uint32_t start = uint32_t(std::min<uint64_t>(uint64_t(i) * kPartSize, file_size_));
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(i + 1) * kPartSize, file_size_));
    if (gaps_.overlaps(start, end)) continue;
    todo.push_back({i, start, end});
  }
  return todo;
}

void PartFile::partFailed(uint32_t start, uint32_t end) {
  {
    u9_lock_guard guard(lock_);
    // The part's bytes come again; the count never wraps below 0.
    transferred_ -= std::min(transferred_, end - start);
    gaps_.addGap(start, end);
  }
  if (auto owner = owner_.lock()) owner->gapCounter().unfinish(start, end);
}

bool PartFile::checkParts() {
  u9_lock_guard check(check_lock_);
  const std::vector<PartCheck> todo = partsToCheck();
  if (todo.empty()) return true;
  // A reader of its own, so that writes to other parts go on while a part is hashed. A
  // complete part takes no more writes: write() refuses ranges without a gap.
  std::unique_ptr<u9_file> reader = open_file(path().c_str(), U9_FILE_READ);
  const std::string name = fileName();
  bool changed = false;
  bool verified = false;
  bool readable = true;
  for (const PartCheck& part : todo) {
    MD4Hash digest;
    if (!reader || !digest.compute(*reader, part.start, part.end)) {
      show(format("ERROR file couldn't be hashed: %s", name));
      show("Please close the trellis and run scandisk.");
      partFailed(part.start, part.end);
      changed = true;
      readable = false;
      break;
    }
    MD4Hash expected;
    {
      u9_lock_guard guard(lock_);
      expected = record_.partHashes()[part.part];
    }
    if (digest == expected) {
      u9_lock_guard guard(lock_);
      verified_[part.part] = true;
      verified = changed = true;
      continue;
    }
    partFailed(part.start, part.end);
    changed = true;
    if (auto owner = owner_.lock()) {
      show(std::string(owner->text(STR_CORRUPTION_FOUND)) + " " + name + " " + owner->text(STR_AT) + " " +
           std::to_string(part.part));
    }
  }
  if (changed) saveRecord();
  if (verified) {
    if (auto owner = owner_.lock()) owner->partsVerified();
  }
  return readable;
}

bool PartFile::complete(const CompletionSettings& settings) {
  std::string data_path;
  std::string name;
  MD4Hash expected;
  bool checked;
  {
    u9_lock_guard guard(lock_);
    if (state_ != PartState::inProgress) return state_ == PartState::complete;
    if (!gaps_.isEmpty() || path_.empty()) return false;
    if (file_) file_->flush();
    file_.reset();
    data_path = path_;
    name = record_.name();
    expected = record_.hash();
    checked = whole_file_checked_ || everyPartVerifiedLocked();
  }
  auto owner = owner_.lock();
  auto text = [&owner](int id) { return std::string(owner ? owner->text(id) : ""); };
  std::string tried;

  if (!checked) {
    MD4Hash digest;
    PartHashList part_hashes;
    if (!digest.hashFile(data_path.c_str(), kPartBlocks, part_hashes)) {
      // Record and data stay: the next start tries again.
      show(format("ERROR file couldn't be hashed: %s", name));
      u9_lock_guard guard(lock_);
      state_ = PartState::failed;
      return false;
    }
    if (!(digest == expected)) {
      show(text(STR_CORRUPTED_DOWNLOAD) + ": " + name);
      std::string kept;
      bool handled;
      if (settings.save_corrupted) {
        kept = moveIntoDirectory(data_path, temp_dir_, safeTempDirName(name), settings.rename, tried);
        handled = !kept.empty();
        if (!handled) show(data_path + " " + text(STR_COULD_NOT_MOVE) + " " + tried);
      } else {
        handled = ::unlink(data_path.c_str()) == 0 || errno == ENOENT;
      }
      if (handled) {
        // With the data file gone or kept aside, the record would only bring back a
        // download of nothing.
        u9_lock_guard save(save_lock_);
        record_gone_ = true;
        ::unlink(recordPath().c_str());
      }
      u9_lock_guard guard(lock_);
      completed_path_ = kept;
      corrupted_ = true;
      state_ = PartState::failed;
      return false;
    }
    u9_lock_guard guard(lock_);
    whole_file_checked_ = true;
  }

  const std::string destination =
      moveIntoDirectory(data_path, settings.incoming_dir, safeFileName(name), settings.rename, tried);
  if (destination.empty()) {
    show(data_path + " " + text(STR_COULD_NOT_MOVE) + " " + tried);
    return false;  // the record stays: the download is not lost
  }
  {
    u9_lock_guard save(save_lock_);
    record_gone_ = true;
    ::unlink(recordPath().c_str());
  }
  u9_lock_guard guard(lock_);
  completed_path_ = destination;
  state_ = PartState::complete;
  return true;
}

bool PartFile::saveRecord() {
  u9_lock_guard save(save_lock_);
  if (record_gone_) return true;
  const std::string target = recordPath();
  if (target == ".met") return false;
  // The writer runs inside saveFileAtomically, on this thread, while save_lock_ is held.
  const bool saved =
      saveFileAtomically(target, [this](u9_stream& out) NO_THREAD_SAFETY_ANALYSIS { return writeRecord(out); });
  if (!saved) log_printf("ERROR: partial info not saved: %s\n", target.c_str());
  return saved;
}

bool PartFile::writeRecord(u9_stream& out) const {
  PartRecord copy;
  {
    u9_lock_guard guard(lock_);
    // The gaps first, then the flush: every range missing from this copy was written
    // before it was filled, so the flush puts it on disk before the record claims it.
    const std::vector<GapRange> gaps = gaps_.ranges();
    if (file_) file_->flush();
    copy = record_;
    copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_TEMP_FILE_NAME, temp_name_.c_str()));
    copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_PART_TRANS, &transferred_));
    const uint32_t state = paused_ ? 1 : 0;
    copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_STATE, &state));
    copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_PRIORITY, &priority_));
    for (size_t i = 0; i < gaps.size(); ++i) {
      copy.appendTag(MetaTag::makeTag(TAG_INT, gapTagName(SPECIAL_GAP_START, i).c_str(), &gaps[i].start));
      copy.appendTag(MetaTag::makeTag(TAG_INT, gapTagName(SPECIAL_GAP_END, i).c_str(), &gaps[i].end));
    }
  }
  return copy.writeFile(out);
}

void PartFile::show(const std::string& message) const {
  if (auto owner = owner_.lock()) owner->show(message);
}

std::string PartFile::fileName() const {
  u9_lock_guard guard(lock_);
  return record_.name();
}

void PartFile::setPriority(uint32_t priority) {
  u9_lock_guard guard(lock_);
  priority_ = priority;
}

uint32_t PartFile::priority() const {
  u9_lock_guard guard(lock_);
  return priority_;
}

void PartFile::setPaused(bool paused) {
  u9_lock_guard guard(lock_);
  paused_ = paused;
}

bool PartFile::paused() const {
  u9_lock_guard guard(lock_);
  return paused_;
}

PartState PartFile::state() const {
  u9_lock_guard guard(lock_);
  return state_;
}

uint32_t PartFile::fileSize() const {
  u9_lock_guard guard(lock_);
  return file_size_;
}

uint32_t PartFile::parts() const {
  u9_lock_guard guard(lock_);
  return parts_;
}

bool PartFile::singlePart() const {
  u9_lock_guard guard(lock_);
  return single_part_;
}

uint32_t PartFile::transferred() const {
  u9_lock_guard guard(lock_);
  return transferred_;
}

uint32_t PartFile::sizeOnDisk() const {
  u9_lock_guard guard(lock_);
  return size_on_disk_;
}

bool PartFile::partVerified(uint32_t part) const {
  u9_lock_guard guard(lock_);
  return part < verified_.size() && verified_[part];
}

std::string PartFile::tempName() const {
  u9_lock_guard guard(lock_);
  return temp_name_;
}

std::string PartFile::path() const {
  u9_lock_guard guard(lock_);
  return path_;
}

std::string PartFile::recordPath() const {
  u9_lock_guard guard(lock_);
  return path_ + ".met";
}

std::string PartFile::completedPath() const {
  u9_lock_guard guard(lock_);
  return completed_path_;
}

PartRecord PartFile::record() const {
  u9_lock_guard guard(lock_);
  return record_;
}
