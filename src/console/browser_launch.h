// Opening the client's page in the user's browser: which address, whether at all, and the
// program that opens it ($TRELLISNODE_BROWSER, else xdg-open), started without a shell and
// never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The environment as the decisions below read it: the value of a variable, or null.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The web shell's page when it listens on loopback port `port`.
std::string webPageUrl(uint16_t port);

// The address to open in the browser, or none: `open_browser` false (--no-browser), the web
// shell turned off (`web_port` 0), or no desktop session (neither DISPLAY nor WAYLAND_DISPLAY
// set to something).
std::optional<std::string> browserUrlToOpen(bool open_browser, uint16_t web_port, const EnvironmentLookup& env);

// The program that opens a URL: the value of TRELLISNODE_BROWSER when it is set and not
// empty, else "xdg-open". A name without a slash is looked up in PATH.
std::string browserProgram(const EnvironmentLookup& env);

// Runs `program URL` detached from this process: no shell, standard input and output on
// /dev/null, a session of its own (a ctrl-C at the client's terminal does not reach it),
// the signal mask and SIGPIPE reset, and reaped by the system rather than by this process.
// Returns once the program has been executed; false, with the reason in `error`, when it
// cannot be found or executed. Callable from any thread.
bool launchDetached(const std::string& program, const std::string& url, std::string& error);
