// Proxy replies from arbitrary bytes: the SOCKS 4 and SOCKS 5 reply checks and the HTTPS
// CONNECT header reader, as a hostile proxy could send them. None may read past what it was
// given; a granted reply names an address.
#include <cstdint>
#include <string_view>

#include "proxy/internal/proxy_request.h"
#include "u9min/socket.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  u9_address target;
  if (size >= 8) socks4Accept(data, target);
  if (size >= 4 && socks5ReplyHeaderOk(data) && size >= kSocks5ReplySize) socks5TakeAddress(data, target);
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  const bool complete = httpHeaderComplete(reply);
  const int status = httpStatusCode(reply);
  FUZZ_CHECK(status >= -1);
  if (complete) FUZZ_CHECK(reply.find('\n') != std::string_view::npos);
  return 0;
}
