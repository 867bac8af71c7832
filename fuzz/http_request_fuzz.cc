// HTTP requests from arbitrary bytes, as any local process can send them to the page: the
// head is found and parsed, the body framed and a chunked body read, in pieces of the sizes
// the input's first byte picks. Nothing may read past what it was given, no body may pass
// its limit, and an answer's text never carries a line end inside a header.
#include <cstdint>
#include <string>
#include <string_view>

#include "webshell/http_message.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kMaxHead = 4096;
  constexpr size_t kMaxBody = 1024;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  bool too_large = false;
  const std::optional<size_t> end = findHeadEnd(bytes, kMaxHead, too_large);
  if (!end) return 0;
  FUZZ_CHECK(*end <= bytes.size() && *end <= kMaxHead);
  HttpRequest request;
  if (!parseRequestHead(bytes.substr(0, *end), request)) return 0;
  FUZZ_CHECK(!request.path.empty() && request.path.front() == '/');
  FUZZ_CHECK(request.path.find('\0') == std::string::npos);
  FUZZ_CHECK(request.headers.size() <= kMaxHeaderLines);
  bytes.remove_prefix(*end);
  const BodyFraming framing = bodyFraming(request, kMaxBody);
  if (framing.kind == BodyFraming::kLength) FUZZ_CHECK(framing.length <= kMaxBody);
  if (framing.kind == BodyFraming::kChunked) {
    ChunkedDecoder decoder(kMaxBody);
    std::string body;
    ChunkedDecoder::Status status = ChunkedDecoder::Status::kMore;
    while (!bytes.empty() && status == ChunkedDecoder::Status::kMore) {
      const std::string_view part = bytes.substr(0, piece);
      size_t consumed = 0;
      status = decoder.feed(part, consumed, body);
      FUZZ_CHECK(consumed <= part.size());
      FUZZ_CHECK(body.size() <= kMaxBody);
      if (status == ChunkedDecoder::Status::kMore) FUZZ_CHECK(consumed == part.size());
      bytes.remove_prefix(consumed);
    }
  }
  request.param("name");
  HttpResponse response;
  response.setHeader("X-Echo", request.header("Host"));
  const std::string text = responseText(response, request.keepAlive(), false);
  const size_t head_end = text.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  // Every line of the head is a CRLF line: no bare line feed or carriage return inside it.
  for (size_t i = 0; i < head_end; ++i) {
    if (text[i] == '\n') FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
    if (text[i] == '\r') FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
  }
  return 0;
}
