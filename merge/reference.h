// The reference reader: turns a reference text into a block library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "merge/block_library.h"

namespace korvane {

/// A flaw in a reference text that the reader worked around.
struct Warning {
  size_t line;          ///< 1-based line the flaw is reported at.
  std::string message;  ///< What happened, in a user's words.
  size_t file = 0;      ///< Which of a library's files (see Library).
};

/// How LoadReference divides a text among threads.
struct ReadPlan {
  /// Threads that read, the caller's one included.
  size_t threads = 1;
  /// Bytes that make a thread worth starting; tests pass less.
  size_t min_region = 1 << 20;
  /// Bytes of text that later calls will load into the same library: room
  /// is made for their blocks now, as many as this text's would be for its
  /// size, so that a library of several files is not grown and copied once
  /// a file; where memory cannot hold that guess, only this text's.
  size_t bytes_to_come = 0;
};

/// Appends every block of |text| to |library| (views into |text|), and adds
/// a warning for each stray END line and each block left without an END
/// line. Each block keeps its own text whatever the flaws around it. A long
/// text is read by |plan.threads| threads, each taking a stretch that begins
/// at a BEGIN line, with the same result. The caller builds the index once
/// the last text is in.
void LoadReference(std::string_view text, BlockLibrary* library,
                   std::vector<Warning>* warnings, const ReadPlan& plan = {});

}  // namespace korvane
