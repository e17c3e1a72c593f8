// A signal may end a run at any instant. Each run here is first traced to
// its end, counting the system calls korvane makes; then, for each of those
// calls in turn, run again, stopped as that call returns and sent a signal.
// Whatever the instant, FILE and DEPFILE hold their old text or the whole
// new one, no temporary file stays behind, and nothing else in the folder
// changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

constexpr char kInput[] =
    "#####INSERT a\nx\n#####INSERT b\ny\n#####INSERT c\n#####INSERT a\n";
constexpr char kMerged[] =
    "A\nx\n#####ERROR: ID b not found.\ny\n#####ERROR: ID c not found.\nA\n";
constexpr char kReference[] = "#####BEGIN a\nA\n#####END\n";
constexpr char kOldFile[] = "old\n";
constexpr char kLine[] =
    "a line of text between directives, long enough that the merge is "
    "megabytes long\n";
constexpr char kOldDepfile[] = "old: deps\n";

// A merge large enough that threads read ahead and expand while korvane's
// first thread writes: a signal may reach any of them.
std::string Repeated(const std::string& line, const std::string& text) {
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += line + text;
  return repeated;
}
const std::string kLargeInput = Repeated("#####INSERT a\n", kLine);
const std::string kLargeMerged = Repeated("A\n", kLine);

// One file in the folder, as a run may leave it.
struct Entry {
  std::string text;
  ino_t inode;
  struct timespec modified;
  mode_t mode;
};

// The umask, read without setting it: umask() tells it only by setting
// another, and a run that another thread starts meanwhile would get that
// one.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  ADD_FAILURE() << "no Umask: line in /proc/self/status";
  return 022;
}

// Every file in |dir| and its folders, by its path there; a symbolic link
// by what it holds, a folder by nothing.
std::map<std::string, Entry> Snapshot(const TempDir& dir) {
  std::map<std::string, Entry> files;
  const std::filesystem::path root = dir.Path("");
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string text;
    if (S_ISLNK(st.st_mode)) {
      text = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      text = ReadFile(e.path().string());
    }
    files[e.path().lexically_relative(root).string()] = {
        text, st.st_ino, st.st_mtim, st.st_mode & 07777};
  }
  return files;
}

// The runs that are stopped at each step.
struct StepCase {
  const char* name;
  std::vector<std::string> args;    // {in}, {ref}, {out}, {deps} as in Case
  std::optional<std::string> file;  // FILE before the run, if any
  bool depfile = false;             // DEPFILE there before, and written
  bool without_proc = false;        // in a mount namespace without /proc
  std::string input = kInput;
  std::string merged = kMerged;
  // FILE a symbolic link to "real/FILE", which the run replaces (and
  // DEPFILE one to "real/FILE.d"): the temporary files go there.
  bool linked = false;
  // How korvane is started: traced, and without /proc where asked. Made
  // once, before runs start a few at a time: WithoutProc's probe, a
  // system() call, ignores SIGINT in this whole process while it runs, and
  // a run started meanwhile would inherit that.
  SpawnOptions spawn = {.traced = true};
};

// |cases|, and each of them again without /proc where that can be had.
std::vector<StepCase> WithAndWithoutProc(std::vector<StepCase> cases) {
  SpawnOptions without_proc = {.traced = true};
  if (!WithoutProc(&without_proc)) return cases;
  for (size_t i = 0, size = cases.size(); i < size; ++i) {
    cases.push_back(cases[i]);
    cases.back().without_proc = true;
    cases.back().spawn = without_proc;
  }
  return cases;
}

std::vector<StepCase> Cases() {
  const std::vector<StepCase> with_proc = {
      {"-o over an existing FILE", {"-o", "{out}", "{in}", "{ref}"}, kOldFile},
      {"-o where FILE does not exist",
       {"-o", "{out}", "{in}", "{ref}"},
       std::nullopt},
      {"-o with --depfile",
       {"-o", "{out}", "--depfile={deps}", "{in}", "{ref}"},
       kOldFile,
       true},
      {"--if-changed, FILE holding the merge",
       {"--if-changed", "-o", "{out}", "{in}", "{ref}"},
       kMerged},
      {"--if-changed, FILE not holding it",
       {"--if-changed", "-o", "{out}", "{in}", "{ref}"},
       kOldFile},
      {"-o with --depfile, a merge that threads make",
       {"-o", "{out}", "--depfile={deps}", "{in}", "{ref}"},
       kOldFile,
       true,
       false,
       kLargeInput,
       kLargeMerged},
      {"--if-changed, FILE holding a merge that threads make",
       {"--if-changed", "-o", "{out}", "{in}", "{ref}"},
       kLargeMerged,
       false,
       false,
       kLargeInput,
       kLargeMerged},
      {.name = "-o with --depfile, FILE and DEPFILE links to another folder",
       .args = {"-o", "{out}", "--depfile={deps}", "{in}", "{ref}"},
       .file = kOldFile,
       .depfile = true,
       .linked = true},
      {"--if-changed with --depfile, FILE holding the merge",
       {"--if-changed", "-o", "{out}", "--depfile={deps}", "{in}", "{ref}"},
       kMerged,
       true},
  };
  return WithAndWithoutProc(with_proc);
}

// A folder laid out for |c|, its paths, and korvane's arguments in it.
struct Layout {
  TempDir dir;
  TempDir err_dir;  // standard error, outside the folder watched
  std::string in, ref, out, deps, err;
  std::vector<std::string> args;
  explicit Layout(const StepCase& c) : linked(c.linked) {
    in = dir.Write("input", c.input);
    ref = dir.Write("reference", kReference);
    out = dir.Path("FILE");
    deps = dir.Path("FILE.d");
    err = err_dir.Path("stderr");
    if (c.linked) {
      std::filesystem::create_directory(dir.Path("real"));
      std::filesystem::create_symlink("real/FILE", out);
      std::filesystem::create_symlink("real/FILE.d", deps);
    }
    if (c.file) dir.Write(Target("FILE"), *c.file);
    if (c.depfile) dir.Write(Target("FILE.d"), kOldDepfile);
    args =
        Fill(c.args,
             {{"{in}", in}, {"{ref}", ref}, {"{out}", out}, {"{deps}", deps}});
  }
  // Where in the folder the file |name| is written.
  std::string Target(const std::string& name) const {
    return linked ? "real/" + name : name;
  }
  bool linked;
  // DEPFILE's text once the run has written it.
  std::string NewDepfile() const { return out + ": " + in + " " + ref + "\n"; }
};

// Starts |c|'s run in |layout|, traced, with its standard error to a file.
pid_t Start(const StepCase& c, const Layout& layout) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int err =
      open(layout.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = Spawn(layout.args, null, null, err, c.spawn);
  close(null);
  close(err);
  return pid;
}

// The steps to stop at, of |calls|: each |every|th of them (and the first),
// or where there are many, a few hundred spread evenly over them; and each
// of the last 30.
std::vector<uint64_t> Steps(uint64_t calls, uint64_t every = 1) {
  const uint64_t most = 300;
  const uint64_t stride = std::max<uint64_t>(every, (calls + most - 1) / most);
  std::vector<uint64_t> steps;
  for (uint64_t n = 1; n <= calls; ++n) {
    if (n % stride == 0 || n + 30 > calls || n == 1) steps.push_back(n);
  }
  return steps;
}

// Checks what the run of |c| that |signal_number| ended at step |n| left in
// |layout|'s folder, against |before|, and its |status|. SIGKILL, which
// nothing can catch, may leave a temporary file and ends the run as it
// stands; every other signal must remove that file. A signal sent at a
// stop at a call's return is pending as the call returns, so it reaches
// korvane before its exit, whose call never returns (it may wait while
// korvane holds the signals back, which it lets through again before it
// exits): the status is always 128+signal, even where FILE and DEPFILE
// are in place already. A run that exits 0 let the signal go unheeded.
void CheckStep(const StepCase& c, int signal_number, uint64_t n,
               const Layout& layout, const std::map<std::string, Entry>& before,
               int status) {
  const std::string where = std::string(c.name) +
                            (c.without_proc ? ", without /proc" : "") +
                            ": signal " + std::to_string(signal_number) +
                            " at call " + std::to_string(n);
  const std::map<std::string, Entry> after = Snapshot(layout.dir);
  const bool killed = signal_number == SIGKILL;
  for (const auto& [name, entry] : after) {
    if (name == layout.Target("FILE") || name == layout.Target("FILE.d")) {
      continue;
    }
    if (std::filesystem::path(name).filename().string().starts_with(
            ".korvane-")) {
      EXPECT_TRUE(killed) << where << ": left " << name;
      continue;
    }
    auto was = before.find(name);
    if (was == before.end()) {
      ADD_FAILURE() << where << ": made " << name;
      continue;
    }
    EXPECT_EQ(entry.text, was->second.text) << where << ": " << name;
  }
  for (const auto& [name, entry] : before) {
    EXPECT_TRUE(after.count(name)) << where << ": removed " << name;
  }
  // FILE: as it was, or the merge.
  const auto file = after.find(layout.Target("FILE"));
  const auto file_before = before.find(layout.Target("FILE"));
  bool file_done = false;
  if (file == after.end()) {
    EXPECT_FALSE(c.file) << where << ": FILE is gone";
  } else {
    file_done = file->second.text == c.merged;
    const bool old = c.file && file->second.text == *c.file;
    EXPECT_TRUE(file_done || old)
        << where << ": FILE holds \"" << file->second.text << "\"";
    if (old && file_before != before.end()) {
      EXPECT_EQ(file->second.inode, file_before->second.inode) << where;
    }
    // Old or new, FILE has its mode: 0644, as the test made it, or what
    // the umask gives a new one.
    EXPECT_EQ(file->second.mode, c.file ? 0644u : 0666u & ~CurrentUmask())
        << where;
  }
  // --if-changed leaves a FILE that holds the merge untouched.
  if (c.file && *c.file == c.merged && file != after.end() &&
      file_before != before.end()) {
    EXPECT_EQ(file->second.inode, file_before->second.inode) << where;
    EXPECT_EQ(file->second.modified.tv_nsec,
              file_before->second.modified.tv_nsec)
        << where;
    EXPECT_EQ(file->second.modified.tv_sec, file_before->second.modified.tv_sec)
        << where;
  }
  // DEPFILE: as it was, or the new rule, and that only once FILE is the
  // merge.
  bool depfile_done = !c.depfile;
  if (c.depfile) {
    const auto deps = after.find(layout.Target("FILE.d"));
    if (deps == after.end()) {
      ADD_FAILURE() << where << ": DEPFILE is gone";
    } else {
      depfile_done = deps->second.text == layout.NewDepfile();
      EXPECT_TRUE(depfile_done || deps->second.text == kOldDepfile)
          << where << ": DEPFILE holds \"" << deps->second.text << "\"";
      EXPECT_TRUE(!depfile_done || file_done)
          << where << ": DEPFILE written before FILE";
    }
  } else {
    EXPECT_FALSE(after.count(layout.Target("FILE.d"))) << where;
  }
  EXPECT_EQ(status, 128 + signal_number) << where;
  EXPECT_EQ(ReadFile(layout.err), "") << where;
}

// How many calls |c|'s run makes, traced to its end; 0 where korvane
// cannot be traced. The run must succeed and leave what it should.
uint64_t CountCalls(const StepCase& c) {
  Layout layout(c);
  const pid_t pid = Start(c, layout);
  uint64_t calls = 0;
  int status = -1;
  const Traced traced = RunToCall(pid, 0, &calls, &status);
  if (traced == Traced::kUntraceable) return 0;
  EXPECT_EQ(traced, Traced::kEnded) << c.name;
  EXPECT_EQ(status, 0) << c.name;
  EXPECT_EQ(ReadFile(layout.out), c.merged) << c.name;
  if (c.depfile) {
    EXPECT_EQ(ReadFile(layout.deps), layout.NewDepfile());
  }
  EXPECT_EQ(ReadFile(layout.err), "") << c.name;
  return calls;
}

// Runs |c| again, stops it at call |n|, sends it |signal_number|, lets it
// go and checks what it left; false where it could not be stopped there.
bool SignalAtStep(const StepCase& c, uint64_t n, int signal_number) {
  Layout layout(c);
  const std::map<std::string, Entry> before = Snapshot(layout.dir);
  const pid_t pid = Start(c, layout);
  uint64_t calls = 0;
  int status = -1;
  const Traced traced = RunToCall(pid, n, &calls, &status);
  if (traced != Traced::kReturned) {
    // A call made in the counted run may not come again (a thread's wait
    // that ends sooner): the run has ended as it would without a signal.
    EXPECT_EQ(status, 0) << c.name << " at call " << n;
    return false;
  }
  kill(pid, signal_number);
  if (signal_number != SIGKILL) ptrace(PTRACE_DETACH, pid, nullptr, 0);
  status = Wait(pid);
  CheckStep(c, signal_number, n, layout, before, status);
  return true;
}

// Calls |step| with each of |steps|, a few at a time: a run traced at
// every call takes milliseconds, mostly waiting for its tracer. Each
// thread traces the runs it starts, as ptrace requires.
void ForEachStep(const std::vector<uint64_t>& steps,
                 const std::function<void(uint64_t)>& step) {
  std::atomic<size_t> next = 0;
  std::vector<std::thread> threads;
  const unsigned count =
      std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      for (size_t at; (at = next++) < steps.size();) step(steps[at]);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// True where korvane can be traced at each of its calls in good time:
// not under the sanitizers, whose runtimes make thousands of calls of
// their own before korvane's first.
bool Traceable() {
#if defined(KORVANE_SANITIZED)
  return false;
#endif
  uint64_t calls = 0;
  int status = -1;
  SpawnOptions options = {.traced = true};
  const pid_t pid = Spawn({"--version"}, -1, -1, -1, options);
  return RunToCall(pid, 0, &calls, &status) == Traced::kEnded && calls > 0;
}

constexpr char kUntraceable[] =
    "korvane cannot be traced here, or not at each call in good time (under "
    "the sanitizers)";

// Each signal that ends a run and is caught: SIGTERM at every step, then
// SIGINT, SIGHUP, SIGPIPE, SIGALRM and SIGUSR1 in turn at every fourth.
TEST(SignalSteps, CaughtSignalAtEveryCallLeavesFileOldOrWhole) {
  if (!Traceable()) GTEST_SKIP() << kUntraceable;
  for (const StepCase& c : Cases()) {
    const uint64_t calls = CountCalls(c);
    ASSERT_GT(calls, 0u) << c.name;
    ForEachStep(Steps(calls), [&](uint64_t n) { SignalAtStep(c, n, SIGTERM); });
    const int others[] = {SIGINT, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1};
    ForEachStep(Steps(calls, 4), [&](uint64_t n) {
      SignalAtStep(c, n, others[n % std::size(others)]);
    });
  }
}

// SIGKILL cannot be caught: it may leave a named temporary file behind,
// but never a FILE or DEPFILE that is neither old nor whole.
TEST(SignalSteps, KillAtEveryCallLeavesFileOldOrWhole) {
  if (!Traceable()) GTEST_SKIP() << kUntraceable;
  for (const StepCase& c : Cases()) {
    const uint64_t calls = CountCalls(c);
    ASSERT_GT(calls, 0u) << c.name;
    ForEachStep(Steps(calls), [&](uint64_t n) { SignalAtStep(c, n, SIGKILL); });
  }
}

// A reader of standard output that goes away at any step: the run ends at
// its next write, with SIGPIPE (or status 3 where SIGPIPE is ignored or
// blocked), or with status 0 where the reader had the whole merge already;
// never with a message, and leaving the folder as it was.
TEST(SignalSteps, ReaderGoneAtEveryCallEndsTheRunQuietly) {
  if (!Traceable()) GTEST_SKIP() << kUntraceable;
  const struct {
    const char* name;
    bool ignore;
    bool block;
    int cut;  // the status of a run whose reader went away early
  } cases[] = {
      {"SIGPIPE at its default", false, false, 128 + SIGPIPE},
      {"SIGPIPE ignored", true, false, 3},
      {"SIGPIPE blocked", false, true, 3},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    uint64_t calls = 0;
    for (uint64_t n = 0; n == 0 || n <= calls; ++n) {
      TempDir dir;
      TempDir err_dir;
      const std::string in = dir.Write("input", kInput);
      const std::string ref = dir.Write("reference", kReference);
      const std::map<std::string, Entry> before = Snapshot(dir);
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      const int err = open(err_dir.Path("stderr").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      SpawnOptions options = {
          .ignore_sigpipe = c.ignore, .block_sigpipe = c.block, .traced = true};
      const pid_t pid = Spawn({in, ref}, -1, fds[1], err, options);
      close(fds[1]);
      close(err);
      uint64_t made = 0;
      int status = -1;
      const Traced traced = RunToCall(pid, n, &made, &status);
      ASSERT_NE(traced, Traced::kUntraceable) << name;
      const std::string where = name + " at call " + std::to_string(n);
      std::string got;
      if (n == 0) {
        // The counting run: read to its end.
        ASSERT_EQ(traced, Traced::kEnded) << where;
        calls = made;
        got = ReadToEnd(fds[0]);
        EXPECT_EQ(got, kMerged) << where;
        EXPECT_EQ(status, 0) << where;
        continue;
      }
      if (traced != Traced::kReturned) {
        close(fds[0]);
        continue;
      }
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      got = ReadToEnd(fds[0]);
      ptrace(PTRACE_DETACH, pid, nullptr, 0);
      status = Wait(pid);
      EXPECT_EQ(got, std::string(kMerged).substr(0, got.size())) << where;
      if (got == kMerged) {
        EXPECT_EQ(status, 0) << where;
      } else {
        EXPECT_EQ(status, c.cut) << where << ": read \"" << got << "\"";
      }
      EXPECT_EQ(ReadFile(err_dir.Path("stderr")), "") << where;
      const std::map<std::string, Entry> after = Snapshot(dir);
      EXPECT_EQ(after.size(), before.size()) << where;
      for (const auto& [file, entry] : before) {
        EXPECT_TRUE(after.count(file) && after.at(file).text == entry.text)
            << where << ": " << file;
      }
    }
  }
}

// What a --check run stopped at a call wrote and ended with.
struct Checked {
  std::string out;
  int status;
};

// Runs the --check case |c|, stopped at call |n| (0: none) and sent
// |signal_number| there, with its standard output a pipe read to its end,
// which waits for diff too; false where it could not be stopped there.
bool RunCheck(const StepCase& c, uint64_t n, int signal_number,
              const Layout& layout, uint64_t* calls, Checked* checked) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err =
      open(layout.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = Spawn(layout.args, null, fds[1], err, c.spawn);
  close(null);
  close(err);
  close(fds[1]);
  checked->status = -1;
  const Traced traced = RunToCall(pid, n, calls, &checked->status);
  if (traced == Traced::kReturned) {
    kill(pid, signal_number);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    checked->status = Wait(pid);
  }
  checked->out = ReadToEnd(fds[0]);
  // The diff names FILE, in a folder of each run's own.
  ReplaceAll(&checked->out, layout.dir.Path(""), "{dir}/");
  return traced == Traced::kReturned;
}

// --check writes nothing, and with --diff prints the diff only of a whole
// merge: a signal at any call leaves FILE as it was, contents, times and
// inode, makes no file, and prints no diff but a part of the right one
// (diff's own output, which korvane copies out, cut where the signal came);
// the signal ends the run.
TEST(SignalSteps, SignalAtEveryCallOfACheckChangesNothing) {
  if (!Traceable()) GTEST_SKIP() << kUntraceable;
  const std::vector<StepCase> cases = {
      {"--check, FILE holding the merge",
       {"--check", "-o", "{out}", "{in}", "{ref}"},
       kMerged},
      {"--check, FILE not holding it",
       {"--check", "-o", "{out}", "{in}", "{ref}"},
       kOldFile},
      {"--check --diff, FILE not holding it",
       {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
       kOldFile},
      {"--check --diff, no FILE",
       {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
       std::nullopt},
  };
  for (const StepCase& c : WithAndWithoutProc(cases)) {
    const std::string name =
        std::string(c.name) + (c.without_proc ? ", without /proc" : "");
    uint64_t calls = 0;
    Checked whole;
    {
      Layout layout(c);
      RunCheck(c, 0, 0, layout, &calls, &whole);
      ASSERT_GT(calls, 0u) << name;
      EXPECT_EQ(whole.status, c.file && *c.file == kMerged ? 0 : 5) << name;
    }
    ForEachStep(Steps(calls), [&](uint64_t n) {
      const int signal_number = n % 2 ? SIGTERM : SIGINT;
      const std::string where = name + ": signal " +
                                std::to_string(signal_number) + " at call " +
                                std::to_string(n);
      Layout layout(c);
      const std::map<std::string, Entry> before = Snapshot(layout.dir);
      uint64_t made = 0;
      Checked checked;
      if (!RunCheck(c, n, signal_number, layout, &made, &checked)) return;
      EXPECT_EQ(checked.status, 128 + signal_number) << where;
      EXPECT_EQ(checked.out, whole.out.substr(0, checked.out.size())) << where;
      const std::map<std::string, Entry> after = Snapshot(layout.dir);
      EXPECT_EQ(after.size(), before.size()) << where;
      for (const auto& [file, entry] : before) {
        const auto now = after.find(file);
        ASSERT_NE(now, after.end()) << where << ": removed " << file;
        EXPECT_EQ(now->second.text, entry.text) << where << ": " << file;
        EXPECT_EQ(now->second.inode, entry.inode) << where << ": " << file;
        EXPECT_EQ(now->second.modified.tv_nsec, entry.modified.tv_nsec)
            << where << ": " << file;
      }
    });
  }
}

}  // namespace
}  // namespace korvane::testing
