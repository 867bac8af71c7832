// The web shell's HTTP messages: heads, body framing and chunked bodies from literal bytes.
#include "webshell/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each head goes through parseRequestHead. A refused head must return false. An accepted one must
// leave the path without its query and with percent escapes decoded: %20 becomes a space, while
// %00 and a truncated escape cause a refusal.
TEST(HttpMessage, RequestHeadsAreParsedOrRefused) {
  struct Row {
    const char* name;
    std::string head;
    bool ok;
    const char* path;
  } rows[] = {
      {"plain", "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:4680\r\n\r\n", true, "/api/hello"},
      {"query and escapes", "GET /ui/My%20Skin/a.css?x=1 HTTP/1.0\r\n\r\n", true, "/ui/My Skin/a.css"},
      {"spaces around a value", "GET / HTTP/1.1\r\nHost:   a  \r\n\r\n", true, "/"},
      {"absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", false, ""},
      {"HTTP/2 line", "GET / HTTP/2.0\r\n\r\n", false, ""},
      {"a bare line feed", "GET / HTTP/1.1\nHost: a\r\n\r\n", false, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false, ""},
      {"space in a name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", false, ""},
      {"control byte in a value", std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"), false, ""},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\n\r\n", false, ""},
      {"broken escape", "GET /a%4 HTTP/1.1\r\n\r\n", false, ""},
      {"extra word", "GET / x HTTP/1.1\r\n\r\n", false, ""},
      {"empty method", " / HTTP/1.1\r\n\r\n", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest request;
    EXPECT_EQ(parseRequestHead(row.head, request), row.ok);
    if (row.ok) {
      EXPECT_EQ(request.path, row.path);
    }
  }
  HttpRequest request;
  // Header names match without case (sent as host, read as HOST), and param reads both the query
  // (a=1) and the form-encoded body, where + is a space and %26 is &; a missing name gives an
  // empty string.
  ASSERT_TRUE(parseRequestHead("POST /login?a=1 HTTP/1.1\r\nhost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n", request));
  EXPECT_EQ(request.header("HOST"), "h");
  request.body = "name=bob+b&pass=p%26q";
  EXPECT_EQ(request.param("a"), "1");
  EXPECT_EQ(request.param("name"), "bob b");
  EXPECT_EQ(request.param("pass"), "p&q");
  EXPECT_EQ(request.param("none"), "");
}

TEST(HttpMessage, TooManyHeaderLinesAreRefused) {
  std::string head = "GET / HTTP/1.1\r\n";
  // The loop runs one past the limit, writing kMaxHeaderLines + 1 header lines, so the head is
  // refused by its line count alone.
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  HttpRequest request;
  EXPECT_FALSE(parseRequestHead(head + "\r\n", request));
}

TEST(HttpMessage, TheHeadEndsAtItsEmptyLineWithinItsBound) {
  bool too_large = false;
  // The result is the offset just past the blank line: the 14-byte request line plus two CR LF
  // pairs gives 18, leaving rest unread.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nrest", 100, too_large), 18u);
  EXPECT_FALSE(too_large);
  // An unfinished head yields nullopt with too_large clear, so the caller waits for more bytes.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nHost", 100, too_large), std::nullopt);
  EXPECT_FALSE(too_large);
  // 100 bytes with no blank line already fill the bound of 100, so too_large tells the caller to
  // give up rather than wait.
  EXPECT_EQ(findHeadEnd(std::string(100, 'a'), 100, too_large), std::nullopt);
  EXPECT_TRUE(too_large);
}

TEST(HttpMessage, BodiesAreFramedAndCheckedAgainstTheLimit) {
  struct Row {
    const char* name;
    const char* headers;
    BodyFraming::Kind kind;
    size_t length;
  } rows[] = {
      {"none", "", BodyFraming::kNone, 0},
      {"length", "Content-Length: 10\r\n", BodyFraming::kLength, 10},
      {"zero", "Content-Length: 0\r\n", BodyFraming::kNone, 0},
      {"at the limit", "Content-Length: 100\r\n", BodyFraming::kLength, 100},
      {"past the limit", "Content-Length: 101\r\n", BodyFraming::kTooLarge, 0},
      {"huge", "Content-Length: 99999999999999999999\r\n", BodyFraming::kBad, 0},
      {"signed", "Content-Length: -1\r\n", BodyFraming::kBad, 0},
      {"two that differ", "Content-Length: 1\r\nContent-Length: 2\r\n", BodyFraming::kBad, 0},
      {"two that agree", "Content-Length: 3\r\nContent-Length: 3\r\n", BodyFraming::kLength, 3},
      {"chunked", "Transfer-Encoding: chunked\r\n", BodyFraming::kChunked, 0},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", BodyFraming::kBad, 0},
      {"another coding", "Transfer-Encoding: gzip\r\n", BodyFraming::kBad, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest request;
    ASSERT_TRUE(parseRequestHead(std::string("POST / HTTP/1.1\r\n") + row.headers + "\r\n", request));
    // With a limit of 100, Content-Length 100 is taken and 101 is kTooLarge, while a length of 0
    // frames as no body. Lengths that overflow, carry a sign or disagree are kBad with length 0,
    // as are chunked together with a length and any coding other than chunked.
    const BodyFraming framing = bodyFraming(request, 100);
    EXPECT_EQ(framing.kind, row.kind);
    EXPECT_EQ(framing.length, row.length);
  }
}

TEST(HttpMessage, ChunkedBodiesAreReadAsTheyComeAndRefusedAtTheLimit) {
  struct Row {
    const char* name;
    std::string bytes;
    ChunkedDecoder::Status status;
    const char* body;
  } rows[] = {
      {"two chunks", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", ChunkedDecoder::Status::kDone, "abcde"},
      {"trailers", "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", ChunkedDecoder::Status::kDone, "a"},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", ChunkedDecoder::Status::kDone, "0123456789"},
      {"unfinished", "3\r\nab", ChunkedDecoder::Status::kMore, "ab"},
      {"past the limit at its size", "11\r\n", ChunkedDecoder::Status::kTooLarge, ""},
      {"past the limit over chunks", "8\r\n12345678\r\n9\r\n", ChunkedDecoder::Status::kTooLarge, "12345678"},
      {"a size that overflows", "fffffffffffffffff\r\n", ChunkedDecoder::Status::kBad, ""},
      {"not hex", "zz\r\n", ChunkedDecoder::Status::kBad, ""},
      {"no line end after data", "1\r\naX", ChunkedDecoder::Status::kBad, "a"},
      {"a size line without end", std::string(ChunkedDecoder::kMaxLine + 2, '1'), ChunkedDecoder::Status::kBad, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh decoder with a 16-byte limit: hex 11 is 17 and is refused at its size
    // line alone, and chunks of 8 then 9 also reach 17, so the body keeps the first 8 bytes.
    ChunkedDecoder decoder(16);
    std::string body;
    size_t consumed = 0;
    // The whole row is fed in one call, and body holds whatever data came before the status, such
    // as ab for an unfinished chunk; seventeen hex digits need 68 bits and give kBad.
    EXPECT_EQ(decoder.feed(row.bytes, consumed, body), row.status);
    EXPECT_EQ(body, row.body);
  }
  // A byte at a time gives the same.
  ChunkedDecoder decoder(100);
  const std::string bytes = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  std::string body;
  ChunkedDecoder::Status status = ChunkedDecoder::Status::kMore;
  for (char c : bytes) {
    size_t consumed = 0;
    status = decoder.feed(std::string_view(&c, 1), consumed, body);
    // Each call takes its single byte even in the middle of a size line or a CR LF, so the decoder
    // must carry that state between feeds.
    ASSERT_EQ(consumed, 1u);
  }
  EXPECT_EQ(status, ChunkedDecoder::Status::kDone);
  EXPECT_EQ(body, "abcde");
}

TEST(HttpMessage, AnswersAreWrittenWithTheirLengthAndNoInjectedLines) {
  HttpResponse response;
  response.status = 404;
  // The CR LF inside this value must not start a new header line; the expected text shows each of
  // the two bytes written as a space.
  response.setHeader("X-A", "1\r\nSet-Cookie: evil=1");
  response.setContent("gone\n", "text/plain");
  // A Content-Length set by hand is replaced by the body's own length, 5 for gone plus its line
  // feed.
  response.setHeader("Content-Length", "999");  // the server's own
  // The second flag chooses keep-alive or close; the third writes the head alone while still
  // announcing the body's length.
  EXPECT_EQ(responseText(response, true, false),
            "HTTP/1.1 404 Not Found\r\nX-A: 1  Set-Cookie: evil=1\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nConnection: keep-alive\r\n\r\ngone\n");
  EXPECT_EQ(responseText(response, false, true),
            "HTTP/1.1 404 Not Found\r\nX-A: 1  Set-Cookie: evil=1\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\n");
  HttpResponse stream;
  stream.setHeader("Content-Type", "text/event-stream");
  // A stream head here carries no Content-Length and asks to close, with status 200 since none was
  // set.
  EXPECT_EQ(streamHeadText(stream), "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
}

}  // namespace
