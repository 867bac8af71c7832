/*
 * Turns the core's lists into view tables. Each builder sets the column headings, then adds one
 * row per item through Rows, which drops an item whose key is already in the table, so keys stay
 * unique. Each row holds its texts in column order and, in extra, the raw values the page and
 * detailRows need, such as hash and size for files or ip and port for servers. Lists with their
 * own lock are read under it for the whole walk. detailRows turns one row of a built table back
 * into label and value pairs plus a link.
 */
#include "webshell/view_rows.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "formats/meta.h"
#include "formats/meta_tag.h"
#include "records/client_record.h"
#include "records/file_record.h"
#include "records/server_record.h"
#include "settings/string_table.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"

namespace {

// Rows under construction: a row whose key was taken already is left out. The set views
// the keys held by the rows themselves, so a key is stored once.
class Rows {
 public:
  Rows(ViewTable& table, size_t expected) : table_(table) {
    // Reserving the expected count usually spares the rows any move while they are added.
    table_.rows.reserve(expected);
    keys_.reserve(expected);
  }
  // The row to fill, or null when the key is taken.
  ViewRow* add(std::string key) {
    if (keys_.count(key)) return nullptr;
    // Checked before emplace_back: a full vector reallocates on this call, so every row moves.
    const bool moves = table_.rows.size() == table_.rows.capacity();
    ViewRow& row = table_.rows.emplace_back();
    row.key = std::move(key);
    if (moves) {
      // The rows moved (and with them short keys kept inside the strings): view them anew.
      keys_.clear();
      for (const ViewRow& r : table_.rows) keys_.insert(r.key);
    } else {
      keys_.insert(row.key);
    }
    return &row;
  }

 private:
  ViewTable& table_;
  std::unordered_set<std::string_view> keys_;
};

std::string number(uint64_t value) { return std::to_string(value); }

std::string oneDecimal(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", double(value));
  return text;
}

// Client id 16777216 on port 4662, for example, gives "16777216:4662".
std::string idPortKey(uint32_t client_id, uint16_t port) { return number(client_id) + ":" + number(port); }

std::string tagText(const Meta& item, int special_id) {
  char text[256] = "";
  item.getString(MetaTag::wireName(special_id), text, sizeof text);
  return text;
}

const char* text(int id) { return theStringTable().get(id); }

// What a server's preference value means ("pref": 0 normal, 1 high, 2 low).
const char* preferenceText(uint32_t preference) {
  switch (preference) {
    case 1:
      return "High";
    case 2:
      return "Low";
    // Any value other than 1 and 2, including 0, reads as Normal.
    default:
      return "Normal";
  }
}

// The address of a client: dotted for a high ID; a low ID is no address.
std::string clientAddressText(uint32_t client_id) {
  // A low ID is shown as "low ID " followed by its number; a high ID is shown as its dotted
  // address.
  return ClientRecord::isLowId(client_id) ? "low ID " + number(client_id) : ip_text(client_id);
}

}  // namespace

ViewTable downloadTable(const std::vector<DownloadInfo>& downloads) {
  ViewTable table;
  table.columns = {"File Name", "Status", "Size", "Transfered", "Speed", "Time", "Progress", "Priority"};
  Rows rows(table, downloads.size());
  for (const DownloadInfo& d : downloads) {
    ViewRow* row = rows.add(d.hash_hex);
    if (!row) continue;
    // The product is taken in 64 bits because 50,000,000 bytes times 100 would pass the 32-bit
    // range. A size of 0 gives 0%, and the cap below keeps more transferred than the size at 100%.
    const unsigned percent = d.size_bytes ? unsigned(uint64_t(d.transferred_bytes) * 100 / d.size_bytes) : 0;
    std::vector<std::string>& cells = row->cells;
    cells.reserve(8);
    cells.push_back(d.name);
    // The status reads as transferring whenever the speed is above 0, whatever the state id.
    cells.push_back(downloadStatusText(d.state_id, d.speed_kbps));
    cells.push_back(formatSize(d.size_bytes));
    cells.push_back(formatSize(d.transferred_bytes));
    cells.push_back(oneDecimal(d.speed_kbps));
    cells.push_back(formatTimeLeft(d.size_bytes, d.transferred_bytes, d.speed_kbps));
    cells.push_back(number(std::min(percent, 100u)) + "%");
    cells.push_back(priorityText(d.priority));
    nlohmann::json& extra = row->extra;
    extra["hash"] = d.hash_hex;
    extra["size"] = d.size_bytes;
    extra["parts"] = d.parts;
    // avail is set only when per-part source counts exist, so the page must treat it as optional.
    if (!d.part_sources.empty()) extra["avail"] = d.part_sources;
  }
  return table;
}

ViewTable sourceTable(const std::vector<DownloadSourceInfo>& sources) {
  ViewTable table;
  table.columns = {"Name", "State", "Connection", "pieceWait", "endAsk[0]", "SourceID", "File Name"};
  Rows rows(table, sources.size());
  for (const DownloadSourceInfo& s : sources) {
    // Sources are keyed by client id and port, so the same client on another port is a separate
    // row.
    ViewRow* row = rows.add(idPortKey(s.client_id, s.port));
    if (!row) continue;
    row->cells = {s.name,
                  s.state,
                  s.connected ? "Connected" : "None",
                  std::to_string(s.piece_wait_ms),
                  number(s.first_request_end),
                  number(s.client_id),
                  s.file_name};
    row->extra = {{"id", s.client_id}, {"port", s.port}};
  }
  return table;
}

ViewTable uploadTable(const std::vector<UploadInfo>& uploads, size_t waiting) {
  ViewTable table;
  table.columns = {"Uploading", "Speed KB/sec", "Number On Queue:"};
  Rows rows(table, uploads.size() + 1);
  for (const UploadInfo& u : uploads) {
    // Keyed by file hash, client id and port, so one peer taking two files gives two rows.
    ViewRow* row = rows.add(u.hash_hex + ":" + idPortKey(u.client_id, u.port));
    if (!row) continue;
    row->cells = {u.file_name, oneDecimal(u.speed_kbps), ""};
    row->extra = {{"hash", u.hash_hex}, {"peer", u.peer_name}};
  }
  // The queue row is added after the uploads and shows the waiting count twice: as a text in the
  // first column and as a bare number in the third.
  ViewRow* queue = rows.add("queue");
  queue->cells = {"Number on Queue: " + number(waiting), "", number(waiting)};
  queue->extra = {{"queue", waiting}};
  return table;
}

ViewTable serverTable(const std::vector<std::unique_ptr<ServerRecord>>& servers,
                      std::optional<ServerAddress> current) {
  ViewTable table;
  table.columns = {"Name", "Desc", "Ping", "Users", "Files", "Preference", "Rank"};
  // The connect order: by score, highest first, list order among equals.
  std::vector<size_t> order(servers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // stable_sort keeps list order among equal scores: scores 5, 9, 5 give the order 1, 0, 2 and the
  // ranks 2, 1, 3.
  std::stable_sort(order.begin(), order.end(),
                   [&servers](size_t a, size_t b) { return servers[a]->score() > servers[b]->score(); });
  std::vector<size_t> rank(servers.size());
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i + 1;

  Rows rows(table, servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const ServerRecord& server = *servers[i];
    const std::string address = server.addressText();
    // Two entries with the same address and port give one row, the first in list order.
    ViewRow* row = rows.add(address + ":" + number(server.port()));
    if (!row) continue;
    row->cells = {server.displayName(),
                  server.description(),
                  server.ping() ? number(server.ping()) : "-",
                  number(server.users()),
                  number(server.files()),
                  preferenceText(server.preference()),
                  number(rank[i])};
    // A row is marked connected only when both the current server's ip and its port match; with no
    // current server, no row is marked.
    const bool connected = current && current->ip == server.ip() && current->port == server.port();
    row->extra = {{"ip", address}, {"port", server.port()}, {"connected", connected}, {"failures", server.failures()}};
  }
  return table;
}

ViewTable fileTable(const FileRecordList& files, bool availability) {
  ViewTable table;
  table.columns = {text(STRINGS_NAME), text(STRINGS_SIZE), text(STRINGS_TYPE), text(STRINGS_FORMAT)};
  if (availability) table.columns.push_back(text(STRINGS_AVAILABILITY));
  // The list's lock is held for the whole walk, including the reads of every file's tags.
  u9_lock_guard hold(files.lock());
  Rows rows(table, files.count());
  for (const std::unique_ptr<Meta>& item : files.items()) {
    const auto& file = static_cast<const FileRecord&>(*item);
    std::string hash = file.hash().toHex();
    ViewRow* row = rows.add(hash);
    if (!row) continue;
    const uint32_t size = file.size();
    std::vector<std::string>& cells = row->cells;
    cells.reserve(5);
    cells.push_back(file.name());
    cells.push_back(formatSize(size));
    cells.push_back(tagText(file, SPECIAL_TYPE));
    cells.push_back(tagText(file, SPECIAL_FORMAT));
    // Availability is a column only when asked for, as the search results view does.
    if (availability) cells.push_back(number(file.getInt(MetaTag::wireName(SPECIAL_AVAILABILITY))));
    nlohmann::json& extra = row->extra;
    extra["hash"] = std::move(hash);
    extra["size"] = size;
    if (!file.path().empty()) extra["path"] = file.path();
  }
  return table;
}

ViewTable clientTable(const MetaList& clients) {
  ViewTable table;
  table.columns = {text(STRINGS_NAME), text(STRINGS_IP), text(STRINGS_PORT)};
  u9_lock_guard hold(clients.lock());
  Rows rows(table, clients.count());
  for (const std::unique_ptr<Meta>& item : clients.items()) {
    const auto& client = static_cast<const ClientRecord&>(*item);
    const bool hashed = !client.userHash().isZero();
    // Clients with a user hash are keyed by it; those whose hash is all zero fall back to id and
    // port.
    ViewRow* row = rows.add(hashed ? client.userHash().toHex() : idPortKey(client.clientId(), client.port()));
    if (!row) continue;
    row->cells = {client.name(), clientAddressText(client.clientId()), number(client.port())};
    row->extra = {{"id", client.clientId()}, {"port", client.port()}};
    if (hashed) row->extra["hash"] = client.userHash().toHex();
  }
  return table;
}

ViewTable detailRows(const ViewTable& table, const std::string& key) {
  ViewTable details;
  details.columns = {"Name", "Value"};
  auto found = std::find_if(table.rows.begin(), table.rows.end(), [&key](const ViewRow& r) { return r.key == key; });
  if (found == table.rows.end()) return details;
  const ViewRow& row = *found;
  auto add = [&details](const std::string& label, const std::string& value) {
    // Each detail row is keyed by its label and has null extra.
    details.rows.push_back({label, {label, value}, nullptr});
  };
  // Pairs stop at the shorter of the columns and the cells.
  for (size_t i = 0; i < table.columns.size() && i < row.cells.size(); ++i) add(table.columns[i], row.cells[i]);
  const std::string name = row.cells.empty() ? "" : row.cells[0];
  const nlohmann::json& extra = row.extra;
  // Rows with hash and size, as file and download rows have, get the hash and a file link named by
  // the first cell. Rows with ip and port, as servers have, get a server link. Source and client
  // rows have neither pair and get no link.
  if (extra.is_object() && extra.contains("hash") && extra.contains("size")) {
    const std::string hash = extra["hash"].get<std::string>();
    add("Hash", hash);
    add("Link", fileLinkText(name, extra["size"].get<uint32_t>(), hash));
  } else if (extra.is_object() && extra.contains("ip") && extra.contains("port")) {
    add("Link", serverLinkText(extra["ip"].get<std::string>(), extra["port"].get<uint16_t>(), name));
  }
  return details;
}
