// Helpers for tests that run the built korvane binary.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

/// The usage line, as korvane prints it on standard output.
inline constexpr char kUsage[] = "Usage: Korvane input reference > output\n";

/// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The folder's own path, with no slash at its end.
  const std::string& Folder() const { return path_; }
  /// The path of |name| inside the folder.
  std::string Path(const std::string& name) const;
  /// Writes |contents| to |name|, mode 0644 whatever the umask, and returns
  /// its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

/// Replaces every |from| in |*s| with |to|.
void ReplaceAll(std::string* s, const std::string& from, const std::string& to);

/// What each placeholder of a test's table ("{in}", "{ref}"...) stands for,
/// replaced in this order.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

/// |s| with every placeholder replaced by what it stands for.
std::string Fill(std::string s, const Placeholders& values);

/// |args| with every placeholder replaced by what it stands for.
std::vector<std::string> Fill(const std::vector<std::string>& args,
                              const Placeholders& values);

/// The whole contents of the file at |path|.
std::string ReadFile(const std::string& path);

/// How to start korvane, beyond its arguments and streams.
struct SpawnOptions {
  /// SIGPIPE ignored, as a parent may leave it: writes fail with EPIPE.
  bool ignore_sigpipe = false;
  /// SIGPIPE blocked, as a parent may leave it: writes fail with EPIPE, and
  /// the signal waits.
  bool block_sigpipe = false;
  /// SIGCHLD ignored, as a parent may leave it: the kernel then reaps the
  /// run's own children before it can wait for them.
  bool ignore_sigchld = false;
  /// Standard output in non-blocking mode, as a parent that shares the pipe
  /// may leave it: writes to a full pipe then fail with EAGAIN.
  bool non_blocking_output = false;
  /// Address space the process may map, in bytes (RLIMIT_AS); 0: no limit.
  size_t memory_limit = 0;
  /// Largest file it may write, in bytes (RLIMIT_FSIZE), so that a run that
  /// goes wrong cannot fill the disk; 0: no limit.
  size_t file_size_limit = 0;
  /// Stack the process may grow to, in bytes (RLIMIT_STACK); 0: as it is.
  size_t stack_limit = 0;
  /// SIGALRM ends a run that takes longer, so that a test that would hang
  /// fails instead; 0: no limit.
  unsigned timeout_seconds = 0;
  /// Variables to set in its environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
  /// A command that korvane and its arguments are passed to, if not empty.
  std::vector<std::string> wrapper = {};
  /// Traced by the test (PTRACE_TRACEME), so that it stops at its start;
  /// status 126 if it cannot be.
  bool traced = false;
};

/// Makes |*spawn|'s wrapper start |command| last, which then starts korvane:
/// nobody's setpriv, say, inside a mount namespace without /proc.
void WrapAlso(SpawnOptions* spawn, const std::vector<std::string>& command);

/// Starts korvane with |args| and the given descriptors as its standard
/// streams; -1 leaves that stream closed.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err,
            const SpawnOptions& options = {});

/// Starts korvane with |args| for a test that steers it and waits for it:
/// standard input and output /dev/null, standard error |dir|'s "stderr".
pid_t StartRun(const TempDir& dir, const std::vector<std::string>& args,
               const SpawnOptions& options = {});

/// Makes |*options| start korvane in a mount namespace of its own whose
/// /proc is an empty folder, as a system without /proc has it: the
/// temporary file of -o then has a name from the start, and no name of one
/// of its own descriptors reaches a file. False, with |*options| as it was,
/// where that cannot be had: without root or unshare, and under the
/// sanitizers, whose runtimes need /proc.
bool WithoutProc(SpawnOptions* options);

/// nobody's user and group ID: whom a test runs korvane as where root, who
/// may do anything, would not show the fault, and whom it gives files to.
inline constexpr uid_t kNobody = 65534;

/// Why a test that gives files to other users skips where OthersMapped()
/// is false.
inline constexpr char kOnlyRootMapped[] =
    "no file may be another user's here (a user namespace that maps only "
    "root)";

/// False where files cannot be given to nobody and the other numbers the
/// tests use because no such user exists here: in a user namespace that
/// maps only root, as some containers run, where a test that needs that can
/// only skip. A chown that fails for any other reason leaves it true, so
/// that the test fails on it.
bool OthersMapped();

/// The command that runs what follows it as nobody, in nobody's group and,
/// where |groups| is not empty ("4242"), in those groups as well.
std::vector<std::string> AsNobody(const std::string& groups = "");

/// Makes |*options| start korvane as nobody, in AsNobody's |groups|. False
/// where nobody cannot run korvane from |dir|: a checkout under a folder
/// that shuts others out (root's home, say), or a system without setpriv.
bool RunAsNobody(const TempDir& dir, SpawnOptions* options,
                 const std::string& groups = "");

/// What a traced run, stopped at its exec, did when it stopped again.
enum class Traced { kReturned, kEnded, kUntraceable };

/// Lets the traced run |pid| go on until a call of |syscall_number| returns
/// |rval| (a failure as minus its errno), and leaves it stopped there:
/// kEnded if it ends first (then it is reaped), kUntraceable if it could not
/// be traced (then it is ended and reaped, and the test can only skip).
Traced RunUntilReturn(pid_t pid, uint64_t syscall_number, int64_t rval);

/// As RunUntilReturn, but stops where the call returns a value that
/// |wanted| accepts.
Traced RunUntilReturnAccepted(pid_t pid, uint64_t syscall_number,
                              const std::function<bool(int64_t)>& wanted);

/// Lets the traced run |pid|, stopped at its exec, go on until korvane's
/// |stop|th system call (counting from 1) returns, and leaves it stopped
/// there: kReturned. Or, where it makes fewer calls, runs it to its end and
/// reaps it: kEnded, with |*status| as Wait gives it. Either way |*calls| is
/// how many of korvane's calls returned. Signals that reach it are passed
/// on. kUntraceable as RunUntilReturn says.
Traced RunToCall(pid_t pid, uint64_t stop, uint64_t* calls, int* status);

/// Waits for |pid|: its exit status, or 128 plus the signal that ended it.
/// Sets |*max_rss_kib|, if given, to the most memory it held.
int Wait(pid_t pid, long* max_rss_kib = nullptr);

/// Opens the FIFO at |path| for writing once the run |pid| has opened it
/// for reading, or returns -1 if the run ends first or 30 seconds pass: a
/// plain open() would wait for ever for a run that never opens it.
int OpenFifoForWriting(const std::string& path, pid_t pid);

/// Reads |fd| to its end, closes it, and returns all it read.
std::string ReadToEnd(int fd);

/// Waits, for a minute at most, until the run |pid| has written |bytes| or
/// more to a regular file in |folder| that it holds open for writing past
/// its standard streams: -o's temporary file, made in FILE's folder. False
/// if it never does. Where the run's descriptors cannot be seen, it waits
/// 200 ms instead.
bool WaitUntilWritten(pid_t pid, const std::string& folder, off_t bytes);

/// Waits, for a minute at most, until the pipe read at |fd| takes no more:
/// every page of it is in use (as many as its writer may have made it
/// have), and the writer's next write finds it full. False if it never
/// fills.
bool WaitUntilFull(int fd);

/// What a finished run left.
struct Result {
  std::string out;       ///< standard output
  std::string err;       ///< standard error
  int status;            ///< as Wait returns it
  long max_rss_kib = 0;  ///< the most memory the run held (PipedRun)
};

/// Where a run's standard output goes.
enum class Output { kFile, kDevFull, kClosed };

/// Runs korvane to its end with standard input from |stdin_path|, collecting
/// standard output (unless it goes to /dev/full or is closed) and standard
/// error (unless closed) in files in |dir|.
Result RunKorvane(const TempDir& dir, const std::vector<std::string>& args,
                  Output output = Output::kFile, bool close_stderr = false,
                  const std::string& stdin_path = "/dev/null",
                  const SpawnOptions& options = {});

/// A run of korvane whose standard output is a pipe that the test reads,
/// and whose standard error goes to a file in |dir|. Killed, if still
/// running, when destroyed.
class PipedRun {
 public:
  /// Starts korvane with |args|, standard input from |in| (-1: closed).
  PipedRun(const TempDir& dir, const std::vector<std::string>& args,
           int in = -1, const SpawnOptions& options = {});
  ~PipedRun();
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  /// The run's process.
  pid_t pid() const { return pid_; }
  /// The reading end of the output pipe, for a test that streams it.
  int output() const { return out_; }
  /// Reads |size| bytes of the output, fewer at its end or after 30 seconds.
  std::string Read(size_t size);
  /// Closes the reading end, as a reader that goes away does.
  void CloseOutput();
  /// Reads the output to its end and waits for the run: all it wrote, the
  /// bytes that Read returned included, its standard error and its status.
  Result Finish();

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string read_;
  bool finished_ = false;
};

/// The names of the temporary files that a run may have left in |dir|.
std::vector<std::string> Leftovers(const TempDir& dir);

/// One run of korvane on small files, and everything it must leave. In
/// |args|, |out| and |err|, {in}, {ref} and {out} stand for the input, the
/// reference and the output file FILE, {dir} for their folder (no slash at
/// its end).
struct Case {
  const char* name = "";                      ///< named in each failure
  std::vector<std::string> args = {};         ///< korvane's arguments
  std::optional<std::string> input = {};      ///< none: the table's default
  std::optional<std::string> reference = {};  ///< none: the table's default
  std::optional<std::string> file = {};       ///< FILE before the run, if any
  /// More files, by name: {dir}/NAME in |args|.
  std::vector<std::pair<std::string, std::string>> files = {};
  std::string stdin_text = "";  ///< what standard input reads
  std::string out = "";         ///< standard output, as it must be
  std::string err = "";         ///< standard error, as it must be
  int status = 0;               ///< the exit status, as it must be
  std::optional<std::string> file_after = {};   ///< FILE after; none: absent
  std::optional<std::string> input_after = {};  ///< if the run changes it
  std::optional<std::string> reference_after = {};  ///< likewise
  SpawnOptions spawn = {};                          ///< how korvane is started
};

/// Runs |c| in a folder of its own, with |input| and |reference| where |c|
/// has none, and checks its standard output, standard error, status and
/// files, naming |c| in each failure; no temporary file may be left.
void RunCase(const Case& c, const std::string& input = "",
             const std::string& reference = "");

}  // namespace korvane::testing
