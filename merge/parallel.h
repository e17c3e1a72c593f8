// The expansion of a regular input file by several threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "merge/block_library.h"
#include "merge/error.h"
#include "merge/expand.h"
#include "merge/io.h"

namespace korvane {

/// How ExpandInParallel divides the work.
struct ParallelPlan {
  /// Threads that expand, besides the caller's, which writes; with none,
  /// the caller's thread does both.
  size_t workers = 4;
  /// Input bytes per chunk; a chunk holds the lines that start in it.
  size_t chunk_size = 256 * 1024;
  /// A line longer than this, and all that follows it, is expanded by
  /// ExpandMapped, which holds a long line without copying it.
  size_t max_line = 1 << 20;
};

/// ExpandMapped, with the same output, file offset and reports: the whole
/// lines of the regular file open at |fd| are cut into chunks, which
/// |plan.workers| threads read and expand at once while this thread writes
/// them out in order and calls |missing|. What follows the last line feed,
/// anything added to the file meanwhile, and a file of fewer than four
/// chunks are expanded by ExpandMapped, whose caller must handle SIGBUS.
bool ExpandInParallel(int fd, const BlockLibrary& library, Sink* out,
                      const MissingHandler& missing, Error* error,
                      const ParallelPlan& plan = {});

}  // namespace korvane
