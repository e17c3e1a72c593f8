// What the signals that end a run do: the output file's temporary name is
// never left behind.
#pragma once

namespace korvane {

/// Installs the handler for SIGBUS, which a mapped input cut short raises:
/// it reports a read error and exits with the failure status.
void HandleBusErrors();

/// Names the temporary file that a signal ending the run must remove, or
/// none when |path| is null. The first call also lets SIGINT, SIGTERM,
/// SIGHUP and SIGPIPE remove it before they end the process as they would
/// have (unless they are ignored, which they stay).
void RemoveOnSignal(const char* path);

}  // namespace korvane
