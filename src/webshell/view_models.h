// View models of the web shell: the rows, columns and texts of every view, built from the
// client core's lists in plain C++ (the page only draws them). Each view is a ViewTable:
// its column headings and its rows, each row with a stable key (a download's and a
// result's file hash, a server's address, ...) so that the shell can send only the rows
// that changed.
//
// Threads: any thread; every call reads the core's lists through their own locks and
// returns copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "u9min/threads/threads.h"

class Client;
class ClientRecord;

struct ViewRow {
  std::string key;                 // stable while the item lives; unique in its view
  std::vector<std::string> cells;  // one text per column, in column order
  nlohmann::json extra;            // what the page draws besides texts (progress, flags)
  friend bool operator==(const ViewRow&, const ViewRow&) = default;
};

struct ViewTable {
  std::vector<std::string> columns;
  std::vector<ViewRow> rows;
  // Shown in place of the rows when there are none ("No search results found." once a
  // search was answered with nothing); "" for none.
  std::string empty_text;
};

// The formats of the views.
// File size: above 1000000 bytes "%.2fM" of size / 1048576, otherwise "%uk" of size >> 10.
std::string formatSize(uint32_t bytes);
// Time left in minutes = (size - received) / (speed_kbps * 61440): "%.1fm" below 60, else
// "%.1fh" of the minutes / 60; "-" when the speed is 0 or the value cannot be computed
// (negative or not finite speed, more received than the size).
std::string formatTimeLeft(uint32_t size, uint32_t received, float speed_kbps);
// Priority texts: 0 "Low", 1 "Normal", 2 "High", 3 "Looking...", 4 "Paused.", 5 "Complete.";
// any other value as its decimal number.
std::string priorityText(int priority);
// The "Status" column: the text of the state (string-table id `state_id`), or of id 14
// "Transferring." while the download's speed is above 0.
std::string downloadStatusText(int state_id, float speed_kbps);
// "<a href="tnd4://|file|%s|%u|%s|">%s</a>" and "<a href="tnd4:|server|%s|%d|">%s</a>" (the
// size unsigned: a file of 2 GiB or more keeps its size).
std::string fileLinkText(const std::string& name, uint32_t size, const std::string& hash_hex);
std::string serverLinkText(const std::string& dotted_ip, uint16_t port, const std::string& name);
// Window title: "Trellisnode Not Connected" before any connection, "Trellisnode Connected
// To: %s" while connected, "Trellisnode Connected To: Offline" after a connection ended.
std::string windowTitle(bool ever_connected, bool connected, const std::string& server_name);
// Status bar panes: "Users: %u   Files: %u" and "Up: %.1f(%.1f) Down: %.1f(%.1f)".
std::string usersFilesPane(uint32_t users, uint32_t files);
std::string ratesPane(float up, float up_peak, float down, float down_peak);

class ViewModels {
 public:
  // REQUIRES: `client` outlives the view models and is read only after its start() (which
  // makes the server link); after its stop() the lists read as they were left.
  explicit ViewModels(Client& client) : client_(client) {}

  ViewTable downloads();                   // dlView
  ViewTable downloadSources(const std::string& download_key);
  ViewTable uploads();                     // ulView (uploads, then "Number on Queue: %d")
  ViewTable servers();                     // serverView
  ViewTable searchResults();               // searchResults ("No search results found.")
  ViewTable sharedFiles();                 // shareList
  ViewTable sharedFolders();               // shareTree
  ViewTable collections();                 // colList
  ViewTable collectionContents(const std::string& collection_key);  // colContList
  ViewTable friends();                     // friendList
  ViewTable friendFiles();                 // friendResults: the files of the peer browsed last
  // The peer whose files friendFiles() shows.
  void setBrowsed(const ClientRecord& peer);
  // metaInfo: the details of the selected item of a view, as (label, value) rows; `view`
  // is the view's name ("dlView", "searchResults", "shareList", "serverView",
  // "friendList"), `key` its row key. No rows for another view or a key not listed.
  ViewTable details(const std::string& view, const std::string& key);
  // The status bar: pane 1 (users and files of the server in use, 0 without one) and
  // pane 2 (the core's current and peak upload and download rates).
  std::vector<std::string> statusPanes();

 private:
  Client& client_;
  u9_mutex browsed_lock_;
  std::shared_ptr<ClientRecord> browsed_ GUARDED_BY(browsed_lock_);
};
