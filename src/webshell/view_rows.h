// The tables of the views built from copies of the core's lists: the part of the view
// models that reads no client, so that the page's texts are checked and measured on lists
// made by hand as well as on a running client's.
//
// Every builder keeps the first row of a key and leaves out later rows of the same key (a
// file found twice, a server named twice), so that keys stay unique in their view.
// Threads: any; a builder that takes a MetaList takes its lock for the walk.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_parts.h"
#include "server/link_actions.h"
#include "webshell/view_models.h"

class FileRecordList;
class MetaList;
class ServerRecord;

// dlView: "File Name", "Status", "Size", "Transfered", "Speed", "Time", "Progress",
// "Priority"; keyed by file hash, extra {"hash", "size", "parts" (for each part: 0 missing, 1
// partly, 2 held), "avail" (per part the sources, when known)}.
ViewTable downloadTable(const std::vector<DownloadInfo>& downloads);
// A download's sources: "Name", "State", "Connection", "pieceWait", "endAsk[0]", "SourceID",
// "File Name"; keyed "ID:port", extra {"id", "port"}.
ViewTable sourceTable(const std::vector<DownloadSourceInfo>& sources);
// ulView: "Uploading", "Speed KB/sec", "Number On Queue:"; one row per upload (keyed
// "HASH:ID:port", extra {"hash", "peer"}), then the row "queue" reading "Number on Queue: %d"
// with the number under its heading (extra {"queue"}).
ViewTable uploadTable(const std::vector<UploadInfo>& uploads, size_t waiting);
// serverView: "Name", "Desc", "Ping", "Users", "Files", "Preference", "Rank", in list
// order; keyed "a.b.c.d:port", extra {"ip", "port", "connected", "failures"}. Rank 1 is
// the server a connect tries first (highest score, list order among equals).
ViewTable serverTable(const std::vector<std::unique_ptr<ServerRecord>>& servers,
                      std::optional<ServerAddress> current);
// Files (search results, shared files, collection entries): "Name", "Size", "Type",
// "Format" from the string table, and "Availability" when `availability`; keyed by file
// hash, extra {"hash", "size"} (and "path" for a file of this disk).
ViewTable fileTable(const FileRecordList& files, bool availability);
// Clients (friends, users found): "Name", "IP", "Port" from the string table; keyed by
// user hash (by "ID:port" for a client without one), extra {"id", "port", "hash"}.
ViewTable clientTable(const MetaList& clients);
// The (label, value) rows of one row of `table`: each column's heading and cell, then
// "Hash" and "Link" for a file row, "Link" for a server row. Empty without that key.
ViewTable detailRows(const ViewTable& table, const std::string& key);
