/*
 * Copies, serializes and compares client records. The four stream methods write or read the fixed
 * fields, then hand the tag list to Meta. samePeer() decides identity from the client ID, the
 * server and the user hash.
 */
#include "records/client_record.h"

#include "formats/server_opcodes.h"
#include "u9min/threads/error.h"

// Meta is default-built first, so copyFrom() fills tags and fields into an empty record.
ClientRecord::ClientRecord(const ClientRecord& other) : Meta() { copyFrom(other); }

ClientRecord& ClientRecord::operator=(const ClientRecord& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

// The server address and port are copied too, though neither stream form carries them.
void ClientRecord::copyFields(const ClientRecord& other) {
  user_hash_ = other.user_hash_;
  client_id_ = other.client_id_;
  port_ = other.port_;
  server_ip_ = other.server_ip_;
  server_port_ = other.server_port_;
}

void ClientRecord::copyFrom(const Meta& other) {
  if (&other == this) return;
  Meta::copyFrom(other);
  // For a Meta that is not a ClientRecord, only the tags are copied and the fields keep their
  // values.
  if (auto* record = dynamic_cast<const ClientRecord*>(&other)) copyFields(*record);
}

bool ClientRecord::toNetwork(u9_stream& stream) const {
  try {
    if (stream.write(user_hash_.bytes, 16) != 16) return false;
    if (write_32(stream, client_id_) != 4 || write_16(stream, port_) != 2) return false;
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toNetwork(stream);
}

bool ClientRecord::fromNetwork(u9_stream& stream) {
  try {
    // On failure, fields read before the error keep their new values.
    readAll(stream, user_hash_.bytes, 16);
    client_id_ = read_32(stream);
    port_ = read_16(stream);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromNetwork(stream);
}

bool ClientRecord::toDisk(u9_stream& stream) const {
  bool low = hasLowId();
  try {
    // Low IDs are written as 0: ID 0x123 stores ID 0 and port 0, while 0x01020304 stores the ID
    // and the port as they are.
    if (write_32(stream, low ? 0 : client_id_) != 4 || write_16(stream, low ? 0 : port_) != 2) {
      return false;
    }
    if (stream.write(user_hash_.bytes, 16) != 16) return false;
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toDisk(stream);
}

bool ClientRecord::fromDisk(u9_stream& stream) {
  try {
    client_id_ = read_32(stream);
    port_ = read_16(stream);
    readAll(stream, user_hash_.bytes, 16);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromDisk(stream);
}

uint32_t ClientRecord::byteSize() const { return kRecordHeadBytes + Meta::byteSize(); }

std::string ClientRecord::name() const {
  const MetaTag* tag = findSpecial(SPECIAL_NAME);
  if (!tag || tag->type() != TAG_STRING) return {};
  return static_cast<const MetaTagString*>(tag)->value().str();
}

bool ClientRecord::samePeer(const ClientRecord& a, const ClientRecord& b) {
  if (a.client_id_ == b.client_id_) {
    if (!isLowId(a.client_id_)) return true;
    if (a.server_ip_ == b.server_ip_ && a.server_port_ == b.server_port_) return true;
  }
  // Equal low IDs from different servers with both hashes zero give false. An all-zero hash never
  // matches, so a record from lowIdOf() matches only by ID and server.
  return a.user_hash_ == b.user_hash_ && !a.user_hash_.isZero();
}

ClientRecord ClientRecord::lowIdOf(uint32_t client_id, uint32_t server_ip, uint16_t server_port) {
  ClientRecord record;
  record.setClientId(client_id);
  record.setServer(server_ip, server_port);
  return record;
}
