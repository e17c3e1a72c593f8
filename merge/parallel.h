// The expansion of a regular input file by several threads at once.
#pragma once

#include <cstdint>

#include "merge/error.h"
#include "merge/expand.h"
#include "merge/io.h"

namespace korvane {

/// The kChunked path, with the same output, file offset and reports as
/// ExpandMapped: the whole lines of the regular file open at |fd|, from its
/// offset up to the offset |end|, are cut into chunks, which
/// |expansion.plan.workers| threads read and expand at once while this
/// thread writes them out in order and tells of missing IDs. What follows
/// the last line feed, and a line longer than |plan.max_line| and all after
/// it, go through ExpandMapped, whose caller must handle SIGBUS.
bool ExpandInChunks(int fd, uint64_t end, const Expansion& expansion, Sink* out,
                    Error* error);

/// The kStream path with worker threads, with the same output and reports
/// as ExpandStream: this thread reads |input| in chunks of whole lines, as
/// the reads give them, which |expansion.plan.workers| threads expand while
/// this thread writes them out in order. A last line without a line feed,
/// and a line longer than |plan.max_line| and all after it, go through
/// ExpandStream.
bool ExpandStreamInChunks(Source* input, const Expansion& expansion, Sink* out,
                          Error* error);

}  // namespace korvane
