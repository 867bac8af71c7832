// The version that `trellisnode --version` and each of its tools print.
#pragma once

#include <iosfwd>

// The project's version, as the build gives it ("0.1.0").
const char* trellisnodeVersion();

// "trellisnode VERSION" and a line feed.
void printVersion(std::ostream& out);
