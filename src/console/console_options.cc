// The console's command line: its usage text and its options.
#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>

#include "console/console.h"

// A string literal, so the pointer stays valid for the whole run.
const char* consoleUsage() {
  return "Usage: trellisnode [--dir DIR] [--bind ADDR] [--connect] [--no-browser] [--open] [--web-port N] [LINK]\n"
         "Runs the client: commands are read from standard input (type ? for help).\n"
         "  --dir DIR     keep the client's files in DIR (default: $TRELLISNODE_HOME, else\n"
         "                $XDG_DATA_HOME/trellisnode, else ~/.local/share/trellisnode)\n"
         "  --bind ADDR   listen on, and connect from, the local IPv4 address ADDR\n"
         "  --connect     connect to a server at start (this run only; see also `auto`)\n"
         "  --no-browser  do not open the client's page in the browser\n"
         "  --open        open the page of the client that runs in DIR (starting it if none does)\n"
         "  --web-port N  serve the page on port N for this run (0: no page)\n"
         "  LINK          a tnd4://|server|ADDR|PORT| or tnd4://|file|NAME|SIZE|HASH| link\n";
}

// Walks the words once, in order; the first error writes one line to err and returns false at
// once, leaving options holding whatever earlier words set.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::ostream& err) {
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    // "--dir=x" gives "x" and "--dir=" gives an empty value, which the callers reject; the bare
    // "--dir" form consumes the next word by advancing i.
    auto takeValue = [&](const char* name) -> bool {
      size_t n = strlen(name);
      if (word.size() > n && word.compare(0, n, name) == 0 && word[n] == '=') {
        value = word.substr(n + 1);
        return true;
      }
      if (word != name) return false;
      value = argv[++i];  // present: checked above
      return true;
    };
    // This check comes before takeValue, so its ++i never reads past argv; the "=" forms don't
    // match here and need no following word.
    if ((word == "--dir" || word == "--bind" || word == "--web-port") && i + 1 >= argc) {
      err << "trellisnode: option " << word << " needs a value\n";
      return false;
    }
    if (word == "--connect") {
      options.connect = true;
    } else if (word == "--no-browser") {
      options.open_browser = false;
    } else if (word == "--open") {
      options.open_page = true;
    } else if (takeValue("--web-port")) {
      // At most five digits keeps stoul from throwing, and the range check then catches 65536 to
      // 99999: "8080" passes, "+80" and "080080" don't.
      const bool digits = !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoul(value) > 65535) {
        err << "trellisnode: --web-port needs a port from 0 to 65535\n";
        return false;
      }
      options.web_port = uint16_t(std::stoul(value));
    } else if (takeValue("--dir")) {
      if (value.empty()) {
        err << "trellisnode: --dir needs a directory\n";
        return false;
      }
      options.dir = value;
    } else if (takeValue("--bind")) {
      in_addr address;
      if (value.empty() || inet_pton(AF_INET, value.c_str(), &address) != 1) {
        err << "trellisnode: --bind needs an IPv4 address such as 127.0.0.2\n";
        return false;
      }
      options.bind_ip = address.s_addr;  // first octet in the low byte, as the client keeps it
    } else if (word.size() > 1 && word[0] == '-') {
      err << "trellisnode: unknown option '" << word << "'\n";
      return false;
    } else if (word.find('|') == std::string::npos) {
      err << "trellisnode: unknown command '" << word << "'\n";
      return false;
    } else if (options.link.empty()) {
      options.link = word;
    } else {
      err << "trellisnode: only one link may be given\n";
      return false;
    }
  }
  return true;
}
