// EventCode: every event of the client's EventLoop. Each code has exactly one handler,
// registered by the client core before the loop starts; the numbers are fixed (they are
// what a controller and the shell have always posted).
#pragma once

#include <cstdint>

enum class EventCode : uint32_t {
  kLoad = 0,               // load the data files
  kSave = 1,               // save the data files
  kConnect = 2,            // argument: ServerAddress, or none for any server
  kDisconnect = 3,
  kTryNext = 4,            // the next server of a connect walk
  kSendSearch = 5,         // argument: std::shared_ptr<Search>
  kSendUserSearch = 6,     // argument: std::shared_ptr<Search>
  kGetStats = 7,
  kExtendSearch = 8,       // argument: std::shared_ptr<Search>
  kExtendUserSearch = 9,   // argument: std::shared_ptr<Search>
  kDownload = 10,          // argument: std::unique_ptr<FileRecord>, or a batch:
                           // std::vector<FileRecord>
  kRemoveDownload = 11,    // argument: std::shared_ptr<Download>
  kPauseDownload = 12,     // argument: std::shared_ptr<Download>
  kResumeDownload = 13,    // argument: std::shared_ptr<Download>
  kCancelDownload = 14,    // argument: std::shared_ptr<Download>
  kHashShared = 15,        // a new copy of the shared directories goes to the hasher
  kPublish = 16,           // publish the shared files not yet published
  kPublishOne = 17,        // argument: std::unique_ptr<FileRecord>
  kOpenSession = 19,       // argument: a ClientRecord
  kBrowseClient = 21,      // argument: a ClientRecord
  kDiskCheck = 22,
  kOfferConnection = 23,   // argument: std::shared_ptr<Connection>
  kLoadFilter = 24,        // argument: a path
  kImportServers = 25,     // argument: a path
};
