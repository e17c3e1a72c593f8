// --check, and with --diff the unified diff from FILE to the merge, made by
// diff(1) from diffutils, which reads the merge through a pipe.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/output_file.h"
#include "app/runs.h"
#include "app/signals.h"
#include "app/texts.h"
#include "merge/io.h"

extern char** environ;

namespace korvane {

namespace {

// The descriptor that diff reads the checked FILE from.
constexpr int kCheckedInDiff = 3;

// Where diff reads FILE: from the descriptor the check opened, |checked|,
// where it is passed on |by_descriptor|, else by its name. A missing FILE
// diffs against nothing; diff would take a FILE named "-" for its standard
// input, the merge.
std::string CheckedName(const std::string& file, int checked,
                        bool by_descriptor) {
  return checked < 0     ? "/dev/null"
         : by_descriptor ? ProcPath(kCheckedInDiff)
         : file == "-"   ? "./-"
                         : file;
}

// diff's arguments: the unified diff from FILE, read at |checked_name|, to
// its standard input, the merge, each labelled with FILE's name.
std::vector<std::string> DiffArguments(const std::string& file,
                                       const std::string& checked_name) {
  return {"diff", "-u",         "--label",
          file,   "--label",    MergedLabelText(file),
          "--",   checked_name, "-"};
}

// Makes |*attributes| start diff with |mask|, korvane's own signal mask, but
// SIGPIPE at its default and let through. SIGPIPE, ignored here while diff
// is fed, ends diff as it would any filter whose reader went away (korvane
// --diff | head), quietly; so it is not left blocked either, as korvane's
// parent may have left it.
void SetDiffSignals(posix_spawnattr_t* attributes, const sigset_t& mask) {
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes, &default_signals);
  sigset_t diff_mask = mask;
  sigdelset(&diff_mask, SIGPIPE);
  posix_spawnattr_setsigmask(attributes, &diff_mask);
  posix_spawnattr_setflags(attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// A diff(1) that reads the merge on its standard input and writes the
// unified diff from FILE to it on korvane's standard output.
class Diff {
 public:
  Diff() = default;
  Diff(const Diff&) = delete;
  Diff& operator=(const Diff&) = delete;
  // A run that ends while diff still reads (memory that ran out) ends it
  // too, before it can print the diff of a merge cut short.
  ~Diff() {
    if (pid_ > 0) Abandon();
  }
  // Starts it; false, with nothing started, when it cannot be. diff would
  // fail on a standard output in non-blocking mode once it is full, and
  // whoever shares korvane's may set that mode at any time, before diff
  // writes or while it does: diff writes to a pipe that Finish copies out,
  // waiting where korvane's own output waits.
  bool Start(const std::string& file, int checked) {
    // Off the stack, which a small RLIMIT_STACK leaves no room for it on.
    relay_buffer_.resize(64 * 1024);
    // diff reads the FILE that the check opened, |checked|, not whatever
    // has its name by the time diff starts: another process may have
    // replaced it meanwhile, and the diff would then contradict the
    // verdict. It reaches it through /proc; without that, by its name.
    const bool by_descriptor = checked >= 0 && ProcReaches();
    // Made first: memory that runs out for them then leaves no pipes and
    // no actions behind, nor the signals held.
    std::vector<std::string> args =
        DiffArguments(file, CheckedName(file, checked, by_descriptor));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    int outs[2];
    if (pipe2(outs, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each action takes memory to add: a diff started without one would
    // read korvane's own standard input, or write past the relay.
    bool ready =
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, outs[1], STDOUT_FILENO) == 0;
    if (by_descriptor) {
      ready = ready && posix_spawn_file_actions_adddup2(&actions, checked,
                                                        kCheckedInDiff) == 0;
    }
    const bool spawned = ready && Spawn(actions, argv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    close(outs[1]);
    if (!spawned) {
      pid_ = -1;
      close(fds[1]);
      close(outs[0]);
      return false;
    }
    to_ = fds[1];
    from_ = outs[0];
    return true;
  }
  int input() const { return to_; }
  // How it ended.
  enum class End { kDone, kFailed, kReaderGone };
  // Ends its input and waits for it: kDone when it ran and found no trouble
  // (status 0, the same, or 1, different).
  End Finish() {
    close(to_);
    // It has the whole merge now: what it prints is right, whatever ends
    // the run meanwhile.
    EndOnSignal(0);
    const End relayed = Relay();
    const int status = Wait();
    // A relay that failed closed the pipe on a diff that may still have been
    // writing: its SIGPIPE then tells of korvane's write error, not of a
    // reader that went away.
    if (relayed != End::kDone) return relayed;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
      return End::kReaderGone;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? End::kDone
                                                         : End::kFailed;
  }
  // Ends it before its input ends: diff writes no text diff until it has
  // read the whole merge, so a merge that failed shows none of its first
  // part.
  void Abandon() {
    kill(pid_, SIGKILL);
    EndOnSignal(0);
    close(to_);
    if (from_ >= 0) close(from_);
    Wait();
  }

 private:
  // Starts diff, which the signals that end the run then end too.
  bool Spawn(const posix_spawn_file_actions_t& actions, char* const* argv) {
    // Every signal waits until diff is known to those handlers.
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_mask);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    SetDiffSignals(&attributes, old_mask);
    const int spawned =
        posix_spawnp(&pid_, "diff", &actions, &attributes, argv, environ);
    if (spawned == 0) EndOnSignal(pid_);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0;
  }

  // Copies what diff writes to standard output, waiting where that is full
  // as korvane's own output does; then closes the pipe, so that a diff not
  // done writing ends by SIGPIPE rather than wait for ever. diff writes no
  // text diff before it has read the whole merge, and of binary files one
  // line, so it cannot fill the pipe while korvane still feeds it; and
  // nothing that it wrote of a merge that fails or is cut short goes out.
  End Relay() {
    FdSource from(from_);
    FdSink out(STDOUT_FILENO, 0);
    End end = End::kDone;
    char* const buf = relay_buffer_.data();
    for (size_t got = 0; end == End::kDone;) {
      if (!from.Read(buf, relay_buffer_.size(), &got)) {
        end = End::kFailed;
      } else if (got == 0) {
        break;
      } else if (!out.Write({buf, got})) {
        end = out.failure() == Error::kReaderGone ? End::kReaderGone
                                                  : End::kFailed;
      }
    }
    close(from_);
    from_ = -1;
    return end;
  }

  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;                   // diff's output, which goes through korvane
  std::vector<char> relay_buffer_;  // what Relay copies it through
};

// Opens FILE, |file|, to compare the merge with: |*fd| stays -1 and
// |*missing| is set where there is no FILE, which is out of date whatever
// the merge writes. False, told with |cannot_read|, when FILE cannot be
// read or is not a regular file.
bool OpenChecked(const std::string& file, const std::string& cannot_read,
                 int* fd, bool* missing) {
  // Opened without blocking, or a FIFO would wait for a writer for ever.
  *fd = OpenPath(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  *missing = *fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (*fd < 0 && !*missing) {
    Report(cannot_read);
    return false;
  }
  struct stat st;
  if (*fd >= 0 && (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    // A FIFO or a device holds no fixed text to compare with.
    close(*fd);
    *fd = -1;
    Report(NotRegularFileText(file));
    Report(cannot_read);
    return false;
  }
  if (*fd >= 0) fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

// Ends |*diff| once the merge is done: fed to its end through |*to_diff|
// when the merge is |whole|, otherwise abandoned, so that no diff of a merge
// that failed, or of a FILE that could not be read, is printed.
Diff::End EndDiff(Diff* diff, FdSink* to_diff, bool whole) {
  if (!whole) {
    diff->Abandon();
    return Diff::End::kDone;
  }
  to_diff->Flush();
  return diff->Finish();
}

// The status of a check whose diff ended as |diffed|, kFailed or
// kReaderGone, with SIGPIPE ignored by |*no_sigpipe|.
int DiffFailed(Diff::End diffed, Disposition* no_sigpipe) {
  if (diffed == Diff::End::kReaderGone) {
    // Stops as korvane stops when its own reader goes away: ended by
    // SIGPIPE, or where that is ignored, status 3 without a word.
    no_sigpipe->Restore();
    raise(SIGPIPE);
    return kExitFailure;
  }
  Report(kDiffFailed);
  return kExitFailure;
}

}  // namespace

int Check(const Options& options) {
  const std::string file = options.output;
  const std::string cannot_read = CheckedUnreadableText(file);
  // Made before the merge, as |cannot_read| is: the verdict must not need
  // memory once the merge is done.
  const std::string out_of_date = OutOfDateText(file);
  int fd = -1;
  bool missing = false;
  if (!OpenChecked(file, cannot_read, &fd, &missing)) return kExitFailure;
  // A missing FILE is out of date whatever the merge writes; it is still run
  // for the strict verdict and the read errors.
  FdSource existing(fd);
  StringSource nothing("");
  CompareSink compare(missing ? static_cast<Source*>(&nothing) : &existing);
  // SIGPIPE must not end the run while it feeds diff, which may stop
  // reading early: a write then fails, and the check goes on.
  Disposition no_sigpipe(SIGPIPE, SIG_IGN);
  // The run waits for diff to learn how it ended: where korvane's parent
  // left SIGCHLD ignored, the kernel would reap diff at once, and a diff
  // that failed or was ended by SIGPIPE would pass for one that ran.
  Disposition waitable_children(SIGCHLD, SIG_DFL);
  Diff diff;
  if (options.diff && !diff.Start(file, fd)) {
    if (fd >= 0) close(fd);
    Report(kDiffUnstartable);
    return kExitFailure;
  }
  FdSink to_diff(diff.input());
  TeeSink tee(&compare, &to_diff);
  Diagnostics diagnostics(options);
  Error error = Error::kNone;
  // The diff goes to standard output, which may be the input's file: as a
  // merge to it would, it is refused before anything is written, rather
  // than written over the input.
  bool ok =
      MergeInto(options, options.diff ? static_cast<Sink*>(&tee) : &compare,
                options.diff ? STDOUT_FILENO : -1, &diagnostics, &error);
  diagnostics.Flush();
  bool same = ok && !missing && compare.Same();
  if (fd >= 0) close(fd);
  const Diff::End diffed =
      options.diff ? EndDiff(&diff, &to_diff, ok && !compare.read_error())
                   : Diff::End::kDone;
  if (!ok) return Failed(error, options);
  if (compare.read_error()) {
    Report(cannot_read);
    return kExitFailure;
  }
  if (diffed != Diff::End::kDone) return DiffFailed(diffed, &no_sigpipe);
  if (diagnostics.strict_failed()) return kExitStrict;
  if (!same) {
    Report(out_of_date);
    return kExitOutOfDate;
  }
  return kExitSuccess;
}

}  // namespace korvane
