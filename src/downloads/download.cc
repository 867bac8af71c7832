#include "downloads/download.h"

#include <algorithm>
#include <cstring>

#include "downloads/block_choice.h"
#include "formats/peer_messages.h"
#include "formats/meta_tag.h"
#include "formats/peer_opcodes.h"
#include "net/connection.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "u9min/threads/error.h"

namespace {

// The first and the end byte of part `i` of a file of `size` bytes.
uint32_t partStart(uint32_t i, uint32_t size) { return uint32_t(std::min<uint64_t>(uint64_t(i) * kPartSize, size)); }
uint32_t partEnd(uint32_t i, uint32_t size) { return uint32_t(std::min<uint64_t>(uint64_t(i + 1) * kPartSize, size)); }

}  // namespace

const char* sourceStateText(SourceState state) {
  switch (state) {
    case SourceState::unasked:
      return "Unasked";
    case SourceState::waitingForConnection:
      return "Waiting for Connection";
    case SourceState::waitingForChunks:
      return "Waiting for Chunks";
    case SourceState::onQueue:
      return "On Queue";
    case SourceState::transferring:
      return "Transferring";
    case SourceState::noNeededParts:
      return "No Needed Parts";
    case SourceState::bad:
      return "Bad Source";
  }
  return "";
}

uint32_t sourceConnectionLimit(uint32_t max_connections, bool tried) {
  if (!tried) return max_connections;
  const uint32_t kept = std::max<uint32_t>(max_connections / 4, 1);
  return max_connections > kept ? max_connections - kept : 0;
}

Download::Download(DownloadContext& context, const std::string& temp_dir) : context_(context), temp_dir_(temp_dir) {}

Download::~Download() {
  // Sources still counted as transferring leave the shared count; a detached download's
  // context may be gone, and it has no source left.
  if (detached_) return;
  for (auto& source : sources_) {
    if (source->state == SourceState::transferring) context_.transferring.fetch_sub(1);
  }
}

void Download::detach() {
  u9_lock_guard hold(lock_);
  for (auto& source : sources_) {
    if (source->state == SourceState::transferring) context_.transferring.fetch_sub(1);
    source->state = SourceState::bad;
    source->connection.reset();
  }
  sources_.clear();
  servers_.clear();
  detached_ = true;
}

bool Download::create(const FileRecord& record) {
  PartRecord part_record;
  part_record.copyFrom(record);
  part_record.removeTag(MetaTag::wireName(SPECIAL_AVAILABILITY));
  auto file = std::make_shared<PartFile>(weak_from_this(), temp_dir_, *context_.io);
  if (!file->create(part_record)) return false;
  file_ = std::move(file);
  hash_ = record.hash();
  size_ = file_->fileSize();
  parts_ = file_->parts();
  counter_.setLimit(size_);
  u9_lock_guard hold(lock_);
  name_ = record.name();
  part_sources_.assign(parts_, 0);
  status_ = DownloadStatus::queued;
  return true;
}

PartLoad Download::load(FoundRecord& found) {
  auto file = std::make_shared<PartFile>(weak_from_this(), temp_dir_, *context_.io);
  const std::string name = found.record->name();
  hash_ = found.record->hash();
  const PartLoad result = file->loadRecord(*found.record, found.file_name);
  file_ = std::move(file);
  size_ = file_->fileSize();
  parts_ = file_->parts();
  priority_.store(int(std::min<uint32_t>(file_->priority(), 2)));
  counter_.setLimit(size_);
  u9_lock_guard hold(lock_);
  name_ = name;
  part_sources_.assign(parts_, 0);
  if (result == PartLoad::failed) {
    status_ = DownloadStatus::errorLoading;
  } else {
    status_ = DownloadStatus::hashing;
    hashing_ends_paused_ = result == PartLoad::paused;
  }
  return result;
}

// ---------------------------------------------------------------- what it is

DownloadStatus Download::status() const {
  u9_lock_guard hold(lock_);
  return status_;
}

int Download::priority() const { return priority_.load(); }

void Download::setPriority(int priority) {
  priority = std::clamp(priority, 0, 2);
  priority_.store(priority);
  if (file_) file_->setPriority(uint32_t(priority));
}

float Download::speed() const { return speed_.load(); }

DownloadSnapshot Download::snapshot() const {
  DownloadSnapshot s;
  u9_lock_guard hold(lock_);
  s.name = name_;
  s.hash = hash_;
  s.status = status_;
  s.status_id = speed_.load() > 0 ? kStatusTransferring : int(status_);
  s.size_bytes = size_;
  s.priority = priority_.load();
  s.speed_kbps = speed_.load();
  if (file_) {
    s.transferred_bytes = file_->transferred();
    s.missing_bytes = uint32_t(std::min<uint64_t>(file_->gaps().missingBytes(), UINT32_MAX));
  }
  // Availability: the share of the file that some known source offers.
  uint64_t offered = 0;
  for (uint32_t i = 0; i < parts_ && i < part_sources_.size(); ++i) {
    if (part_sources_[i] > 0) offered += partEnd(i, size_) - partStart(i, size_);
  }
  s.availability = size_ ? float(double(offered) / double(size_)) : 0.0f;
  s.sources = sources_.size();
  for (const auto& source : sources_) s.transferring += source->state == SourceState::transferring;
  s.arrived_bytes = arrived_bytes_;
  return s;
}

std::vector<SourceSnapshot> Download::sources() const {
  std::vector<SourceSnapshot> out;
  u9_lock_guard hold(lock_);
  out.reserve(sources_.size());
  for (const auto& source : sources_) {
    SourceSnapshot row;
    row.name = source->client.name();
    row.client_id = source->client.clientId();
    row.port = source->client.port();
    row.state = source->state;
    row.bytes_received = source->bytes_received;
    row.bytes_arrived = source->bytes_arrived;
    row.file_name = source->file_name;
    row.connected = source->connection != nullptr;
    if (source->state == SourceState::transferring) {
      row.piece_wait_ms = source->data_ms;
      row.first_request_end = source->slots[0].empty() ? 0 : source->slots[0].end;
    }
    out.push_back(std::move(row));
  }
  return out;
}

PartView Download::partView() const {
  PartView view;
  std::vector<GapRange> gaps;
  if (file_) gaps = file_->gaps().ranges();
  std::sort(gaps.begin(), gaps.end(), [](const GapRange& a, const GapRange& b) { return a.start < b.start; });
  // The parts that hold bytes: a size that is a multiple of the part size has one more,
  // empty, part on the network, which the bar does not draw.
  const uint32_t drawn = size_ == 0 ? 0 : uint32_t((uint64_t(size_) + kPartSize - 1) / kPartSize);
  view.parts.reserve(drawn);
  size_t g = 0;  // the first gap that may reach into the current part
  for (uint32_t i = 0; i < drawn; ++i) {
    const uint32_t start = partStart(i, size_);
    const uint32_t end = partEnd(i, size_);
    while (g < gaps.size() && gaps[g].end <= start) ++g;
    uint64_t missing = 0;
    for (size_t k = g; k < gaps.size() && gaps[k].start < end; ++k) {
      missing += std::min(gaps[k].end, end) - std::max(gaps[k].start, start);
    }
    view.parts.push_back(missing == 0               ? PartHeld::held
                         : missing == end - start ? PartHeld::missing
                                                  : PartHeld::partly);
  }
  u9_lock_guard hold(lock_);
  const bool known = std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s->parts_counted; });
  if (known) {
    view.sources.assign(drawn, 0);
    for (uint32_t i = 0; i < drawn && i < part_sources_.size(); ++i) view.sources[i] = part_sources_[i];
  }
  return view;
}

uint32_t Download::remainingBytes() const {
  u9_lock_guard hold(lock_);
  if (!file_ || status_ == DownloadStatus::done || status_ == DownloadStatus::corrupted ||
      status_ == DownloadStatus::errorLoading || status_ == DownloadStatus::errorHashing) {
    return 0;
  }
  return uint32_t(std::min<uint64_t>(file_->gaps().missingBytes(), UINT32_MAX));
}

uint64_t Download::accountedBytes() const { return remainingBytes(); }

// ---------------------------------------------------------------- state changes

void Download::setStatusLocked(DownloadStatus status) REQUIRES(lock_) {
  status_ = status;
  if (status != DownloadStatus::active) speed_.store(0);
}

void Download::initCountersLocked() {
  // Received ranges are finished; every part with a gap gets its availability entry.
  counter_.clear();
  counter_.setLimit(size_);
  uint32_t at = 0;
  std::vector<GapRange> gaps = file_->gaps().ranges();
  std::sort(gaps.begin(), gaps.end(), [](const GapRange& a, const GapRange& b) { return a.start < b.start; });
  for (const GapRange& gap : gaps) {
    if (gap.start > at) counter_.finish(at, gap.start);
    at = std::max(at, gap.end);
  }
  if (at < size_) counter_.finish(at, size_);
  std::fill(part_sources_.begin(), part_sources_.end(), 0u);
  for (auto& source : sources_) {
    source->parts_counted = false;
    if (source->parts_known) countPartsLocked(*source, +1);
  }
}

void Download::startActiveLocked() {
  setStatusLocked(DownloadStatus::active);
  initCountersLocked();
  servers_.clear();
  for (const SourceServer& server : context_.net.servers()) servers_.push_back({server, kServerAskMs});
  servers_refresh_ms_ = kServersRefreshMs;
  samples_.fill(0);
  sample_ms_ = 0;
  sample_bytes_ = 0;
}

void Download::stopSourcesLocked(bool end_of_download) {
  for (auto& source : sources_) {
    if (source->state == SourceState::transferring && source->connection) {
      send(*source, end_of_download ? makeFileHashMessage(OP_END_OF_DOWNLOAD, hash_) : makeEmptyMessage(OP_CANCEL_TRANSFER));
    }
    unreserveLocked(*source);
    if (source->state == SourceState::transferring || source->state == SourceState::waitingForChunks) {
      setSourceStateLocked(*source, SourceState::unasked);
    }
    source->connection.reset();
    source->hashes_asked = false;  // asked again on its next connection
  }
}

void Download::pause() {
  {
    u9_lock_guard hold(lock_);
    switch (status_) {
      case DownloadStatus::queued:
      case DownloadStatus::active:
      case DownloadStatus::diskFull:
        stopSourcesLocked(false);
        setStatusLocked(DownloadStatus::paused);
        if (file_) file_->setPaused(true);
        break;
      case DownloadStatus::hashing:
        hashing_ends_paused_ = true;
        return;
      default:
        return;
    }
  }
  // The save flushes the data file, the record and the directory: after lock_ is released,
  // so that the socket-pool thread and the worker never wait for it.
  if (file_) file_->saveRecord();
}

void Download::resume() {
  {
    u9_lock_guard hold(lock_);
    if (status_ == DownloadStatus::hashing) {
      hashing_ends_paused_ = false;
      return;
    }
    if (status_ != DownloadStatus::paused) return;
    setStatusLocked(DownloadStatus::queued);
    if (file_) file_->setPaused(false);
  }
  if (file_) file_->saveRecord();
  context_.net.postDiskCheck();
}

bool Download::cancel() {
  {
    u9_lock_guard hold(lock_);
    // A completion queued or running hashes and moves the file: it ends as it ends (done
    // and shared, or not) and the cancel is refused, as while hashing.
    if (status_ == DownloadStatus::hashing || completion_job_) {
      messageSink().print("%s", theStringTable().get(19));
      return false;
    }
    stopSourcesLocked(true);
    sources_.clear();
    setStatusLocked(DownloadStatus::paused);
  }
  if (file_) file_->discard();
  context_.net.postRemove(shared_from_this());
  return true;
}

void Download::stopForDiskSpace() {
  u9_lock_guard hold(lock_);
  if (status_ != DownloadStatus::active) return;
  stopSourcesLocked(false);
  setStatusLocked(DownloadStatus::diskFull);
}

void Download::diskSpaceAvailable() {
  u9_lock_guard hold(lock_);
  if (status_ == DownloadStatus::diskFull) setStatusLocked(DownloadStatus::queued);
}

void Download::hashingFinished(bool ok) {
  bool queued = false;
  {
    u9_lock_guard hold(lock_);
    if (status_ != DownloadStatus::hashing) return;
    if (!ok) {
      setStatusLocked(DownloadStatus::errorHashing);
    } else if (hashing_ends_paused_) {
      setStatusLocked(DownloadStatus::paused);
    } else {
      setStatusLocked(DownloadStatus::queued);
      queued = true;
    }
  }
  if (!ok) {
    context_.net.postRemove(shared_from_this());
  } else if (queued) {
    context_.net.postDiskCheck();
  }
  // A loaded file whose last gap closed before the stop completes now.
  if (ok && file_ && file_->gaps().isEmpty()) {
    complete_pending_.store(true);
    work_pending_.store(true);
  }
}

void Download::retryCompletion() {
  if (move_failed_.exchange(false)) {
    complete_pending_.store(true);
    work_pending_.store(true);
  }
}

bool Download::saveRecord() { return file_ ? file_->saveRecord() : false; }

const char* Download::text(int id) const { return theStringTable().get(id); }

void Download::show(const std::string& message) { messageSink().print("%s", message.c_str()); }

void Download::partFailed(uint32_t start, uint32_t end, const std::function<void()>& reopen) {
  u9_lock_guard hold(lock_);
  reopen();
  counter_.unfinish(start, end);
}

void Download::partsVerified() {}

// ---------------------------------------------------------------- ticks

void Download::sampleSpeedLocked(uint32_t elapsed_ms) {
  sample_ms_ += int32_t(elapsed_ms);
  if (sample_ms_ < kSampleMs) return;
  samples_[next_sample_] = float(double(sample_bytes_) / double(sample_ms_));
  next_sample_ = (next_sample_ + 1) % samples_.size();
  sample_ms_ = 0;
  sample_bytes_ = 0;
  float sum = 0;
  for (float sample : samples_) sum += sample;
  speed_.store(sum / float(samples_.size()));
}

bool Download::needsSourcesLocked() const {
  return uint64_t(size_) > 4ull * context_.prefs.blockSize.load() || speed_.load() < 1.0f;
}

void Download::tick(uint32_t elapsed_ms) {
  u9_lock_guard hold(lock_);
  if (detached_) return;
  if (status_ == DownloadStatus::queued) {
    if (!context_.token) return;
    // Active from this tick on: the active state's work starts at once.
    startActiveLocked();
  }
  if (status_ != DownloadStatus::active) return;
  sampleSpeedLocked(elapsed_ms);
  std::vector<std::unique_ptr<Source>> to_back;
  for (size_t i = 0; i < sources_.size();) {
    const SourceTick next = tickSourceLocked(*sources_[i], elapsed_ms);
    if (next == SourceTick::keep) {
      ++i;
      continue;
    }
    if (next == SourceTick::remove) {
      Source& gone = *sources_[i];
      unreserveLocked(gone);
      if (gone.parts_counted) countPartsLocked(gone, -1);
      if (gone.state == SourceState::waitingForConnection) context_.net.cancelCall(gone.client);
      setSourceStateLocked(gone, SourceState::bad);
    } else {
      to_back.push_back(std::move(sources_[i]));
    }
    sources_.erase(sources_.begin() + ptrdiff_t(i));
  }
  for (auto& source : to_back) sources_.push_back(std::move(source));
  const bool has_sources = !sources_.empty();
  for (ServerEntry& entry : servers_) {
    entry.timer_ms = std::min(entry.timer_ms + int32_t(elapsed_ms), INT32_MAX / 2);
    if (has_sources) entry.sourceless_asks = 0;
  }
  servers_refresh_ms_ -= int32_t(std::min<uint32_t>(elapsed_ms, kServersRefreshMs));
  if (!context_.token || !needsSourcesLocked()) return;
  // Sources never tried come first, then those tried before, each in list order (a source
  // that missed its hello went to the back).
  for (const bool tried : {false, true}) {
    for (auto& source : sources_) {
      if (source->tried == tried && trySourceLocked(*source)) {
        context_.token = false;
        context_.token_age_ms = 0;
        return;
      }
    }
  }
  if (askServerLocked()) {
    // Asking a server is not a source start: the token stays for the others.
  }
}

bool Download::askServerLocked() {
  // A server listed or logged in to since the download became active is asked too: one
  // that became active before any server was known (resumed at start-up, or started from
  // a link before connecting) would otherwise never ask anyone.
  // The server list is read again at most every few seconds: it may be long.
  if (servers_refresh_ms_ <= 0) {
    servers_refresh_ms_ = kServersRefreshMs;
    for (const SourceServer& server : context_.net.servers()) {
      const bool known = std::any_of(servers_.begin(), servers_.end(),
                                     [&server](const ServerEntry& entry) { return entry.server == server; });
      if (!known) servers_.push_back({server, kServerAskMs + 1});
    }
  }
  for (ServerEntry& entry : servers_) {
    if (entry.timer_ms > askWaitLocked(entry) && context_.net.requestSources(hash_, entry.server)) {
      entry.timer_ms = 0;
      if (sources_.empty()) entry.sourceless_asks = std::min(entry.sourceless_asks + 1, kSourcelessAskMs.size());
      return true;
    }
  }
  return false;
}

int32_t Download::askWaitLocked(const ServerEntry& entry) const {
  if (!sources_.empty()) return kServerAskMs;
  // The first ask without sources may follow the last one with sources after a minute.
  return kSourcelessAskMs[entry.sourceless_asks == 0 ? 0 : entry.sourceless_asks - 1];
}

void Download::serverLoggedIn(const SourceServer& server) {
  u9_lock_guard hold(lock_);
  if (detached_ || !sources_.empty()) return;
  auto entry =
      std::find_if(servers_.begin(), servers_.end(), [&server](const ServerEntry& e) { return e.server == server; });
  if (entry == servers_.end()) {
    servers_.push_back({server, kServerAskMs + 1});
  } else {
    entry->timer_ms = kServerAskMs + 1;
    entry->sourceless_asks = 0;
  }
}

bool Download::trySourceLocked(Source& source) {
  if (source.state != SourceState::unasked) return false;
  const uint32_t limit = sourceConnectionLimit(context_.prefs.maxConnections.load(), source.tried);
  if (context_.net.openPeerConnections() + 1 >= limit) return false;
  if (context_.net.hasPendingCall(source.client)) {
    setSourceStateLocked(source, SourceState::onQueue);
    return true;
  }
  std::shared_ptr<Connection> existing;
  switch (context_.net.connectPeer(source.client, &existing)) {
    case DownloadNetwork::kPeerConnected:
      if (!existing) {
        setSourceStateLocked(source, SourceState::bad);
        return true;
      }
      source.connection = std::move(existing);
      connectedStepLocked(source);
      return true;
    case DownloadNetwork::kPeerCalling:
      setSourceStateLocked(source, SourceState::waitingForConnection);
      return true;
    case DownloadNetwork::kPeerLimit:
      return false;
    default:
      setSourceStateLocked(source, SourceState::bad);
      return true;
  }
}

Download::SourceTick Download::tickSourceLocked(Source& source, uint32_t elapsed_ms) {
  source.state_ms = std::min(source.state_ms + int32_t(elapsed_ms), INT32_MAX / 2);
  switch (source.state) {
    case SourceState::unasked:
    case SourceState::waitingForChunks:
      return SourceTick::keep;
    case SourceState::waitingForConnection:
      if (source.connect_wait_ms + source.state_ms > Source::kConnectWaitMs) return SourceTick::remove;
      return source.state_ms > Source::kHelloWaitMs ? helloMissedLocked(source) : SourceTick::keep;
    case SourceState::onQueue:
      if (source.state_ms > Source::kQueueWaitMs) setSourceStateLocked(source, SourceState::unasked);
      return SourceTick::keep;
    case SourceState::transferring:
      source.data_ms += int32_t(elapsed_ms);
      if (source.data_ms > Source::kDataWaitMs) {
        unreserveLocked(source);
        setSourceStateLocked(source, SourceState::unasked);
        return SourceTick::keep;
      }
      source.keepalive_ms += int32_t(elapsed_ms);
      if (source.keepalive_ms > Source::kKeepAliveMs) {
        source.keepalive_ms = 0;
        send(source, makeFileHashMessage(OP_FILE_REQUEST, hash_));
      }
      return SourceTick::keep;
    case SourceState::noNeededParts:
      if (source.state_ms > Source::kNoNeededPartsMs) {
        if (source.parts_counted) countPartsLocked(source, -1);
        source.parts_known = false;
        setSourceStateLocked(source, SourceState::unasked);
      }
      return SourceTick::keep;
    case SourceState::bad:
      return SourceTick::remove;
  }
  return SourceTick::keep;
}

Download::SourceTick Download::helloMissedLocked(Source& source) {
  source.connect_wait_ms = std::min(source.connect_wait_ms + source.state_ms, INT32_MAX / 2);
  if (source.connect_wait_ms > Source::kConnectWaitMs) return SourceTick::remove;
  // The slot it held is free for the next source now, not when the idle connection or the
  // call would have expired.
  context_.net.cancelCall(source.client);
  setSourceStateLocked(source, SourceState::unasked);
  return SourceTick::toBack;
}

void Download::setSourceStateLocked(Source& source, SourceState state) {
  if (source.state == state) return;
  if (source.state == SourceState::unasked) source.tried = true;
  if (source.state == SourceState::transferring) context_.transferring.fetch_sub(1);
  if (state == SourceState::transferring) {
    context_.transferring.fetch_add(1);
    source.data_ms = 0;
    source.keepalive_ms = 0;
    source.slots = {};
  }
  source.state = state;
  source.state_ms = 0;
}

// ---------------------------------------------------------------- sources

void Download::addSources(const std::vector<ClientRecord>& clients) {
  u9_lock_guard hold(lock_);
  if (detached_) return;
  if (status_ != DownloadStatus::active && status_ != DownloadStatus::queued) return;
  addSourcesLocked(clients);
}

void Download::dropSourcesLocked() {
  for (const auto& source : sources_) former_sources_.push_back(source->client);
  sources_.clear();
}

void Download::restoreSourcesLocked() {
  std::vector<ClientRecord> former;
  former.swap(former_sources_);
  addSourcesLocked(former);
}

void Download::addSourcesLocked(const std::vector<ClientRecord>& clients) {
  for (const ClientRecord& client : clients) {
    if (client.clientId() == 0) continue;
    bool known = false;
    for (const auto& source : sources_) known = known || ClientRecord::samePeer(source->client, client);
    if (known) continue;
    if (sources_.size() >= kMaxSources) break;
    auto source = std::make_unique<Source>();
    source->client = client;
    sources_.push_back(std::move(source));
  }
}

void Download::send(Source& source, std::unique_ptr<Packet> packet) {
  if (source.connection && packet) source.connection->send(std::move(packet));
}

void Download::askHashesLocked(Source& source) {
  if (parts_ > 1 && !source.hashes_asked && file_ && file_->needsPartHashes()) {
    source.hashes_asked = true;
    send(source, makeFileHashMessage(OP_HASH_SET_REQUEST, hash_));
  }
}

void Download::countPartsLocked(Source& source, int delta) {
  // The peer's parts in the availability counts and over the gap counter.
  bool changed = false;
  for (uint32_t i = 0; i < parts_; ++i) {
    if (!source.hasPart(i)) continue;
    const uint32_t start = partStart(i, size_);
    const uint32_t end = partEnd(i, size_);
    if (start < end) counter_.add(start, end, delta);
    if (delta > 0) {
      ++part_sources_[i];
    } else if (part_sources_[i] > 0) {
      --part_sources_[i];
    }
    changed = true;
  }
  source.parts_counted = delta > 0 && changed;
}

bool Download::needsPartLocked(const Source& source) const {
  if (!file_) return false;
  GapList& gaps = file_->gaps();
  for (uint32_t i = 0; i < parts_; ++i) {
    if (!source.hasPart(i)) continue;
    const uint32_t start = partStart(i, size_);
    const uint32_t end = partEnd(i, size_);
    if (start < end && gaps.overlaps(start, end)) return true;
  }
  return false;
}

void Download::askPartMapLocked(Source& source, bool after_incoming) {
  send(source, makeFileHashMessage(OP_FILE_REQUEST, hash_));
  source.after_incoming = after_incoming;
  setSourceStateLocked(source, SourceState::waitingForChunks);
}

void Download::assumeWholeFileLocked(Source& source) {
  source.parts.resize(0);
  source.parts_known = true;
  countPartsLocked(source, +1);
}

void Download::connectedStepLocked(Source& source) {
  if (source.file_name.empty() && !source.name_asked) {
    source.name_asked = true;
    send(source, makeFileHashMessage(OP_FILE_NAME_REQUEST, hash_));
  }
  askHashesLocked(source);
  if (source.parts_known) {
    if (needsPartLocked(source)) {
      send(source, makeEmptyMessage(OP_START_UPLOAD));
      setSourceStateLocked(source, SourceState::onQueue);
    } else if (size_ > kPartSize) {
      askPartMapLocked(source, false);
    } else {
      setSourceStateLocked(source, SourceState::bad);
    }
    return;
  }
  if (size_ > kPartSize) {
    askPartMapLocked(source, false);
    return;
  }
  // A one-part file: the peer has it all.
  assumeWholeFileLocked(source);
  send(source, makeEmptyMessage(OP_START_UPLOAD));
  setSourceStateLocked(source, SourceState::onQueue);
}

void Download::incomingStepLocked(Source& source) {
  askHashesLocked(source);
  if (source.parts_known) {
    if (needsPartLocked(source)) {
      setSourceStateLocked(source, SourceState::transferring);
      requestBlocksLocked(source);
    } else if (size_ > kPartSize) {
      askPartMapLocked(source, true);
    } else {
      endSourceLocked(source, true);
    }
    return;
  }
  if (size_ > kPartSize) {
    askPartMapLocked(source, true);
    return;
  }
  assumeWholeFileLocked(source);
  setSourceStateLocked(source, SourceState::transferring);
  requestBlocksLocked(source);
}

void Download::endSourceLocked(Source& source, bool offer) {
  unreserveLocked(source);
  std::shared_ptr<Connection> connection = std::move(source.connection);
  setSourceStateLocked(source, SourceState::bad);
  if (offer && connection) context_.net.postOffer(std::move(connection));
}

bool Download::chooseBlockLocked(const Source& source, BlockRequest& out) {
  BlockChoiceInput input;
  input.counter = counter_.entries();
  input.part_sources = part_sources_;
  input.source_parts = &source.parts;
  input.file_size = size_;
  input.block_size = context_.prefs.blockSize.load();
  out = chooseBlock(std::move(input));
  if (out.empty()) return false;
  // A range asked of this peer before (a part that failed its check, a slot given up) is
  // asked again with other bounds: an uploader skips a listed range equal to one it has
  // just served, as the duplicate of a request it answered. The first half comes now, the
  // rest as a block of its own.
  const auto asked_before = [&out](const BlockRequest& r) { return r.start == out.start && r.end == out.end; };
  if (out.end - out.start > 1 && std::any_of(source.recent.begin(), source.recent.end(), asked_before)) {
    out.end = out.start + (out.end - out.start) / 2;
  }
  counter_.reserve(out.start, out.end);
  return true;
}

void Download::requestBlocksLocked(Source& source) {
  if (source.state != SourceState::transferring) return;
  bool filled = false;
  bool outstanding = false;
  for (BlockRequest& slot : source.slots) {
    if (!slot.empty()) {
      outstanding = true;
      continue;
    }
    if (chooseBlockLocked(source, slot)) filled = true;
  }
  if (filled) {
    uint32_t starts[kRequestSlots];
    uint32_t ends[kRequestSlots];
    for (int i = 0; i < kRequestSlots; ++i) {
      starts[i] = source.slots[size_t(i)].start;
      ends[i] = source.slots[size_t(i)].end;
    }
    for (const BlockRequest& slot : source.slots) {
      if (slot.empty()) continue;
      if (std::find_if(source.recent.begin(), source.recent.end(), [&slot](const BlockRequest& r) {
            return r.start == slot.start && r.end == slot.end;
          }) != source.recent.end()) {
        continue;
      }
      source.recent[source.next_recent] = slot;
      source.next_recent = (source.next_recent + 1) % source.recent.size();
    }
    send(source, makePartRequest(hash_, starts, ends));
    return;
  }
  if (!outstanding && !checksOutstandingLocked()) {
    std::shared_ptr<Connection> connection = std::move(source.connection);
    setSourceStateLocked(source, SourceState::noNeededParts);
    if (connection) context_.net.postOffer(std::move(connection));
  }
}

void Download::unreserveLocked(Source& source) {
  for (BlockRequest& slot : source.slots) {
    if (!slot.empty()) counter_.unreserve(slot.start, slot.end);
    slot = {};
  }
}

Source* Download::sourceOnLocked(const Connection& connection) {
  for (auto& source : sources_) {
    if (source->connection.get() == &connection) return source.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------- peer events

void Download::peerIdentified(const std::shared_ptr<Connection>& connection, const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  if (status_ != DownloadStatus::active) return;
  for (auto& source : sources_) {
    if (source->state != SourceState::waitingForConnection || !ClientRecord::samePeer(source->client, peer)) continue;
    source->connection = connection;
    takeNameLocked(*source, peer);
    connectedStepLocked(*source);
    return;
  }
}

void Download::takeNameLocked(Source& source, const ClientRecord& peer) {
  const std::string name = peer.name();
  if (!name.empty()) source.client.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
}

bool Download::uploadAccepted(const std::shared_ptr<Connection>& connection, const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  if (status_ != DownloadStatus::active) return false;
  for (auto& source : sources_) {
    const bool mine = source->connection.get() == connection.get() || ClientRecord::samePeer(source->client, peer);
    if (!mine || (source->state != SourceState::onQueue && source->state != SourceState::unasked)) continue;
    source->connection = connection;
    takeNameLocked(*source, peer);
    incomingStepLocked(*source);
    return true;
  }
  return false;
}

bool Download::slotReleased(const std::shared_ptr<Connection>& connection) {
  u9_lock_guard hold(lock_);
  Source* source = sourceOnLocked(*connection);
  if (!source || source->state != SourceState::transferring) return false;
  unreserveLocked(*source);
  setSourceStateLocked(*source, SourceState::onQueue);
  return true;
}

bool Download::offerConnection(const std::shared_ptr<Connection>& connection, const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  if (status_ != DownloadStatus::active) return false;
  // The peer's queue is per client: the grant that the download letting this connection go
  // took may have been the one a source of this download waits for, and the peer forgets it
  // once the connection closes. A source queued on it, or queued without a connection,
  // asks again on it (the peer answers a slot holder with the grant again).
  if (Source* holder = sourceOnLocked(*connection)) {
    // The offer was posted before a source here took the connection (the peer's grant,
    // 0x55): it is in use, not to be closed.
    if (holder->state == SourceState::onQueue) connectedStepLocked(*holder);
    return true;
  }
  for (auto& source : sources_) {
    const bool queued = source->state == SourceState::onQueue && !source->connection;
    if ((source->state != SourceState::unasked && !queued) || !ClientRecord::samePeer(source->client, peer)) continue;
    source->connection = connection;
    connectedStepLocked(*source);
    return true;
  }
  return false;
}

void Download::fileStatus(const std::shared_ptr<Connection>& connection, const FileStatus& status) {
  u9_lock_guard hold(lock_);
  Source* source = sourceOnLocked(*connection);
  if (!source || status_ != DownloadStatus::active) return;
  if (source->parts_counted) countPartsLocked(*source, -1);
  // A map of another length than the file's parts says nothing reliable: the whole file
  // is assumed only for the empty map.
  source->parts = status.parts;
  if (source->parts.size() != 0 && uint32_t(source->parts.size()) != parts_) source->parts.resize(int32_t(parts_));
  source->parts_known = true;
  countPartsLocked(*source, +1);
  if (source->state != SourceState::waitingForChunks) return;
  const bool needed = needsPartLocked(*source);
  if (!source->after_incoming) {
    if (needed) {
      send(*source, makeEmptyMessage(OP_START_UPLOAD));
      setSourceStateLocked(*source, SourceState::onQueue);
    } else {
      setSourceStateLocked(*source, SourceState::noNeededParts);
    }
  } else if (needed) {
    setSourceStateLocked(*source, SourceState::transferring);
    requestBlocksLocked(*source);
  } else {
    std::shared_ptr<Connection> gone = std::move(source->connection);
    setSourceStateLocked(*source, SourceState::noNeededParts);
    if (gone) context_.net.postOffer(std::move(gone));
  }
}

void Download::noSuchFile(const std::shared_ptr<Connection>& connection) {
  u9_lock_guard hold(lock_);
  if (Source* source = sourceOnLocked(*connection)) {
    if (source->parts_counted) countPartsLocked(*source, -1);
    endSourceLocked(*source, true);
  }
}

void Download::fileName(const std::shared_ptr<Connection>& connection, const std::string& name) {
  u9_lock_guard hold(lock_);
  if (Source* source = sourceOnLocked(*connection)) source->file_name = name;
}

void Download::hashSet(const std::shared_ptr<Connection>& connection, const HashSet& set) {
  u9_lock_guard hold(lock_);
  Source* source = sourceOnLocked(*connection);
  if (!source || !source->hashes_asked || !file_ || !file_->needsPartHashes()) return;
  if (!(set.file == hash_) || !hashSetMatches(set, parts_)) {
    refuseHashSetLocked(*source);
    return;
  }
  if (file_->takePartHashes(set.parts)) {
    // Saved and checked against on the worker.
    ++check_generation_;
    work_pending_.store(true);
    if (context_.wake) context_.wake();
  }
}

void Download::foreignHashSet(const std::shared_ptr<Connection>& connection) {
  u9_lock_guard hold(lock_);
  Source* source = sourceOnLocked(*connection);
  if (!source || !source->hashes_asked || !file_ || !file_->needsPartHashes()) return;
  refuseHashSetLocked(*source);
}

void Download::refuseHashSetLocked(Source& source) {
  // A set that is not this file's: the peer cannot be trusted with its data either. The
  // other sources are asked on their connections (each source once per connection).
  log_printf("Hash set refused: %s\n", name_.c_str());
  if (source.parts_counted) countPartsLocked(source, -1);
  endSourceLocked(source, false);
}

void Download::sendingPart(const std::shared_ptr<Connection>& connection, const SendingPart& part) {
  u9_lock_guard hold(lock_);
  if (part.start < part.end) arrived_bytes_ += part.end - part.start;
  Source* source = sourceOnLocked(*connection);
  if (!source || source->state != SourceState::transferring || status_ != DownloadStatus::active) return;
  if (part.start >= part.end || part.end > size_) {
    log_printf("Crazy packet\n");
    endSourceLocked(*source, false);
    return;
  }
  // Only bytes that were asked of this source are taken: those of a slot, or of a range
  // asked in a recent request that the peer may have served before it read the next one.
  // A range is served from its start on: a message must begin at or before the range's
  // first missing byte. Received bytes then only ever trim a gap from its front (or split
  // one where a range began inside it), so however small a peer's messages, it cannot cut
  // the gap list into pieces; a peer that skips ahead is not serving what it was asked.
  BlockRequest range;
  for (const BlockRequest& s : source->slots) {
    if (!s.empty() && s.start <= part.start && part.end <= s.end) range = s;
  }
  for (const BlockRequest& r : source->recent) {
    if (range.empty() && !r.empty() && r.start <= part.start && part.end <= r.end) range = r;
  }
  if (range.empty() || file_->gaps().firstMissing(range.start, part.start) < part.start) {
    log_printf("Crazy packet\n");
    endSourceLocked(*source, false);
    return;
  }
  source->data_ms = 0;
  source->closes = 0;
  source->bytes_arrived += part.end - part.start;
  const PartWrite written = file_->write(part.start, part.end, part.data);
  if (written == PartWrite::writeError) {
    // Nothing of the range is taken: it stays missing for when there is room again.
    show(std::string(text(5)) + " " + name_);
    stopSourcesLocked(false);
    setStatusLocked(DownloadStatus::diskFull);
    return;
  }
  if (written == PartWrite::written) {
    file_->received(part.start, part.end);
    counter_.finish(part.start, part.end);
    source->bytes_received += part.end - part.start;
    sample_bytes_ += part.end - part.start;
    data_arrived_.store(true, std::memory_order_relaxed);
    // A part complete now is checked on the worker, which this thread only wakes: no
    // hashing and no flushing here.
    const uint32_t first = part.start / kPartSize;
    const uint32_t last = (part.end - 1) / kPartSize;
    GapList& gaps = file_->gaps();
    bool part_done = false;
    for (uint32_t i = first; i <= last; ++i) part_done = part_done || !gaps.overlaps(partStart(i, size_), partEnd(i, size_));
    if (part_done) {
      ++check_generation_;
      work_pending_.store(true);
    }
    unhashed_bytes_ += part.end - part.start;
    if (part_done || unhashed_bytes_ >= kHashWakeBytes) {
      unhashed_bytes_ = 0;
      if (context_.wake) context_.wake();
    }
  }
  // Slots whose ranges are filled move out; the others move up.
  bool freed = false;
  for (BlockRequest& s : source->slots) {
    if (!s.empty() && !file_->gaps().overlaps(s.start, s.end)) {
      s = {};
      freed = true;
    }
  }
  if (!freed) return;
  std::stable_partition(source->slots.begin(), source->slots.end(), [](const BlockRequest& s) { return !s.empty(); });
  source->request_due = true;
}

void Download::receivePassDone(const Connection& connection) {
  u9_lock_guard hold(lock_);
  Source* source = sourceOnLocked(connection);
  if (!source || !source->request_due) return;
  source->request_due = false;
  if (status_ == DownloadStatus::active) requestBlocksLocked(*source);
}

void Download::connectionClosed(const Connection& connection, bool error) {
  u9_lock_guard hold(lock_);
  for (auto& source : sources_) {
    if (source->connection.get() != &connection) continue;
    unreserveLocked(*source);
    source->connection.reset();
    source->hashes_asked = false;  // asked again on its next connection
    switch (source->state) {
      case SourceState::transferring:
      case SourceState::waitingForChunks:
        // A peer that still has the file is not lost with one connection: the source is
        // tried again (its next connection is made when the start token allows), up to a
        // few closes in a row without data.
        if (!error && ++source->closes <= Source::kMaxCloses) {
          setSourceStateLocked(*source, SourceState::unasked);
        } else {
          setSourceStateLocked(*source, SourceState::bad);
        }
        break;
      case SourceState::waitingForConnection:
        setSourceStateLocked(*source, SourceState::bad);
        break;
      default:
        break;  // on queue: the peer calls back when its slot is free
    }
  }
}

void Download::callbackFailed(const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  for (auto& source : sources_) {
    if (ClientRecord::samePeer(source->client, peer)) {
      unreserveLocked(*source);
      setSourceStateLocked(*source, SourceState::bad);
    }
  }
}

bool Download::partMap(BoolArray& out) const {
  if (!file_) return false;
  out.resize(int32_t(parts_));
  bool any = false;
  for (uint32_t i = 0; i < parts_; ++i) {
    if (file_->partVerified(i)) {
      out.set(int32_t(i), true);
      any = true;
    }
  }
  return any;
}

// ---------------------------------------------------------------- worker

bool Download::checksOutstandingLocked() const { return check_generation_ != checked_generation_; }

void Download::afterChecksLocked() {
  if (status_ != DownloadStatus::active) return;
  if (file_->gaps().isEmpty()) {
    if (checksOutstandingLocked()) return;  // bytes arrived after the check began
    // Every byte is here and every part that can be checked passed: the sources go and
    // the file is completed.
    for (auto& s : sources_) {
      if (s->state == SourceState::transferring) {
        send(*s, makeFileHashMessage(OP_END_OF_DOWNLOAD, hash_));
        endSourceLocked(*s, true);
      }
    }
    dropSourcesLocked();
    setStatusLocked(DownloadStatus::completing);
    complete_pending_.store(true);
    return;
  }
  // A part that failed is missing again: sources that were waiting for the checks with
  // nothing to ask ask for it now (or, with nothing they have, leave).
  for (auto& s : sources_) {
    if (s->state != SourceState::transferring) continue;
    const bool idle = std::all_of(s->slots.begin(), s->slots.end(), [](const BlockRequest& r) { return r.empty(); });
    if (idle) requestBlocksLocked(*s);
  }
}

void Download::runPending() {
  if (!file_) return;
  {
    // The completion holds the file's checks until it ends: the worker never waits for it.
    u9_lock_guard hold(lock_);
    if (completion_job_) return;
  }
  // A pass after bytes arrived hashes them (from the page cache, while they are fresh); a
  // completed part is checked at once.
  const bool work = work_pending_.exchange(false);
  const bool data = data_arrived_.exchange(false, std::memory_order_relaxed);
  if (work || data) {
    uint64_t generation;
    {
      u9_lock_guard hold(lock_);
      generation = check_generation_;
    }
    file_->checkParts();
    file_->saveIfChanged();
    u9_lock_guard hold(lock_);
    if (generation == check_generation_) checked_generation_ = generation;
    afterChecksLocked();
  }
  if (!complete_pending_.load()) return;
  {
    u9_lock_guard hold(lock_);
    if (status_ != DownloadStatus::completing && status_ != DownloadStatus::queued &&
        status_ != DownloadStatus::active) {
      return;
    }
    if (!file_->gaps().isEmpty()) {
      // A part failed its check after the last byte arrived: download it again.
      complete_pending_.store(false);
      if (status_ == DownloadStatus::completing) {
        restoreSourcesLocked();
        setStatusLocked(DownloadStatus::queued);
      }
      return;
    }
    stopSourcesLocked(true);
    dropSourcesLocked();
    setStatusLocked(DownloadStatus::completing);
    // Decided under lock_ with the status: a cancel accepted before this left the status
    // paused (no completion), one after it is refused.
    completion_job_ = true;
  }
  complete_pending_.store(false);
  if (context_.complete) {
    context_.complete(shared_from_this());
  } else {
    runCompletion();
  }
}

void Download::runCompletion() {
  // Ends the job however the completion ends (an exception included): the worker takes
  // the download's checks again and cancel is accepted. `wake`: the worker has work now.
  struct JobEnd {
    Download& download;
    bool wake = false;
    ~JobEnd() {
      {
        u9_lock_guard hold(download.lock_);
        download.completion_job_ = false;
      }
      if (wake && download.context_.wake) download.context_.wake();
    }
  } end{*this};
  if (file_->checkParts() && !file_->gaps().isEmpty()) {
    {
      u9_lock_guard hold(lock_);
      restoreSourcesLocked();
      setStatusLocked(DownloadStatus::queued);
    }
    end.wake = true;
    return;
  }
  CompletionSettings settings;
  settings.incoming_dir = context_.prefs.incomingDir();
  settings.save_corrupted = context_.prefs.saveCorrupted.load() != 0;
  settings.rename = context_.rename;
  settings.unlink = context_.unlink;
  const bool done = file_->complete(settings);
  DownloadStatus after;
  if (done) {
    after = DownloadStatus::done;
  } else if (file_->awaitingPartHashes()) {
    // The file is wrong somewhere: its sources come back, are asked for the hash set, and
    // the parts that fail their checks are fetched again.
    {
      u9_lock_guard hold(lock_);
      restoreSourcesLocked();
      setStatusLocked(DownloadStatus::queued);
    }
    context_.net.downloadsChanged();
    end.wake = true;
    return;
  } else if (file_->state() == PartState::failed) {
    after = file_->completedPath().empty() && !file_->corrupted() ? DownloadStatus::errorHashing
                                                                   : DownloadStatus::corrupted;
  } else {
    // The move failed: the download and its record stay; the disk check tries again.
    move_failed_.store(true);
    return;
  }
  {
    u9_lock_guard hold(lock_);
    setStatusLocked(after);
    former_sources_.clear();
  }
  // Told before the job ends, so that no cancel is accepted before the file is shared.
  if (done) context_.net.downloadFinished(file_->record(), file_->completedPath());
  context_.net.downloadsChanged();
}
