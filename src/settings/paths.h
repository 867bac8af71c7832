// Where the client keeps its files: the base directory (home of "pref.met", "known.met",
// "server.met", ... and of the default incoming and temporary directories) and the paths
// built from it with the separator.
#pragma once

#include <string>
#include <string_view>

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

// Why `dir` cannot hold the downloads (be the incoming or the temporary directory) of the
// client whose base directory is `base`; "" when it can. Refused: the base directory itself
// (the client loads and reads its files there), a directory that contains it, and the skins
// folder "ui" of the base directory or a folder in it (its pages run as the client's own web
// page). Compared as real paths: links and ".." are resolved in the part of each path that
// exists, the rest (a directory not made yet) is normalised as text; relative paths start at
// the working directory, as the client uses them. A path whose real path cannot be found is
// refused too. The reason names the directory it collides with.
std::string downloadDirectoryConflict(const std::string& base, const std::string& dir);

// True when `inner` is `outer` or lies below it, both taken as real paths (as above). False
// when either cannot be resolved.
bool pathIsWithin(const std::string& inner, const std::string& outer);

// True for the name of a file that the client reads or loads from its base directory
// ("pref.met", "known.met", the banner library "CD_Clint.so", the instance socket, the lock,
// a string table "*.str", ...), compared without regard to ASCII case (a file system that
// folds case opens them under any spelling).
bool isClientFileName(std::string_view name);

// The name under which a file named by the network (or typed by the user for a file it
// publishes) is stored in any directory: safeFileName, then a leading '_' when the result
// would be one of the client's own file names, so that no download ever takes such a name.
std::string storedFileName(std::string_view name);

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
