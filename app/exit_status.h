// The process exit statuses, chosen in main alone.
#pragma once

namespace korvane {

/// What the process's exit status tells.
enum ExitStatus {
  kExitSuccess = 0,     ///< merged; IDs not found do not count against it
  kExitInitFailed = 1,  ///< the process could not be set up to report
  kExitUsage = 2,       ///< the arguments were not two paths
  kExitFailure = 3,     ///< a file could not be opened, read or written
  kExitStrict = 4,      ///< --strict: an ID was missing or the reference flawed
  kExitOutOfDate = 5,   ///< --check: FILE differs from what the merge writes
};

}  // namespace korvane
