// The input expansion: copies an input text with its directives replaced.
#pragma once

#include <string>

#include "merge/block_library.h"
#include "merge/io.h"

namespace korvane {

/// Copies |input| to |out|, writing in place of every line that contains
/// "#####INSERT" the text of the block named by the line's second token, or
/// the not-found line for an ID that |library| lacks. Returns false with
/// |*err| set when reading or writing fails.
bool ExpandInput(Source* input, const BlockLibrary& library, Sink* out,
                 std::string* err);

}  // namespace korvane
