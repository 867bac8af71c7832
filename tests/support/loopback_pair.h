// Two connected TCP sockets on 127.0.0.1, for tests and benchmarks that drive one end
// themselves: the listener binds port 0, so the system picks the port and nobody can take
// it in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "u9min/socket.h"

namespace support {

// A TCP socket listening on 127.0.0.1 at a port the system picks; throws when it cannot.
std::unique_ptr<u9_socket> loopbackListener();
uint16_t portOf(const u9_socket& socket);

// `near_end` is the accepted end, `far_end` the connecting one; both blocking.
struct LoopbackPair {
  std::unique_ptr<u9_socket> near_end;
  std::unique_ptr<u9_socket> far_end;
};
// Throws std::runtime_error when the pair cannot be made. With `no_delay`, both ends send
// at once (TCP_NODELAY).
LoopbackPair loopbackPair(bool no_delay = false);

// Writes all of `data` on a blocking socket; false when the connection fails first.
bool writeAll(u9_socket& socket, const uint8_t* data, size_t count);
inline bool writeAll(u9_socket& socket, const std::vector<uint8_t>& data) {
  return writeAll(socket, data.data(), data.size());
}
// Up to `count` bytes from a blocking socket: fewer when the connection ends or nothing
// arrives for `timeout_ms`.
std::vector<uint8_t> readExactly(u9_socket& socket, size_t count, int timeout_ms = 5000);

}  // namespace support
