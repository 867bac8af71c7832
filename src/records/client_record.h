// ClientRecord: the record that describes one client of the network (the user's own
// identity, a download source, an entry of the friend list or of a user search): user hash,
// client ID, TCP port and a tag list ("Name" 1, "Port" 15, "Version" 17, ...).
//
// Network form: user hash (16 bytes), client ID (32-bit), port (16-bit), then the tags.
// Disk form: client ID, port, user hash, tags; a low ID is written as 0 for both ID and
// port. All integers little-endian. Like any Meta, a record has no lock: its owner guards it.
#pragma once

#include <cstdint>
#include <string>

#include "formats/md4_hash.h"
#include "formats/meta.h"

class ClientRecord : public Meta {
 public:
  // Client IDs up to this value are "low" IDs: the server's handle for a firewalled client,
  // not an address; such a client is reached only through a server callback.
  static constexpr uint32_t kMaxLowId = 0xFFFFFF;
  static bool isLowId(uint32_t client_id) { return client_id <= kMaxLowId; }

  // The most bytes a record that reads takes in its network form: user hash, client ID and
  // port, then the tag list.
  static constexpr uint32_t kMaxNetworkBytes = 16 + 4 + 2 + Meta::kMaxNetworkBytes;

  ClientRecord() = default;
  ClientRecord(const ClientRecord& other);
  ClientRecord& operator=(const ClientRecord& other);
  ~ClientRecord() override = default;

  bool toNetwork(u9_stream& stream) const override;
  // Reads hash, ID and port, then appends the tags read to those held. False (never a
  // raise) on a short or malformed record.
  bool fromNetwork(u9_stream& stream) override;
  bool toDisk(u9_stream& stream) const override;
  // Reads ID, port and hash, then replaces the tags. False on a short or malformed record.
  bool fromDisk(u9_stream& stream) override;
  uint32_t byteSize() const override;  // of the network form: 22 + the tag list's size
  // Copies the tags and, when `other` is a ClientRecord, its fields as well.
  void copyFrom(const Meta& other) override;

  const MD4Hash& userHash() const { return user_hash_; }
  void setUserHash(const MD4Hash& hash) { user_hash_ = hash; }
  uint32_t clientId() const { return client_id_; }
  void setClientId(uint32_t id) { client_id_ = id; }
  uint16_t port() const { return port_; }
  void setPort(uint16_t port) { port_ = port; }
  bool hasLowId() const { return isLowId(client_id_); }
  // The server that gave the ID or named this client (first octet in the low byte), and its
  // port. Not part of either stream form.
  uint32_t serverIp() const { return server_ip_; }
  uint16_t serverPort() const { return server_port_; }
  void setServer(uint32_t ip, uint16_t port) {
    server_ip_ = ip;
    server_port_ = port;
  }

  // The "Name" tag's text ("" when absent).
  std::string name() const;

  // The one rule by which every part of the client tells whether two records denote one
  // client of the network (connections, calls, upload slots and the waiting queue, download
  // sources, user sessions). A high ID is the client's address: equal high IDs are one
  // client. A low ID is only a number of the server that gave it, and every server numbers
  // from 1: equal low IDs are one client when the records name one server, its address and
  // its port (two servers may share an address). Equal user hashes that are not all zero
  // are one client wherever it is.
  static bool samePeer(const ClientRecord& a, const ClientRecord& b);
  // A record of the low-ID client `client_id` of the server at (server_ip, server_port),
  // with nothing else known: what a server's "call-back failed" names.
  static ClientRecord lowIdOf(uint32_t client_id, uint32_t server_ip, uint16_t server_port);

 private:
  void copyFields(const ClientRecord& other);

  MD4Hash user_hash_;
  uint32_t client_id_ = 0;
  uint16_t port_ = 0;
  uint32_t server_ip_ = 0;
  uint16_t server_port_ = 0;
};
