// The client's handlers of server messages fed arbitrary bodies, as the server connection
// gets them from its packet receiver, with the link they report to but no network: server
// list 0x32, search results 0x33, found sources 0x42, user list 0x43, and the other
// messages the connection reads (status, messages, the ignored ones, identity, callback
// failed, reject, ID change). Callback requested (0x35) is left out: it connects to the
// address it carries. The first input byte picks the message.
#include <algorithm>
#include <memory>

#include "core/link_wiring.h"
#include "settings/preferences.h"
#include "formats/server_opcodes.h"
#include "server/internal/server_connection.h"
#include "server/server_link.h"

#include "fuzz_support.h"

namespace {

constexpr uint8_t kOpcodes[] = {
    OP_SERVER_LIST,     OP_SEARCH_RESULTS,  OP_FOUND_SOURCES, OP_USER_LIST,
    OP_SERVER_STATUS,   OP_SERVER_MESSAGE,  OP_IGNORED_3E,    OP_IGNORED_3F,
    OP_SERVER_IDENTITY, OP_CALLBACK_FAILED, OP_REJECT,        OP_ID_CHANGE,
};

// Records the sources handed on, to check them against the body.
class SourceEvents : public ServerEvents {
 public:
  void foundSources(const MD4Hash&, const std::vector<SourceAddress>& sources, uint32_t, uint16_t) override {
    found = sources.size();
    ++calls;
  }
  size_t found = 0;
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  if (size < 1) return 0;
  const uint8_t opcode = kOpcodes[data[0] % sizeof kOpcodes];
  static Preferences prefs;
  SourceEvents events;
  LinkWiring peers;  // unbound: no peers to call
  ServerLink link(prefs, peers);
  link.setEvents(&events);
  auto connection = std::make_shared<ServerConnection>(link, 0x0100007F, 4661);
  // A search sent to this server, so that its result and user lists are taken.
  auto search = std::make_shared<Search>(std::make_unique<SN_String>("x"));
  link.results().startSearch(search, opcode == OP_USER_LIST);
  link.results().searchSent(search, 0x0100007F, 4661);

  // The body as the packet receiver hands it over: a stream over exactly its bytes,
  // positioned after the opcode.
  u9_memory_stream body;
  inputStream(data + 1, size - 1, body);
  bool keep = true;
  try {
    keep = connection->handleMessage(opcode, body);
  } catch (const std::exception&) {
    // A body shorter than its message: the connection's task drops the connection.
    return 0;
  }
  FUZZ_CHECK(keep);
  FUZZ_CHECK(body.position() <= size - 1);

  switch (opcode) {
    case OP_SERVER_LIST:
      FUZZ_CHECK(link.serverList().size() <= std::min<size_t>(data[1], ServerList::kMaxNewPerServerList));
      break;
    case OP_FOUND_SOURCES:
      FUZZ_CHECK(events.calls == 0 || (events.calls == 1 && 17 + events.found * kAddressBytes <= size - 1));
      break;
    case OP_SEARCH_RESULTS:
      FUZZ_CHECK(link.results().fileCount() <= SearchResults::kMaxResultsPerSearch);
      for (size_t i = 0; i < link.results().fileCount(); ++i) {
        auto record = link.results().fileAt(i);
        u9_memory_stream out;
        FUZZ_CHECK(record && record->toNetwork(out) && out.length() == record->byteSize());
      }
      break;
    case OP_USER_LIST: {
      ClientRecordList& clients = link.results().clients();
      u9_lock_guard hold(clients.lock());
      FUZZ_CHECK(clients.count() <= SearchResults::kMaxResultsPerSearch);
      break;
    }
    default:
      break;
  }
  FUZZ_CHECK(link.results().refusedAnswers() == 0);
  return 0;
}
