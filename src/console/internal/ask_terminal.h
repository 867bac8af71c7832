// Questions asked on the controlling terminal (/dev/tty), whatever standard input and output
// are: user names and passwords that must not come from the command line.
#pragma once

#include <optional>
#include <string>

// Writes `prompt` to the terminal and reads one line from it, without echo when `hidden`
// (the mode is restored afterwards). Null without a terminal, or when it ends first.
std::optional<std::string> askTerminal(const char* prompt, bool hidden);
