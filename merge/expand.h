// The input expansion: copies an input with its directives replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "merge/block_library.h"
#include "merge/error.h"
#include "merge/insert.h"
#include "merge/io.h"
#include "merge/window.h"

namespace korvane {

/// How an input is read; tests make these small to exercise every boundary
/// on short texts.
struct InputPlan {
  /// What a stream (a pipe) is read in; the buffer grows beyond it only to
  /// hold a longer line.
  size_t read_size = 128 * 1024;
  /// How much of a mapped input is mapped at a time, beyond the line in it.
  size_t window_size = 4 << 20;
  /// Input bytes per chunk of the threaded path; a chunk holds the lines
  /// that start in it.
  size_t chunk_size = 256 * 1024;
  /// A regular file of fewer chunks than this goes through one mapped
  /// window: starting threads would cost more than they save.
  size_t min_chunks = 4;
  /// A line longer than this, and all that follows it, goes through the
  /// mapped window, which holds a long line without copying it.
  size_t max_line = 1 << 20;
  /// Threads that expand chunks, besides the one that writes them; with
  /// none, that one does both. The mapped window searches a long stretch
  /// with this many threads and one more.
  size_t workers = 0;
  /// Workers to start with the first chunk, before the writer has shown
  /// that expanding holds it back (at most |workers|).
  size_t first_workers = 0;
  /// Start one worker with the first chunk if a CPU is idle then. It reads
  /// and scans ahead while the writer writes, so plain text takes about
  /// cat's wall time, for CPU time that an idle CPU has to spare; on a busy
  /// machine the writer keeps to itself what it can do alone.
  bool first_worker_if_idle = false;
  /// Writes a chunk may make in place of directives whose blocks are
  /// rewritten (indented, or expanded in turn), before it leaves the rest of
  /// such blocks to the thread that writes: a chunk's output then keeps to a
  /// few MiB of pieces, whatever the blocks expand to.
  size_t chunk_writes = 64 * 1024;
};

/// What to expand with and how: everything an input path needs besides the
/// input and the sink.
struct Expansion {
  const BlockLibrary* library = nullptr;
  ExpandSettings settings = {};
  /// Told under --nested of what the directives of blocks meet, and with
  /// |report_missing| of each input directive whose ID no block has; may be
  /// null.
  Reports* reports = nullptr;
  /// Input lines are counted only for this.
  bool report_missing = false;
  /// Marks each block that a directive inserts; may be null.
  UsedBlocks* used = nullptr;
  InputPlan plan = {};
};

/// Takes over the writing of a block that a chunk worker ran out of room
/// for: the thread that writes the chunks finishes it in its turn.
class Unfinished {
 public:
  virtual ~Unfinished() = default;
  virtual void Defer(BlockWriter::State state) = 0;
};

/// How much a chunk worker writes in place of directives whose blocks are
/// rewritten (see BlockWriter::Rewrites), so that a chunk's memory stays
/// bounded whatever the blocks expand to.
struct ChunkRoom {
  uint64_t writes = UINT64_MAX;      ///< in 64 bits, as BlockWriter counts them
  Unfinished* unfinished = nullptr;  ///< who takes over the rest
};

/// The ways to read an input.
enum class InputPath {
  kStream,   ///< a pipe, or a file the kernel will not map: read in turn
  kMapped,   ///< a small regular file: one mapped window
  kChunked,  ///< a larger regular file: in chunks, by threads
};

/// The path for the input open at |fd|, and for a regular file in |*end|
/// the offset it is read up to: its size now.
InputPath ChooseInputPath(int fd, const InputPlan& plan, uint64_t* end);

/// Copies the input open at |fd|, from its offset on, to |out|, writing in
/// place of every line that contains "#####INSERT" the text of the block
/// named by the line's second token, or the not-found line for an ID that
/// the library lacks. Chooses the path with ChooseInputPath. Returns false
/// with |*error| set when reading or writing fails.
bool ExpandInput(int fd, const Expansion& expansion, Sink* out, Error* error);

/// The kStream path over any source of bytes.
bool ExpandStream(Source* input, const Expansion& expansion, Sink* out,
                  Error* error);

/// The kMapped path over the regular file open at |fd|, from its offset up
/// to the offset |end|: the file is mapped a window at a time, which saves
/// copying it in, and is written out through a CheckedSink. A file cut short
/// is a read error, and may raise SIGBUS, which the caller must handle.
bool ExpandMapped(int fd, uint64_t end, const Expansion& expansion, Sink* out,
                  Error* error);

/// The expansion of whatever |window| shows, which every path runs.
/// Everything written is a view into the window's data, into the library's
/// texts or into a literal, so a sink may keep the views for as long as
/// those live.
bool ExpandWindow(Window* window, const Expansion& expansion, Sink* out,
                  Error* error, const ChunkRoom& room = {});

}  // namespace korvane
