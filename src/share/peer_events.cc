/*
 * Default handler for messages nothing else takes: logs the opcode and keeps the connection.
 */
#include "share/peer_events.h"

#include "u9min/threads/error.h"

bool PeerEvents::peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body) {
  log_printf("Unknown msg from Connection: %d\n", opcode);
  return true;
}
