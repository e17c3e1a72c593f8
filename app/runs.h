// The ways korvane runs, each from parsed options to an exit status.
#pragma once

#include "app/diagnostics.h"
#include "app/options.h"
#include "merge/error.h"
#include "merge/io.h"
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

/// Reports a failed run, unless a reader that stopped reading made it fail:
/// that one wants no more output and no complaint. Returns the status.
int Failed(Error error, const Options& options);
/// Merges the input and the reference into |out| as |options| ask, telling
/// |*diagnostics| what it meets. |written| is the descriptor that |out|
/// writes to (-1: none), refused where it lands on the input's unread bytes.
bool MergeInto(const Options& options, Sink* out, int written,
               Diagnostics* diagnostics, Error* error);

}  // namespace korvane
