#include "downloads/part_file.h"

#include <cerrno>
#include <algorithm>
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
  const std::string own[] = {MetaTag::wireName(SPECIAL_TEMP_FILE_NAME), MetaTag::wireName(SPECIAL_PART_TRANS),
                             MetaTag::wireName(SPECIAL_STATE), MetaTag::wireName(SPECIAL_PRIORITY)};
  record.removeTagsIf([&own](const MetaTag& tag) {
    if (isGapTagName(tag.name())) return true;
    const std::string_view name = tag.name().view();
    return std::find(std::begin(own), std::end(own), name) != std::end(own);
  });
}

// The gaps of a record: the pairs 0, 1, ... up to the first that is not whole (two integer
// tags), ends clipped to the file. One walk over the tags.
std::vector<GapRange> recordGaps(const PartRecord& record, uint32_t file_size) {
  struct Pair {
    const MetaTag* start = nullptr;
    const MetaTag* end = nullptr;
  };
  // A record holds at most one pair per two tags: a larger number cannot start a run from 0.
  std::vector<Pair> pairs(record.tagCount() / 2 + 1);
  for (const auto& tag : record.tags()) {
    if (!isGapTagName(tag->name()) || tag->type() != TAG_INT) continue;
    const std::string_view text = tag->name().view();
    if (text.size() > 11) continue;
    const uint64_t index = std::stoull(std::string(text.substr(1)));
    if (index >= pairs.size()) continue;
    // The first tag of a name is the one a lookup by name would find.
    const MetaTag*& slot = text[0] == char(SPECIAL_GAP_START) ? pairs[index].start : pairs[index].end;
    if (!slot) slot = tag.get();
  }
  std::vector<GapRange> gaps;
  for (const Pair& pair : pairs) {
    if (!pair.start || !pair.end) break;
    const uint32_t start = *static_cast<const uint32_t*>(pair.start->valuePtr());
    const uint32_t end = std::min(*static_cast<const uint32_t*>(pair.end->valuePtr()), file_size);
    gaps.push_back({start, end});
  }
  return gaps;
}

// Gaps that a record holding `record`'s tags can add and still load (Meta's disk ceilings
// on tags and their bytes).
size_t recordGapCeiling(const PartRecord& record) {
  uint64_t used_bytes = record.byteSize();
  const size_t used_tags = record.tagCount();
  if (used_tags + 2 > Meta::kMaxDiskTags || used_bytes >= Meta::kMaxDiskTagBytes) return 0;
  // The widest pair: numbers have at most as many digits as the tag ceiling.
  const uint32_t value = 0;
  const size_t widest = std::to_string(Meta::kMaxDiskTags).size();
  const uint64_t pair_bytes =
      uint64_t(MetaTag::makeTag(TAG_INT, (std::string(1, char(SPECIAL_GAP_START)) + std::string(widest, '9')).c_str(), &value)
                   ->byteSize()) *
      2;
  return std::min<uint64_t>((Meta::kMaxDiskTags - used_tags) / 2, (Meta::kMaxDiskTagBytes - used_bytes) / pair_bytes);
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

PartFile::PartFile(std::weak_ptr<PartFileOwner> owner, std::string temp_dir, PartIo& io)
    : owner_(std::move(owner)), temp_dir_(std::move(temp_dir)), io_(io) {}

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
    gaps_.assign(recordGaps(record, file_size_));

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
    } else if (!(file_ = openExistingData(path_))) {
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
  // Only the missing bytes are written: a received byte may be hashed already and is never
  // overwritten by a later copy, right or wrong.
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (const GapRange& gap : gaps_.ranges()) {
    const uint32_t a = std::max(start, gap.start);
    const uint32_t b = std::min(end, gap.end);
    if (a >= b) continue;
    if (!io_.writeAt(file_->fd(), from + (a - start), b - a, a)) return PartWrite::writeError;
  }
  size_on_disk_ = std::max(size_on_disk_, end);
  return PartWrite::written;
}

bool PartFile::openDataLocked() {
  if (!file_) file_ = openExistingData(path_);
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
    awaiting_part_hashes_ = false;
  }
  changed_.store(true);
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

bool PartFile::awaitingPartHashes() const {
  u9_lock_guard guard(lock_);
  return awaiting_part_hashes_;
}

bool PartFile::corrupted() const {
  u9_lock_guard guard(lock_);
  return corrupted_;
}

bool PartFile::read(uint32_t start, uint32_t end, void* out) {
  std::shared_ptr<u9_file> data;
  {
    u9_lock_guard guard(lock_);
    if (start > end || end > file_size_ || state_ != PartState::inProgress || completing_) return false;
    if (!openDataLocked()) return false;
    data = file_;
  }
  return io_.readAt(data->fd(), out, end - start, start, false);
}

std::vector<PartFile::PartCheck> PartFile::partsToCheck() const {
  u9_lock_guard guard(lock_);
  std::vector<PartCheck> todo;
  if (state_ != PartState::inProgress) return todo;
  std::vector<GapRange> gaps = gaps_.ranges();
  std::sort(gaps.begin(), gaps.end(), [](const GapRange& a, const GapRange& b) { return a.start < b.start; });
  auto gap = gaps.begin();
  for (uint32_t i = 0; i < parts_; ++i) {
    if (verified_[i]) continue;
    const uint32_t start = uint32_t(std::min<uint64_t>(uint64_t(i) * kPartSize, file_size_));
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(i + 1) * kPartSize, file_size_));
    // The first gap reaching into the part or past it ends what is received from its start.
    while (gap != gaps.end() && gap->end <= start) ++gap;
    const uint32_t hashed_end = gap != gaps.end() && gap->start < end ? std::max(start, gap->start) : end;
    const bool known = !single_part_ && i < record_.partHashes().size();
    todo.push_back({i, start, end, hashed_end, known, known ? record_.partHashes()[i] : MD4Hash()});
  }
  return todo;
}

bool PartFile::advanceDigest(const PartCheck& part, int fd) {
  PartDigest& digest = digests_[part.part];
  if (digest.done) return true;
  if (digest.hashed_to < part.start || digest.hashed_to > part.hashed_end) {
    // Not started, or a gap opened inside what was hashed: from the part's start again.
    digest = PartDigest();
    digest.hashed_to = part.start;
  }
  // Read in pieces straight after they were written: the bytes come from the page cache,
  // and a piece small enough to stay in the core's cache is hashed from there.
  constexpr uint32_t kPiece = 128 * 1024;
  std::vector<uint8_t> buffer;
  while (digest.hashed_to < part.hashed_end) {
    const uint32_t n = std::min(kPiece, part.hashed_end - digest.hashed_to);
    buffer.resize(n);
    if (fd < 0 || !io_.readAt(fd, buffer.data(), n, digest.hashed_to, true)) return false;
    digest.context.update(buffer.data(), n);
    digest.hashed_to += n;
  }
  if (digest.hashed_to == part.end && part.hashed_end == part.end) {
    digest.context.final(digest.digest.bytes);
    digest.done = true;
  }
  return true;
}

bool PartFile::digestsGiveFileHash(MD4Hash& out) {
  if (digests_.empty()) return false;
  for (const PartDigest& digest : digests_) {
    if (!digest.done) return false;
  }
  if (digests_.size() == 1) {
    out = digests_[0].digest;
    return true;
  }
  MD4Context context;
  for (const PartDigest& digest : digests_) context.update(digest.digest.bytes, sizeof digest.digest.bytes);
  context.final(out.bytes);
  return true;
}

void PartFileOwner::partFailed(uint32_t start, uint32_t end, const std::function<void()>& reopen) {
  reopen();
  gapCounter().unfinish(start, end);
}

void PartFile::partFailed(uint32_t start, uint32_t end) {
  auto reopen = [this, start, end] {
    u9_lock_guard guard(lock_);
    // The part's bytes come again; the count never wraps below 0.
    transferred_ -= std::min(transferred_, end - start);
    gaps_.addGap(start, end);
  };
  // The owner makes the gap and its counter one step for its readers (the block choice
  // must never see the gap while the counter still calls the range finished).
  if (auto owner = owner_.lock()) {
    owner->partFailed(start, end, reopen);
  } else {
    reopen();
  }
}

bool PartFile::checkParts() {
  u9_lock_guard check(check_lock_);
  const std::vector<PartCheck> todo = partsToCheck();
  if (todo.empty()) return true;
  if (digests_.size() != parts()) digests_.assign(parts(), PartDigest());
  // A reader of its own, opened by path (never through a link): a data file that vanished
  // cannot be checked (its bytes would be lost at completion), and the writers' handle is
  // not shared.
  std::unique_ptr<u9_file> reader = openExistingData(path());
  const int fd = reader ? reader->fd() : -1;
  const std::string name = fileName();
  bool changed = false;
  bool verified = false;
  bool readable = true;
  for (const PartCheck& part : todo) {
    if (!advanceDigest(part, fd)) {
      show(format("ERROR file couldn't be hashed: %s", name));
      show("Please close the trellis and run scandisk.");
      digests_[part.part] = PartDigest();
      partFailed(part.start, part.end);
      changed = true;
      readable = false;
      break;
    }
    const PartDigest& digest = digests_[part.part];
    if (!digest.done || !part.hash_known) continue;
    if (digest.digest == part.expected) {
      u9_lock_guard guard(lock_);
      verified_[part.part] = true;
      verified = changed = true;
      continue;
    }
    digests_[part.part] = PartDigest();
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
  u9_lock_guard check(check_lock_);
  std::string data_path;
  std::string name;
  MD4Hash expected;
  bool checked;
  std::shared_ptr<u9_file> data;
  {
    u9_lock_guard guard(lock_);
    if (state_ != PartState::inProgress) return state_ == PartState::complete;
    if (!gaps_.isEmpty() || path_.empty()) return false;
    // From here uploads read the finished file, never this one (nor a new empty one).
    completing_ = true;
    data = std::move(file_);
    data_path = path_;
    name = record_.name();
    expected = record_.hash();
    checked = whole_file_checked_ || everyPartVerifiedLocked();
  }
  if (!data) data = openExistingData(data_path);
  // The path must still name the file the bytes went to: a link or another file put in
  // its place is neither hashed nor moved into the incoming directory.
  if (!data || !pathNamesFile(data_path, data->fd())) {
    show(format("ERROR file couldn't be hashed: %s", name));
    u9_lock_guard guard(lock_);
    state_ = PartState::failed;
    return false;
  }
  if (!io_.sync(data->fd())) {
    show(format("ERROR file couldn't be hashed: %s", name));
    u9_lock_guard guard(lock_);
    completing_ = false;
    return false;
  }
  data.reset();
  if (!checked) {
    // Every part hashed on arrival gives the file hash without reading the file again.
    if (digests_.size() != parts()) digests_.assign(parts(), PartDigest());
    std::unique_ptr<u9_file> reader = openExistingData(data_path);
    for (const PartCheck& part : partsToCheck()) {
      if (!advanceDigest(part, reader ? reader->fd() : -1)) break;
    }
    MD4Hash from_parts;
    if (digestsGiveFileHash(from_parts) && from_parts == expected) {
      u9_lock_guard guard(lock_);
      whole_file_checked_ = checked = true;
    }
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
    if (!(digest == expected) && needsPartHashes()) {
      // Without part hashes a wrong file says nothing of where it is wrong; one source's
      // bad data (or a hash set never had) must not cost the whole download.
      u9_lock_guard guard(lock_);
      awaiting_part_hashes_ = true;
      completing_ = false;
      return false;
    }
    if (!(digest == expected)) {
      show(text(STR_CORRUPTED_DOWNLOAD) + ": " + name);
      std::string kept;
      bool handled;
      if (settings.save_corrupted) {
        std::string left;
        kept = moveIntoDirectory(data_path, temp_dir_, safeTempDirName(name), settings.rename, tried,
                                 settings.unlink, &left);
        if (!left.empty()) show(left + " could not be removed; the file is kept as " + kept);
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

  std::string left;
  const std::string destination = moveIntoDirectory(data_path, settings.incoming_dir, storedFileName(name),
                                                    settings.rename, tried, settings.unlink, &left);
  // The finished file is whole in its place; the copy's source stays and the user is told
  // once (a move that succeeded is never tried again).
  if (!left.empty()) show(left + " could not be removed; the finished file is " + destination);
  if (destination.empty()) {
    show(data_path + " " + text(STR_COULD_NOT_MOVE) + " " + tried);
    u9_lock_guard guard(lock_);
    completing_ = false;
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
  changed_.store(false);
  std::shared_ptr<u9_file> data;
  const PartRecord copy = snapshotRecord(data);
  // The data file is flushed outside lock_ (writes go on meanwhile): every byte that the
  // copy's gaps call received was written before the copy was taken.
  bool saved = !data || io_.sync(data->fd());
  if (saved) saved = io_.save(target, [&copy](u9_stream& out) { return copy.writeFile(out); });
  if (!saved) {
    changed_.store(true);
    log_printf("ERROR: partial info not saved: %s\n", target.c_str());
  }
  return saved;
}

bool PartFile::saveIfChanged() { return changed_.load() ? saveRecord() : true; }

PartRecord PartFile::snapshotRecord(std::shared_ptr<u9_file>& data) const {
  u9_lock_guard guard(lock_);
  std::vector<GapRange> gaps = gaps_.ranges();
  data = file_;
  PartRecord copy = record_;
  copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_TEMP_FILE_NAME, temp_name_.c_str()));
  copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_PART_TRANS, &transferred_));
  const uint32_t state = paused_ ? 1 : 0;
  copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_STATE, &state));
  copy.appendTag(MetaTag::makeSpecialTag(SPECIAL_PRIORITY, &priority_));
  // The reader refuses a record past Meta's disk ceilings, and a download whose record is
  // refused is lost: the gaps are coarsened to what fits beside the other tags.
  std::sort(gaps.begin(), gaps.end(), [](const GapRange& a, const GapRange& b) { return a.start < b.start; });
  gaps = coarsenGaps(std::move(gaps), recordGapCeiling(copy));
  for (size_t i = 0; i < gaps.size(); ++i) {
    copy.appendTag(MetaTag::makeTag(TAG_INT, gapTagName(SPECIAL_GAP_START, i).c_str(), &gaps[i].start));
    copy.appendTag(MetaTag::makeTag(TAG_INT, gapTagName(SPECIAL_GAP_END, i).c_str(), &gaps[i].end));
  }
  return copy;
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
