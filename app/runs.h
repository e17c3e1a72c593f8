// The ways korvane runs, each from parsed options to an exit status.
#pragma once

#include <optional>

#include "app/diagnostics.h"
#include "app/options.h"
#include "merge/error.h"
#include "merge/merge.h"

namespace korvane {

/// Merges to standard output.
int MergeToStdout(const Options& options);
/// Merges to -o FILE, replaced atomically, or left alone with --if-changed
/// when it holds the merge already; writes --depfile after.
int MergeToFile(const Options& options);
/// --check: compares FILE with the merge, and with --diff shows how they
/// differ.
int Check(const Options& options);
/// --list: prints the blocks of the library.
int List(const Options& options);

/// What the options ask of a merge, told to |diagnostics|.
MergeSettings SettingsFor(const Options& options, Diagnostics* diagnostics);
/// Reports a failed run, unless a reader that stopped reading made it fail:
/// that one wants no more output and no complaint. Returns the status.
int Failed(Error error, const Options& options);
/// The regular file that |fd| writes to, if it is one.
std::optional<OutputFileId> FileOf(int fd);

}  // namespace korvane
