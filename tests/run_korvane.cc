#include "tests/run_korvane.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) std::filesystem::remove_all(path_);
}

std::string TempDir::Path(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::Write(const std::string& name,
                           const std::string& contents) const {
  std::ofstream(Path(name), std::ios::binary) << contents;
  return Path(name);
}

void ReplaceAll(std::string* s, const std::string& from,
                const std::string& to) {
  for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos;
       pos += to.size()) {
    s->replace(pos, from.size(), to);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err,
            const SpawnOptions& options) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Move the descriptors out of the way first: they may be 0, 1 or 2.
  int given[3] = {in, out, err};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = given[i] < 0 ? -1 : fcntl(given[i], F_DUPFD_CLOEXEC, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) {
      close(i);
    } else {
      dup2(moved[i], i);
    }
  }
  if (options.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
  if (options.memory_limit > 0) {
    const rlimit limit = {options.memory_limit, options.memory_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.file_size_limit > 0) {
    const rlimit limit = {options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // writes past it fail rather than kill
  }
  for (const auto& [name, value] : options.environment) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  if (options.timeout_seconds > 0) alarm(options.timeout_seconds);
  std::vector<std::string> command = options.wrapper;
  command.push_back(KORVANE_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int OpenFifoForWriting(const std::string& path, pid_t pid) {
  for (int tries = 0; tries < 3000; ++tries) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return -1;  // ended without opening it: the caller still reaps it
    }
    usleep(10000);
  }
  return -1;
}

Result RunKorvane(const TempDir& dir, const std::vector<std::string>& args,
                  Output output, bool close_stderr,
                  const std::string& stdin_path, const SpawnOptions& options) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  std::string out_path = dir.Path("stdout");
  std::string err_path = dir.Path("stderr");
  int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = -1;
  if (output == Output::kFile) out = open(out_path.c_str(), flags, 0644);
  if (output == Output::kDevFull) out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  int err = close_stderr ? -1 : open(err_path.c_str(), flags, 0644);
  pid_t pid = Spawn(args, in, out, err, options);
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  Result r;
  r.status = Wait(pid);
  r.out = output == Output::kFile ? ReadFile(out_path) : "";
  r.err = close_stderr ? "" : ReadFile(err_path);
  return r;
}

}  // namespace korvane::testing
