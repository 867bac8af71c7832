// Where the client keeps its files: the base directory (home of "pref.met", "known.met",
// "server.met", ... and of the default incoming and temporary directories) and the paths
// built from it with the separator.
#pragma once

#include <string>

// The separator of every "%s%c%s" path of the client.
constexpr char kPathSeparator = '/';

// The base directory, without a trailing separator: `dir_option` (the command line's --dir)
// when given, else $TRELLISNODE_HOME, else $XDG_DATA_HOME/trellisnode, else
// $HOME/.local/share/trellisnode. Empty values count as unset. "" only when nothing at all is
// known (no HOME either); files then live in the working directory.
std::string resolveBaseDirectory(const char* dir_option);

// "%s%c%s" of base, separator and name; just `name` when `base` is empty, so that an unknown
// base directory never turns into the root directory.
std::string joinPath(const std::string& base, const std::string& name);

// Creates the directory and any missing parents. True when it exists afterwards.
bool makeDirectories(const std::string& path);

// The client's file paths below one base directory.
struct Paths {
  std::string base;

  std::string known() const { return joinPath(base, "known.met"); }
  std::string server() const { return joinPath(base, "server.met"); }
  std::string parts() const { return joinPath(base, "parts.met"); }
  std::string friends() const { return joinPath(base, "friend.met"); }
  std::string share() const { return joinPath(base, "share.dat"); }
  std::string pref() const { return joinPath(base, "pref.met"); }
  std::string filters() const { return joinPath(base, "filters.txt"); }
  std::string proxyConf() const { return joinPath(base, "proxy.conf"); }
  std::string defaultIncoming() const { return joinPath(base, "incoming"); }
  std::string defaultTemp() const { return joinPath(base, "temp"); }
  std::string file(const std::string& name) const { return joinPath(base, name); }
};
