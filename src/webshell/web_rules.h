// The web shell's request rules, apart from HTTP: which Host names the shell answers to (no
// DNS rebinding), which Origin may change state (no other web site), the per-run token, and
// the names of files a skin may serve. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Host header must name the shell itself: one of `names` (host names or addresses,
// compared without regard to ASCII case) with the shell's port, or without a port when the
// port is 80.
bool hostAllowed(std::string_view host_header, const std::vector<std::string>& names, uint16_t port);

// A state-changing request must come from the shell's own page: an Origin header of exactly
// "http://" followed by the request's (allowed) Host header. A missing Origin is refused.
bool originAllowed(std::string_view origin_header, std::string_view host_header);

// 32 lower-case hexadecimal digits from the system's random source.
std::string randomToken();

// Compares in time that depends on the lengths only.
bool sameSecret(std::string_view a, std::string_view b);

// A path below a skin folder as the page asks for it ("Default/index.html", "my/img/a.png"):
// the relative path when every component is a plain name (letters, digits, '.', '-', '_',
// ' '; not "." or "..", not starting with '.'), at most 8 components and 255 bytes; else none.
std::optional<std::string> skinFilePath(std::string_view requested);

// The Content-Type of a skin file by its extension; application/octet-stream when unknown.
std::string contentTypeOf(std::string_view path);

// The value of cookie `name` in a Cookie header, or "" when absent.
std::string cookieValue(std::string_view cookie_header, std::string_view name);
