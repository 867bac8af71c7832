/*
 * Gives the build's TN_VERSION as text, and prints it as one line.
 */
#include "console/version.h"

#include <ostream>

const char* trellisnodeVersion() { return TN_VERSION; }

void printVersion(std::ostream& out) { out << "trellisnode " << TN_VERSION << "\n"; }
