// HTTP/1.1 messages of the web shell's own server, apart from its sockets: the request head
// parser, the body framing (Content-Length or chunked, refused the moment its limit is
// passed, whatever the sender announced), and the text of an answer. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's query, as sent (without '?')
  int minor_version = 1;  // HTTP/1.minor_version
  HttpHeaders headers;    // names as sent
  std::string body;
  uint32_t remote_ip = 0;   // IPv4, network order
  std::string remote_addr;  // its dotted text

  // The first header of this name (ASCII case ignored), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A parameter of the query, else of an application/x-www-form-urlencoded body; "" when absent.
  std::string param(std::string_view name) const;
  // Whether the connection stays open after the answer (HTTP/1.1 unless "Connection: close",
  // HTTP/1.0 only with "Connection: keep-alive").
  bool keepAlive() const;
};

struct HttpResponse {
  // Text for a stream answer: some text, "" when nothing waits now, none once it has ended.
  using Pull = std::function<std::optional<std::string>()>;

  int status = 200;
  HttpHeaders headers;
  std::string body;
  // A stream answer (server-sent events): its head goes out with no length and the
  // connection stays open, written whenever `pull` has text, until it ends or the peer goes.
  Pull pull;
  std::function<void()> ended;  // called once when a stream's connection is closed

  // Replaces every header of this name (ASCII case ignored).
  void setHeader(const std::string& name, const std::string& value);
  void eraseHeader(std::string_view name);
  std::string header(std::string_view name) const;
  void setContent(std::string text, const std::string& type);
  // A redirect to `location` (a path of this server).
  void redirect(const std::string& location, int code = 303);
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Where the head ends in `buffer`: the byte after its empty line, none while it has not
// ended; `too_large` when `max_bytes` have come without its end.
std::optional<size_t> findHeadEnd(std::string_view buffer, size_t max_bytes, bool& too_large);

// Parses a request head (its request line and header lines, up to and with the empty line).
// False when it is not a well-formed HTTP/1.0 or 1.1 head, when it has more than
// kMaxHeaderLines header lines, or when its path decodes to a NUL.
inline constexpr size_t kMaxHeaderLines = 100;
bool parseRequestHead(std::string_view head, HttpRequest& request);

// How a request's body is delimited, checked against `max_bytes`.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kTooLarge, kBad } kind = kNone;
  size_t length = 0;  // kLength
};
BodyFraming bodyFraming(const HttpRequest& request, size_t max_bytes);

// Reads a chunked body as it arrives; the body is refused as soon as its data pass
// `max_bytes`, and a chunk-size or trailer line past kMaxLine is malformed.
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxLine = 1024;
  static constexpr size_t kMaxTrailerBytes = 8192;
  enum class Status { kMore, kDone, kTooLarge, kBad };

  explicit ChunkedDecoder(size_t max_bytes) : max_bytes_(max_bytes) {}
  // Takes what it can from the front of `in` (sets `consumed`), appending data to `body`.
  Status feed(std::string_view in, size_t& consumed, std::string& body);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone } state_ = State::kSize;
  size_t max_bytes_;
  size_t left_ = 0;  // kData: bytes of the chunk still to come
  size_t trailer_bytes_ = 0;
  std::string line_;
};

// "%41b+c" → "Ab c" (with `plus_is_space`); none for a NUL or a broken escape.
std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space);

const char* reasonPhrase(int status);

// The whole answer: status line, headers (with Content-Length, and "Connection: close" unless
// `keep_alive`), then the body unless `head_only`.
std::string responseText(const HttpResponse& response, bool keep_alive, bool head_only);
// The head of a stream answer: no length, and the connection closes when the stream ends.
std::string streamHeadText(const HttpResponse& response);
