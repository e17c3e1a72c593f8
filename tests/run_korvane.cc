#include "tests/run_korvane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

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
  // The mode a umask of 022 gives, whatever the test's umask: a run made as
  // another user must read the file, and a FILE's mode must be what a test
  // expects it to keep.
  chmod(Path(name).c_str(), 0644);
  return Path(name);
}

void ReplaceAll(std::string* s, const std::string& from,
                const std::string& to) {
  for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos;
       pos += to.size()) {
    s->replace(pos, from.size(), to);
  }
}

std::string Fill(std::string s, const Placeholders& values) {
  for (const auto& [placeholder, value] : values) {
    ReplaceAll(&s, placeholder, value);
  }
  return s;
}

std::vector<std::string> Fill(const std::vector<std::string>& args,
                              const Placeholders& values) {
  std::vector<std::string> filled;
  for (const std::string& a : args) filled.push_back(Fill(a, values));
  return filled;
}

void WrapAlso(SpawnOptions* spawn, const std::vector<std::string>& command) {
  spawn->wrapper.insert(spawn->wrapper.end(), command.begin(), command.end());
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
  if (options.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
  if (options.non_blocking_output) {
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  }
  if (options.block_sigpipe) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
  }
  if (options.memory_limit > 0) {
    const rlimit limit = {options.memory_limit, options.memory_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.stack_limit > 0) {
    const rlimit limit = {options.stack_limit, options.stack_limit};
    setrlimit(RLIMIT_STACK, &limit);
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
  if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    _exit(126);
  }
  std::vector<std::string> command = options.wrapper;
  command.push_back(KORVANE_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int Wait(pid_t pid, long* max_rss_kib) {
  int status = 0;
  rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (max_rss_kib != nullptr) *max_rss_kib = usage.ru_maxrss;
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

std::string ReadToEnd(int fd) {
  std::string text;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

namespace {

// Whether the run |pid| holds a regular file in |folder| open for writing,
// past its standard streams, that has |bytes| or more; nullopt where its
// descriptors cannot be seen. Only a file of |folder| counts: a run
// inherits what its parent left open, such as the log that ctest writes
// the test's output to, which a wait would take for the run's own file.
std::optional<bool> HoldsWritten(pid_t pid, const std::string& folder,
                                 off_t bytes) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The names in /proc are the real ones, whatever links the test's path
  // went through.
  const std::string inside =
      std::filesystem::weakly_canonical(folder, ec).string() + "/";
  std::filesystem::directory_iterator fds(proc + "/fd", ec);
  if (ec) return std::nullopt;
  for (; fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    const std::filesystem::path& link = fds->path();
    const std::string fd = link.filename().string();
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (!std::filesystem::read_symlink(link, ec).string().starts_with(inside)) {
      continue;
    }
    std::ifstream info(proc + "/fdinfo/" + fd);
    std::string field;
    unsigned flags = 0;
    while (info >> field && field != "flags:") {
    }
    if (!(info >> std::oct >> flags) || (flags & O_ACCMODE) == O_RDONLY) {
      continue;
    }
    struct stat st;
    if (stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= bytes) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool WaitUntilWritten(pid_t pid, const std::string& folder, off_t bytes) {
  for (int tries = 0; tries < 6000; ++tries) {
    const std::optional<bool> held = HoldsWritten(pid, folder, bytes);
    if (!held) {
      // Where another process's descriptors are hidden, a pause stands in.
      usleep(200000);
      return true;
    }
    if (*held) return true;
    usleep(10000);
  }
  return false;
}

bool WaitUntilFull(int fd) {
  // A writing end of the same pipe, opened anew: poll says whether the pipe
  // takes more, as it says to korvane, which waits in poll for that. The
  // bytes held are no measure: a pipe whose writer wrote pieces of a page
  // each has all its pages in use, and takes nothing more, with fewer bytes
  // than its capacity, and a wait for as many as that would never end.
  const int probe = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                         O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  for (int tries = 0; tries < 6000; ++tries) {
    if (probe >= 0) {
      pollfd p = {probe, POLLOUT, 0};
      if (poll(&p, 1, 0) == 0) {
        close(probe);
        return true;
      }
    } else {
      // Where the pipe cannot be opened again (no /proc), the bytes held
      // stand in: the capacity is asked each time, since korvane enlarges
      // a pipe it writes.
      int held = 0;
      const int capacity = fcntl(fd, F_GETPIPE_SZ);
      if (capacity <= 0 || ioctl(fd, FIONREAD, &held) != 0) return false;
      if (held >= capacity) return true;
    }
    usleep(10000);
  }
  if (probe >= 0) close(probe);
  return false;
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

PipedRun::PipedRun(const TempDir& dir, const std::vector<std::string>& args,
                   int in, const SpawnOptions& options)
    : dir_(dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  int err = open(dir.Path("stderr").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn(args, in, fds[1], err, options);
  close(fds[1]);
  close(err);
  out_ = fds[0];
}

PipedRun::~PipedRun() {
  if (finished_) return;
  CloseOutput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(pid_);
  }
}

std::string PipedRun::Read(size_t size) {
  std::string got;
  pollfd p = {out_, POLLIN, 0};
  while (got.size() < size && out_ >= 0 && poll(&p, 1, 30000) == 1) {
    char buf[65536];
    ssize_t n = read(out_, buf, std::min(sizeof buf, size - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  read_ += got;
  return got;
}

void PipedRun::CloseOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

Result PipedRun::Finish() {
  Result r;
  if (out_ >= 0) {
    char buf[65536];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) {
      read_.append(buf, static_cast<size_t>(n));
    }
  }
  CloseOutput();
  r.status = Wait(pid_, &r.max_rss_kib);
  finished_ = true;
  r.out = read_;
  r.err = ReadFile(dir_.Path("stderr"));
  return r;
}

pid_t StartRun(const TempDir& dir, const std::vector<std::string>& args,
               const SpawnOptions& options) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = open(dir.Path("stderr").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = Spawn(args, null, null, err, options);
  close(null);
  close(err);
  return pid;
}

bool OthersMapped() {
  TempDir dir;
  const std::string probe = dir.Write("probe", "");
  // Only an ID that the namespace does not map makes chown say EINVAL; any
  // other failure (root without CAP_CHOWN, say) is the test's to report.
  for (const auto& [uid, gid] :
       {std::pair<uid_t, gid_t>{kNobody, kNobody}, {4243, 4242}}) {
    if (chown(probe.c_str(), uid, gid) != 0 && errno == EINVAL) return false;
  }
  return true;
}

bool WithoutProc(SpawnOptions* options) {
#if defined(KORVANE_SANITIZED)
  (void)options;
  return false;
#else
  if (geteuid() != 0 ||
      system("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0) {
    return false;
  }
  options->wrapper = {"/usr/bin/unshare",
                      "-m",
                      "sh",
                      "-c",
                      "mount -t tmpfs none /proc && exec \"$@\"",
                      "sh"};
  return true;
#endif
}

std::vector<std::string> AsNobody(const std::string& groups) {
  const std::string id = std::to_string(kNobody);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

bool RunAsNobody(const TempDir& dir, SpawnOptions* options,
                 const std::string& groups) {
  options->wrapper = AsNobody(groups);
  return RunKorvane(dir, {"--version"}, Output::kFile, false, "/dev/null",
                    *options)
             .status == 0;
}

Traced RunUntilReturn(pid_t pid, uint64_t syscall_number, int64_t rval) {
  return RunUntilReturnAccepted(
      pid, syscall_number, [rval](int64_t value) { return value == rval; });
}

namespace {

// True when |pid| runs korvane, not a wrapper that starts it: a wrapper of
// another architecture (a 64-bit shell for a 32-bit korvane) numbers its
// calls otherwise.
bool RunsKorvane(pid_t pid) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/exe", error);
  return !error && std::filesystem::equivalent(exe, KORVANE_BINARY, error);
}

// The status of a run that ended as |raw| says: its exit status, or 128 plus
// the signal that ended it.
int EndedWith(int raw) {
  return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
}

// Lets the traced run |pid|, stopped at its exec, go on, passing on the
// signals that reach it, until |stop| accepts one of korvane's system call
// exits, given the call's number and what it returned: kReturned, left
// stopped there. A wrapper's own calls are neither judged nor stopped at:
// it runs on to its exec of korvane. kEnded, reaped, with |*status| as Wait
// gives it, where the run ends first.
Traced TraceUntil(pid_t pid, const std::function<bool(uint64_t, int64_t)>& stop,
                  int* status) {
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return Traced::kUntraceable;
  if (!WIFSTOPPED(raw)) {
    *status = EndedWith(raw);
    return *status == 126 ? Traced::kUntraceable : Traced::kEnded;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  uint64_t entered = UINT64_MAX;
  int pass_on = 0;
  bool korvane = RunsKorvane(pid);
  for (;;) {
    const int resume = korvane ? PTRACE_SYSCALL : PTRACE_CONT;
    if (ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, pass_on) !=
            0 ||
        waitpid(pid, &raw, 0) != pid) {
      return Traced::kUntraceable;
    }
    if (!WIFSTOPPED(raw)) {
      *status = EndedWith(raw);
      return Traced::kEnded;
    }
    pass_on = 0;
    // An event, such as a sanitizer's runtime running korvane again or a
    // wrapper starting it: no signal to pass on.
    if (raw >> 16 != 0) {
      if (raw >> 16 == PTRACE_EVENT_EXEC) korvane = RunsKorvane(pid);
      continue;
    }
    if (WSTOPSIG(raw) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(raw);  // a signal, such as the alarm's
      continue;
    }
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
      kill(pid, SIGKILL);
      Wait(pid);
      return Traced::kUntraceable;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && korvane &&
        stop(entered, info.exit.rval)) {
      return Traced::kReturned;
    }
  }
}

}  // namespace

Traced RunUntilReturnAccepted(pid_t pid, uint64_t syscall_number,
                              const std::function<bool(int64_t)>& wanted) {
  int status = 0;
  return TraceUntil(
      pid,
      [&](uint64_t call, int64_t rval) {
        return call == syscall_number && wanted(rval);
      },
      &status);
}

Traced RunToCall(pid_t pid, uint64_t stop, uint64_t* calls, int* status) {
  *calls = 0;
  return TraceUntil(
      pid, [&](uint64_t, int64_t) { return ++*calls == stop; }, status);
}

std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path(""))) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".korvane-")) names.push_back(name);
  }
  return names;
}

void RunCase(const Case& c, const std::string& input,
             const std::string& reference) {
  TempDir dir;
  const std::string input_text = c.input.value_or(input);
  const std::string reference_text = c.reference.value_or(reference);
  const std::string in = dir.Write("input", input_text);
  const std::string ref = dir.Write("reference", reference_text);
  const std::string stdin_path = dir.Write("stdin", c.stdin_text);
  const std::string out = dir.Path("FILE");
  if (c.file) dir.Write("FILE", *c.file);
  for (const auto& [name, text] : c.files) dir.Write(name, text);
  const Placeholders values = {
      {"{in}", in}, {"{ref}", ref}, {"{out}", out}, {"{dir}", dir.Folder()}};
  Result r = RunKorvane(dir, Fill(c.args, values), Output::kFile, false,
                        stdin_path, c.spawn);
  EXPECT_EQ(r.out, Fill(c.out, values)) << c.name;
  EXPECT_EQ(r.err, Fill(c.err, values)) << c.name;
  EXPECT_EQ(r.status, c.status) << c.name;
  if (c.file_after) {
    EXPECT_EQ(ReadFile(out), *c.file_after) << c.name;
  } else {
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  EXPECT_EQ(ReadFile(in), c.input_after.value_or(input_text)) << c.name;
  EXPECT_EQ(ReadFile(ref), c.reference_after.value_or(reference_text))
      << c.name;
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
}

}  // namespace korvane::testing
