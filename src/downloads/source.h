// Source: another client known to have all or part of a download's file, learned from a
// server (0x42, 0x9B) or from a peer. Its state says what the download does with it next;
// the state's name is the text shown in the source list.
// A source belongs to one Download and is used only under that download's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "records/client_record.h"
#include "u9min/memory/bool_array.h"

class Connection;

enum class SourceState : int {
  unasked,
  waitingForConnection,
  waitingForChunks,
  onQueue,
  transferring,
  noNeededParts,
  bad,
};

// "Unasked", "Waiting for Connection", ...
const char* sourceStateText(SourceState state);

// One requested byte range [start, end); empty when start == end.
struct BlockRequest {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start >= end; }
};

constexpr int kRequestSlots = 3;

struct Source {
  // Timers, in milliseconds of the client clock.
  // Waiting for connection, over all its tries: removed once this much has passed.
  static constexpr int32_t kConnectWaitMs = 240000;
  // Waiting for connection in one try: a peer that has not said hello by then (accepted the
  // connection and stays silent, or never calls back) gives up its connection and goes
  // behind the sources not tried yet.
  static constexpr int32_t kHelloWaitMs = 30000;
  static constexpr int32_t kQueueWaitMs = 600000;     // on queue: back to unasked after
  static constexpr int32_t kDataWaitMs = 360000;      // transferring without data: unasked after
  static constexpr int32_t kKeepAliveMs = 1800000;    // transferring: 0x4F again every
  static constexpr int32_t kNoNeededPartsMs = 1800000;  // no needed parts: unasked after

  ClientRecord client;  // user hash, client ID, port; the server that named it
  BoolArray parts;      // the parts the peer has; meaningful once parts_known
  bool parts_known = false;
  bool parts_counted = false;  // `parts` is in the download's availability counts
  std::string file_name;       // the peer's name for the file (0x59)
  bool name_asked = false;
  bool hashes_asked = false;

  SourceState state = SourceState::unasked;
  int32_t state_ms = 0;          // time in the current state
  // Left the unasked state at least once: a source tried before yields to untried ones and
  // never takes the connections kept for them.
  bool tried = false;
  int32_t connect_wait_ms = 0;   // waiting for connection in earlier tries, summed
  bool after_incoming = false;   // waiting for chunks after the peer accepted the upload
  std::shared_ptr<Connection> connection;

  // Transferring: the ranges asked of the peer, oldest first.
  std::array<BlockRequest, kRequestSlots> slots{};
  // The ranges of the last requests: a peer that served ahead of a request it had not read
  // yet may send one of them again after it left the slots.
  std::array<BlockRequest, 3 * kRequestSlots> recent{};
  size_t next_recent = 0;
  // In-order closes of this source's connection without data in between: a source whose
  // connection went (the peer let it go, or this client closed it for another reason) is
  // tried again a few times before it counts as bad.
  static constexpr int kMaxCloses = 3;
  int closes = 0;
  bool request_due = false;  // a request completed: ask again once the receive pass ends
  int32_t data_ms = 0;
  int32_t keepalive_ms = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_arrived = 0;  // file bytes of its data messages, needed or not

  // Whether the peer has part `i` (an empty known map means every part).
  bool hasPart(uint32_t i) const { return parts.size() == 0 || parts.get(int32_t(i)) != 0; }
};

