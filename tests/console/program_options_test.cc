// Each tool of the trellisnode program answers --help and --version on standard output
// with status 0, without doing anything else (the client's own: console_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// Path of the built program; TN_BINARY_DIR must be a string literal from the build, and each row
// runs this real executable as a child process instead of calling a tool function in-process.
const std::string kClient = std::string(TN_BINARY_DIR) + "/src/trellisnode";

TEST(ProgramOptions, EveryToolAnswersHelpAndVersion) {
  // Joined with TN_VERSION at compile time, so the expected first line of every --version is
  // "trellisnode " and that version.
  const std::string version = "trellisnode " TN_VERSION;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  } rows[] = {
      {"hash help", {"hash", "--help"}, "Usage: trellisnode hash [--parts] FILE..."},
      {"hash version", {"hash", "--version"}, version},
      {"info help", {"info", "--help"}, "Usage: trellisnode info FILE..."},
      {"info version", {"info", "--version"}, version},
      {"proxy help", {"proxy", "--help"}, "Usage: trellisnode proxy show|test|detect [OPTIONS]"},
      {"proxy version", {"proxy", "--version"}, version},
      {"remote help", {"remote", "--help"}, "Usage: trellisnode remote [--user NAME] [--watch] HOST:PORT [COMMAND...]"},
      {"remote version", {"remote", "--version"}, version},
      {"remote help after an option", {"remote", "--watch", "-h"},
       "Usage: trellisnode remote [--user NAME] [--watch] HOST:PORT [COMMAND...]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The program path goes first, then the tool name and its options, as argv on a command line;
    // the last row shows -h still works after another option.
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const support::ProgramRun run = support::runProgram(argv);
    EXPECT_EQ(run.status, 0);
    // Only the first line is compared, so the rest of the help text may change; the full output is
    // printed on failure.
    EXPECT_EQ(run.firstLine(), row.first_line) << run.out;
  }
}

}  // namespace
