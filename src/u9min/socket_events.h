// Internal to the socket layer: translation between the library's event bits and poll's.
#pragma once

#include <poll.h>

#include "u9min/socket.h"

// poll events to ask for the library events `events`.
inline short poll_events_for(int events) {
  short asked = 0;
  if (events & U9_READABLE) asked |= POLLIN;
  if (events & U9_WRITABLE) asked |= POLLOUT;
  if (events & U9_ERROR_EVENT) asked |= POLLPRI;
  return asked;
}

// The library events among `asked` that poll's `revents` stand for. Anything poll reports
// maps onto at least one asked event, so a wait never spins on an unreported condition:
// - a hang-up or a pending error makes a socket readable and writable (the read or write
//   then gives -1), as select reports it;
// - a pending error (such as a refused connect) is an error event, and then not
//   writability, when the caller watches for errors;
// - a hang-up watched for errors only is reported as an error.
inline int library_events_for(short revents, int asked) {
  if (!revents || !asked) return 0;
  bool failed = (revents & (POLLERR | POLLNVAL)) != 0;
  bool hung = (revents & POLLHUP) != 0;
  int occurred = 0;
  if ((revents & POLLIN) || failed || hung) occurred |= U9_READABLE;
  if ((revents & POLLOUT) || failed || hung) occurred |= U9_WRITABLE;
  if ((revents & POLLPRI) || failed) occurred |= U9_ERROR_EVENT;
  if (failed && (asked & U9_ERROR_EVENT)) occurred &= ~U9_WRITABLE;
  occurred &= asked;
  if (!occurred) occurred = asked & U9_ERROR_EVENT;
  return occurred;
}
