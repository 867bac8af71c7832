// trellis-index: the index server. Serves until SIGINT or SIGTERM, then closes every
// connection and exits with status 0; a port that cannot be had gives status 1, a bad
// command line status 2.
#include <csignal>
#include <cstdio>
#include <string>

#include <pthread.h>

#include "index_server.h"
#include "server_options.h"
#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

int main(int argc, char** argv) {
  ServerSettings settings;
  ServerCommand command = ServerCommand::kServe;
  std::string error;
  if (!parseServerOptions(argc, argv, settings, command, error)) {
    std::fprintf(stderr, "trellis-index: %s\n%s", error.c_str(), kIndexUsage);
    return 2;
  }
  if (command == ServerCommand::kHelp) {
    std::fputs(kIndexUsage, stdout);
    return 0;
  }
  if (command == ServerCommand::kVersion) {
    std::printf("trellis-index %s\n", TN_VERSION);
    return 0;
  }

  // The stop signals are taken by sigwait below: block them before any thread starts, so
  // that every thread inherits the mask and none is interrupted by them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  library_start();
  int status = 0;
  {
    IndexServer server(settings);
    if (server.start()) {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      log_printf("signal %d: stopping\n", signal_number);
      server.stop();
    } else {
      status = 1;
    }
  }
  library_stop();
  return status;
}
