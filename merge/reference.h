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
};

/// Reads every block of |text| into |library| (views into |text|) and adds a
/// warning for each stray END line and each block left without an END line.
/// Each block keeps its own text whatever the flaws around it.
void LoadReference(std::string_view text, BlockLibrary* library,
                   std::vector<Warning>* warnings);

}  // namespace korvane
