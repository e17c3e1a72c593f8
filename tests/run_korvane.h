// Helpers for tests that run the built korvane binary.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

/// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The path of |name| inside the folder.
  std::string Path(const std::string& name) const;
  /// Writes |contents| to |name| and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

/// Replaces every |from| in |*s| with |to|.
void ReplaceAll(std::string* s, const std::string& from, const std::string& to);

/// The whole contents of the file at |path|.
std::string ReadFile(const std::string& path);

/// How to start korvane, beyond its arguments and streams.
struct SpawnOptions {
  bool ignore_sigpipe = false;
  /// Address space the process may map, in bytes (RLIMIT_AS); 0: no limit.
  size_t memory_limit = 0;
  /// Largest file it may write, in bytes (RLIMIT_FSIZE), so that a run that
  /// goes wrong cannot fill the disk; 0: no limit.
  size_t file_size_limit = 0;
  /// SIGALRM ends a run that takes longer, so that a test that would hang
  /// fails instead; 0: no limit.
  unsigned timeout_seconds = 0;
  /// Variables to set in its environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
  /// A command that korvane and its arguments are passed to, if not empty.
  std::vector<std::string> wrapper = {};
};

/// Starts korvane with |args| and the given descriptors as its standard
/// streams; -1 leaves that stream closed.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err,
            const SpawnOptions& options = {});

/// Waits for |pid|: its exit status, or 128 plus the signal that ended it.
int Wait(pid_t pid);

/// Opens the FIFO at |path| for writing once the run |pid| has opened it
/// for reading, or returns -1 if the run ends first or 30 seconds pass: a
/// plain open() would wait for ever for a run that never opens it.
int OpenFifoForWriting(const std::string& path, pid_t pid);

/// What a finished run left.
struct Result {
  std::string out;
  std::string err;
  int status;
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

}  // namespace korvane::testing
