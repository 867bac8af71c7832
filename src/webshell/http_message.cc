/*
 * Parses and builds HTTP/1.x messages as text, without sockets. A caller finds the end of a head
 * with findHeadEnd, parses it with parseRequestHead, asks bodyFraming how the body is delimited,
 * and for a chunked body feeds arriving bytes to a ChunkedDecoder that keeps its place between
 * calls. percentDecode serves both the request path and form parameters, refusing broken escapes
 * and NUL bytes. On the way out, statusAndHeaders writes the status line and the response's own
 * headers, leaving out the framing headers that responseText and streamHeadText then add
 * themselves.
 */
#include "webshell/http_message.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The cast to unsigned char is needed because std::tolower on a negative char other than EOF is
// undefined.
char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

// Methods and header names must consist only of these token characters; a space, colon or control
// byte fails the parse.
bool isTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only space and tab are removed, the whitespace allowed around header values and chunk sizes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Yields -1 for anything that is not a hex digit, which callers turn into a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `name` among "a=1&b=2" pairs, decoded; none when absent.
std::optional<std::string> formValue(std::string_view pairs, std::string_view name) {
  // The <= lets an empty last piece (after a trailing '&', or an empty string) still be compared;
  // after it, at = end + 1 passes size() and the loop ends.
  size_t at = 0;
  while (at <= pairs.size()) {
    size_t end = pairs.find('&', at);
    if (end == std::string_view::npos) end = pairs.size();
    const std::string_view pair = pairs.substr(at, end - at);
    const size_t eq = pair.find('=');
    // A key whose escapes are broken decodes to none and so never matches.
    const std::optional<std::string> key = percentDecode(pair.substr(0, eq), true);
    if (key && *key == name) {
      // "b" with no '=' gives "", and a value with a broken escape also gives "", so such a
      // parameter counts as present but empty.
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true).value_or("");
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal only ever walks two views of the same length.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// ---- requests ----

std::string HttpRequest::header(std::string_view name) const {
  // The first match wins; later headers of the same name are not seen through this call.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

std::string HttpRequest::param(std::string_view name) const {
  // The query is searched first, so a name in both the query and a form body takes the query's
  // value.
  if (std::optional<std::string> value = formValue(query, name)) return *value;
  const std::string type = header("Content-Type");
  // rfind at position 0 is a prefix test, so a type followed by "; charset=..." still matches; the
  // comparison is case-sensitive.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) return formValue(body, name).value_or("");
  return {};
}

bool HttpRequest::keepAlive() const {
  const std::string connection = header("Connection");
  if (minor_version == 0) return equalsIgnoringCase(connection, "keep-alive");
  return !equalsIgnoringCase(connection, "close");
}

std::optional<size_t> findHeadEnd(std::string_view buffer, size_t max_bytes, bool& too_large) {
  too_large = false;
  const size_t end = buffer.find("\r\n\r\n");
  // end + 4 is the byte after the empty line: with max_bytes 8192, a head whose CRLFCRLF starts at
  // 8188 ends at 8192 and is taken, one starting at 8189 is too large though complete.
  if (end != std::string_view::npos && end + 4 <= max_bytes) return end + 4;
  // Without an end, too_large is only set once max_bytes have arrived, so a short partial head
  // just waits for more.
  if (end != std::string_view::npos || buffer.size() >= max_bytes) too_large = true;
  return std::nullopt;
}

bool parseRequestHead(std::string_view head, HttpRequest& request) {
  const size_t line_end = head.find(kCrlf);
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // Exactly two spaces are required: sp2 stays npos when there is no first space, and a third
  // space fails the line.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return false;
  // Only targets beginning with '/' are taken, so "*" and absolute URLs are refused.
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    // Spaces, control bytes and DEL anywhere in the target fail the parse.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (version == "HTTP/1.1") request.minor_version = 1;
  else if (version == "HTTP/1.0") request.minor_version = 0;
  else return false;
  request.method = std::string(method);
  request.target = std::string(target);
  const size_t question = target.find('?');
  // The path is decoded with '+' kept literal; only form decoding turns '+' into a space.
  std::optional<std::string> path = percentDecode(target.substr(0, question), false);
  if (!path) return false;
  request.path = std::move(*path);
  request.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));

  request.headers.clear();
  size_t at = line_end + 2;
  while (at < head.size()) {
    const size_t end = head.find(kCrlf, at);
    if (end == std::string_view::npos) return false;
    // True only when the empty line is the last thing in `head`; bytes after it make the parse
    // fail.
    if (end == at) return at + 2 == head.size();  // the empty line ends the head
    const std::string_view field = head.substr(at, end - at);
    const size_t colon = field.find(':');
    // A colon at position 0 would give an empty name; a line with no colon is not a header.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = field.substr(0, colon);
    // A space before the colon is not a token character, so "Host : x" fails here.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
    const std::string_view value = trim(field.substr(colon + 1));
    for (char c : value) {
      // Control bytes other than tab are refused in values; CR and LF cannot pass here either.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    // Checked before adding, so with kMaxHeaderLines 100 the 101st header line fails the parse.
    if (request.headers.size() >= kMaxHeaderLines) return false;
    request.headers.emplace_back(std::string(name), std::string(value));
    at = end + 2;
  }
  // Reached only when `head` runs out without its empty line.
  return false;
}

BodyFraming bodyFraming(const HttpRequest& request, size_t max_bytes) {
  BodyFraming framing;
  const bool has_length = request.hasHeader("Content-Length");
  const bool has_coding = request.hasHeader("Transfer-Encoding");
  // A request carrying both Content-Length and Transfer-Encoding is refused outright.
  if (has_length && has_coding) return {BodyFraming::kBad, 0};
  if (has_coding) {
    // Only chunked is taken; any other coding cannot be delimited.
    if (!equalsIgnoringCase(request.header("Transfer-Encoding"), "chunked")) return {BodyFraming::kBad, 0};
    return {BodyFraming::kChunked, 0};
  }
  if (!has_length) return framing;
  // Every Content-Length must agree: a second, different one is a smuggling attempt.
  std::string seen;
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringCase(name, "Content-Length")) continue;
    // At most 19 digits keeps std::stoull below its overflow: the largest, 9999999999999999999,
    // fits in unsigned long long.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
      return {BodyFraming::kBad, 0};
    }
    // Repeats of one value pass; "10" and "010" differ as text and are refused.
    if (!seen.empty() && seen != value) return {BodyFraming::kBad, 0};
    seen = value;
  }
  const unsigned long long length = std::stoull(seen);
  if (length > max_bytes) return {BodyFraming::kTooLarge, 0};
  // "Content-Length: 0" is treated like no body at all.
  if (length == 0) return framing;
  return {BodyFraming::kLength, size_t(length)};
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& consumed, std::string& body) {
  consumed = 0;
  // Takes one line into line_; true once its CRLF has come.
  auto takeLine = [&]() -> std::optional<bool> {
    while (consumed < in.size()) {
      const char c = in[consumed++];
      if (c == '\n') {
        if (line_.empty() || line_.back() != '\r') return std::nullopt;
        line_.pop_back();
        return true;
      }
      line_ += c;
      if (line_.size() > kMaxLine) return std::nullopt;
    }
    return false;
  };
  // The kDone case runs even with no input left, so a finished decoder reports kDone on an empty
  // feed.
  while (consumed < in.size() || state_ == State::kDone) {
    switch (state_) {
      case State::kSize: {
        const std::optional<bool> done = takeLine();
        if (!done) return Status::kBad;
        if (!*done) return Status::kMore;
        std::string_view size_text = line_;
        size_text = size_text.substr(0, size_text.find(';'));  // extensions are ignored
        size_text = trim(size_text);
        // At most 15 hex digits keeps the value below 2^60, so size * 16 cannot wrap a 64-bit
        // size_t.
        if (size_text.empty() || size_text.size() > 15) return Status::kBad;
        size_t size = 0;
        for (char c : size_text) {
          const int v = hexValue(c);
          if (v < 0) return Status::kBad;
          size = size * 16 + size_t(v);
        }
        line_.clear();
        // The room left is max_bytes_ minus what the body holds, floored at zero: with a limit of
        // 1000 and 900 bytes in, a chunk of 0x65 (101) is too large, 0x64 (100) is taken.
        if (size > max_bytes_ - std::min(max_bytes_, body.size())) return Status::kTooLarge;
        left_ = size;
        // A zero-size chunk ends the data; the trailer lines follow.
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        // Takes as much of the chunk as this input holds; the rest comes in later calls, tracked
        // by left_.
        const size_t take = std::min(left_, in.size() - consumed);
        body.append(in.substr(consumed, take));
        consumed += take;
        left_ -= take;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // Exactly CRLF after the data: anything else means the size lied.
        const char c = in[consumed++];
        if (line_.empty() && c == '\r') {
          line_ = "\r";
        } else if (line_ == "\r" && c == '\n') {
          line_.clear();
          state_ = State::kSize;
        } else {
          return Status::kBad;
        }
        break;
      }
      case State::kTrailer: {
        const size_t before = consumed;
        const std::optional<bool> done = takeLine();
        // Trailer bytes are counted with their line ends, across all trailer lines together.
        trailer_bytes_ += consumed - before;
        if (!done || trailer_bytes_ > kMaxTrailerBytes) return Status::kBad;
        if (!*done) return Status::kMore;
        // The empty line ends the body; trailer fields are read and discarded.
        if (line_.empty()) {
          state_ = State::kDone;
          return Status::kDone;
        }
        line_.clear();
        break;
      }
      // Returns without consuming, so bytes after the body stay in the caller's buffer for the
      // next request.
      case State::kDone:
        return Status::kDone;
    }
  }
  return Status::kMore;
}

std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut short at the end, like a trailing "%4", reads -1 and is refused instead of
      // reading past the text.
      const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      c = char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // Checked after decoding, so both a raw NUL and "%00" are refused.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// ---- responses ----

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  // Erasing first leaves exactly one header of that name, whatever case earlier ones used.
  eraseHeader(name);
  headers.emplace_back(name, value);
}

void HttpResponse::eraseHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

void HttpResponse::setContent(std::string text, const std::string& type) {
  body = std::move(text);
  setHeader("Content-Type", type);
}

void HttpResponse::redirect(const std::string& location, int code) {
  status = code;
  setHeader("Location", location);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Unlisted codes still get their number in the status line, with "Unknown" as the phrase.
    default: return "Unknown";
  }
}

namespace {

std::string statusAndHeaders(const HttpResponse& response) {
  // The status line always names HTTP/1.1, whatever version the request used.
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection") ||
        equalsIgnoringCase(name, "Transfer-Encoding")) {
      continue;  // the server's own
    }
    text += name;
    text += ": ";
    // A line end inside a value would start a header of the value's choosing.
    for (char c : value) text += (c == '\r' || c == '\n') ? ' ' : c;
    text += "\r\n";
  }
  return text;
}

}  // namespace

std::string responseText(const HttpResponse& response, bool keep_alive, bool head_only) {
  std::string text = statusAndHeaders(response);
  // Content-Length is the body's size even when head_only drops the body, so a HEAD answer reports
  // what a GET would send.
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head_only) text += response.body;
  return text;
}

// No Content-Length and "Connection: close": the stream's body runs until the connection is
// closed.
std::string streamHeadText(const HttpResponse& response) { return statusAndHeaders(response) + "Connection: close\r\n\r\n"; }
