// The merge run: the reference file in, the input file through, the merged
// text out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "merge/error.h"
#include "merge/expand.h"
#include "merge/io.h"
#include "merge/reference.h"

namespace korvane {

/// The regular file that the output goes to, as its descriptor stands.
struct OutputFileId {
  dev_t device;
  ino_t inode;
  bool append;      ///< opened with O_APPEND
  uint64_t offset;  ///< where the next write lands, unless appending
};

/// What a merge run is told and tells its caller.
struct MergeSettings {
  /// Each flaw of the reference, with its path, before any output.
  std::function<void(const std::string& path, const Warning&)> warning;
  /// Each directive whose ID is missing; may be left empty.
  MissingHandler missing;
  /// The output's file, when it is a regular file: an input that is the
  /// same file, with bytes left to read where the output would land on or
  /// after them, is refused (Error::kInputIsOutput) before any output.
  const OutputFileId* output = nullptr;
};

/// Reads the whole reference file at |referencePath| into a block library,
/// then expands the file at |inputPath| into |out| (see ExpandInput). A path
/// of "-" is standard input. A small regular input, and what follows a long
/// line in a large one, is mapped: the caller must handle SIGBUS. Returns false with |*error| set when a file cannot be
/// opened or read, or writing fails; a missing reference is reported
/// without touching the input.
bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeSettings& settings, Error* error);

}  // namespace korvane
