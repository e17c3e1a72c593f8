// Runs the real merge and the model on the same texts and compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/runners.h"

namespace korvane {

/// Splits |data| at the first "\n@@@@\n" into a reference text and an input
/// text (no separator: an empty reference), merges them with the model and
/// with the engine, on every input path (EveryPath), and compares the
/// output, the warnings and the missing IDs reported. Returns false with a
/// description in |*diff| when any differs.
bool MatchesModel(std::string_view data, std::string* diff);

/// The same on |runners| alone, with the library also read and indexed by
/// |threads| threads: for generated inputs of the engine's own sizes, which
/// the few quick runners' small chunks and reads would take too long over.
bool MatchesModel(std::string_view data, const std::vector<Runner>& runners,
                  size_t threads, std::string* diff);

}  // namespace korvane
