#include "console/browser_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

bool isSet(const EnvironmentLookup& env, const char* name) {
  const char* value = env(name);
  return value != nullptr && value[0] != '\0';
}

// The file `program` names: itself when it holds a slash (its exec says what is wrong with
// it), else the first executable match in PATH. Empty when there is none.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

}  // namespace

std::string webPageUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::optional<std::string> browserUrlToOpen(bool open_browser, uint16_t web_port, const EnvironmentLookup& env) {
  if (!open_browser || web_port == 0) return std::nullopt;
  if (!isSet(env, "DISPLAY") && !isSet(env, "WAYLAND_DISPLAY")) return std::nullopt;
  return webPageUrl(web_port);
}

std::string browserProgram(const EnvironmentLookup& env) {
  return isSet(env, "TRELLISNODE_BROWSER") ? env("TRELLISNODE_BROWSER") : "xdg-open";
}

bool launchDetached(const std::string& program, const std::string& url, std::string& error) {
  const std::string path = resolveProgram(program);
  if (path.empty()) {
    error = program + ": not found in PATH";
    return false;
  }
  // Everything the children use is made before the fork: after it, in a process with other
  // threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    error = std::string("/dev/null: ") + std::strerror(errno);
    return false;
  }
  // The grandchild reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(null_fd);
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The middle process ends at once, so the program is handed to the system to reap.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::execve(path.c_str(), argv.data(), environ);
    const int failure = errno;
    while (::write(report[1], &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (child < 0) {
    ::close(report[0]);
    error = std::string("fork: ") + std::strerror(fork_error);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "fork: the program could not be started";
    return false;
  }
  if (n == ssize_t(sizeof failure)) {
    error = path + ": " + std::strerror(failure);
    return false;
  }
  return true;
}
