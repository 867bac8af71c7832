// The `remote` subcommand: a controller of a running client over its remote-control port.
//
//   trellisnode remote [--user NAME] [--watch] HOST:PORT [COMMAND...]
//
// It logs in (the password from $TRELLISNODE_PASSWORD, else asked on the terminal without
// echo; the user from --user, else $TRELLISNODE_USER, else asked), runs each COMMAND as a
// command line of the client, or the lines read from standard input when none is given,
// and prints what the client prints back. A command's output is complete when the answer
// to an options request sent after it arrives. With --watch it then shows the downloads'
// and uploads' status as the client pushes it, until the connection ends.
#pragma once

#include <iosfwd>

// argv[0..argc) are the words after `remote`. Returns 0 on success, 1 when the login was
// refused or the connection failed (the reason on `err`), 2 for a usage error.
int run_remote_tool(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

// The usage line of the subcommand.
const char* remote_tool_usage();
