// The process exit statuses, chosen in app/ alone: the engine returns an
// Error, and the runs and the bus error's handler pick the status.
#pragma once

namespace korvane {

/// What the process's exit status tells.
enum ExitStatus {
  kExitSuccess = 0,     ///< merged; IDs not found do not count against it
  kExitInitFailed = 1,  ///< the process could not be set up to report
  /// the command line was not understood: an unknown option, options that
  /// conflict, or not the number of paths asked for
  kExitUsage = 2,
  /// a file could not be opened, read or written, or diff failed to run
  kExitFailure = 3,
  /// --strict: an ID was missing, a library flawed or of no block, a block
  /// inserted itself, or one went unused under --warn-unused
  kExitStrict = 4,
  kExitOutOfDate = 5,  ///< --check: FILE differs from what the merge writes
};

}  // namespace korvane
