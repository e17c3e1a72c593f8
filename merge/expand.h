// The input expansion: copies an input text with its directives replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "merge/block_library.h"
#include "merge/error.h"
#include "merge/io.h"
#include "merge/window.h"

namespace korvane {

/// How much input ExpandInput reads at a time; the buffer grows beyond it
/// only to hold a longer line.
inline constexpr size_t kExpandReadSize = 128 * 1024;

/// Called for each directive whose ID the library lacks, with the directive's
/// 1-based line number.
using MissingHandler = std::function<void(size_t line, std::string_view id)>;

/// The expansion over any window onto the input: see ExpandInput. Everything
/// written is a view into the window's data, into the library's texts or
/// into a literal, so a sink may keep the views for as long as those live.
/// A long stretch without a directive, as in a long line, is searched by up
/// to |threads| threads.
bool ExpandWindow(Window* window, const BlockLibrary& library, Sink* out,
                  const MissingHandler& missing, Error* error,
                  size_t threads = 1);

/// Copies |input| to |out|, writing in place of every line that contains
/// "#####INSERT" the text of the block named by the line's second token, or
/// the not-found line for an ID that |library| lacks, which is also passed to
/// |missing| unless it is empty (lines are counted only then). Returns false
/// with |*error| set when reading or writing fails. Tests pass a small
/// |buffer_size| to exercise the growth of the buffer on short texts.
bool ExpandInput(Source* input, const BlockLibrary& library, Sink* out,
                 const MissingHandler& missing, Error* error,
                 size_t buffer_size = kExpandReadSize);

/// How much of a mapped input ExpandMapped maps at a time, beyond the line
/// it is in.
inline constexpr size_t kMapWindowSize = 4 << 20;

/// For ExpandMapped: read to the size the file has now.
inline constexpr uint64_t kSizeNow = ~uint64_t{0};

/// ExpandInput over the regular file open at |fd|, from its current offset
/// up to the offset |end|: the file is mapped a window at a time, which
/// saves copying it in, and long stretches of plain text are written from
/// the file itself (see CheckedSink). A file cut short is a read error, and
/// may raise SIGBUS, which the caller must handle. Tests pass a small
/// |window_size| to exercise the moving of the window.
bool ExpandMapped(int fd, const BlockLibrary& library, Sink* out,
                  const MissingHandler& missing, Error* error,
                  size_t window_size = kMapWindowSize, size_t threads = 1,
                  uint64_t end = kSizeNow);

}  // namespace korvane
