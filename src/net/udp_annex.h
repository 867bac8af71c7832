// UDPAnnex: the owner of a datagram socket that sits on the socket pool like a connection.
// It sends the queued datagrams (UDPPacket, formats/packet.h) one per writable pass, each
// tried once, and hands every received datagram to its subclass's handleDatagram(); all
// datagrams waiting at once are drained in one pass. The server exchange of the server link
// is its subclass.
//
// Threads: the work runs on the pool thread; other threads only queue datagrams through
// send().
#pragma once

#include <cstdint>
#include <memory>

#include "net/connection.h"

class UDPAnnex : public Connection {
 public:
  // The largest datagram taken in; longer ones are cut to this size.
  static constexpr uint32_t kBufferBytes = 3072;
  // Datagrams handled in one pass at most, so that a flood cannot starve the other
  // connections; the rest wait for the next pass (the socket stays readable).
  static constexpr int kMaxDatagramsPerPass = 256;

  explicit UDPAnnex(socketpool& pool);
  ~UDPAnnex() override;

  // Creates the datagram socket (bound to the local bind address when one is set; else
  // the system picks the port at the first send), makes it non-blocking and joins the
  // pool. On failure logs "ERROR: UDPAnnex::UDPAnnex()\n" and stays off the pool.
  bool open();

  bool isReady() override;
  void doTask(socketpool& pool) override;
  // Hands one received datagram to handleDatagram(): its first `length` bytes (cut to
  // kBufferBytes) become datagram() and `from` sender() for that one call; an exception
  // out of the handler is logged and costs only this datagram. doTask() calls it for each
  // datagram it reads; fuzzers hand it bytes without a socket.
  // REQUIRES: the pool thread, or an annex on no running pool.
  void deliverDatagram(const uint8_t* bytes, uint32_t length, const u9_address& from);
  bool usesBudgets() const override { return false; }

 protected:
  // Called once per received datagram with datagram() at position 0 holding exactly the
  // datagram's bytes (a read past them raises the library's short-read error) and
  // sender() set.
  virtual void handleDatagram() = 0;

  u9_memory_stream& datagram() { return *datagram_; }
  uint32_t datagramLength() const { return datagram_length_; }
  // The address of the datagram being handled (null between datagrams).
  const u9_address* sender() const { return sender_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;             // kBufferBytes
  std::unique_ptr<u9_memory_stream> datagram_;    // over buffer_, the current datagram
  uint32_t datagram_length_ = 0;
  std::unique_ptr<u9_address> sender_;
};
