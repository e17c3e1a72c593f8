// The merge run: reference file in, input file through, merged text out.
#pragma once

#include <functional>
#include <string>

#include "merge/io.h"
#include "merge/reference.h"

namespace korvane {

/// Called with each warning about the reference file, before any output.
using WarningHandler = std::function<void(const Warning&)>;

/// Reads the whole reference file at |referencePath| into a block library,
/// closes it, then expands the file at |inputPath| into |out|. Returns false
/// with a message in |*err| when a file cannot be opened or read, or writing
/// fails; a missing reference is reported without touching the input.
bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const WarningHandler& warn, std::string* err);

}  // namespace korvane
