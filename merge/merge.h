// The merge run: the reference file in, the input file through, the merged
// text out; and the listing of a library's blocks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "merge/error.h"
#include "merge/expand.h"
#include "merge/io.h"
#include "merge/reference.h"

namespace korvane {

/// The regular file that the output goes to, as its descriptor stands.
struct OutputFileId {
  dev_t device;     ///< the filesystem it is on
  ino_t inode;      ///< the file there
  bool append;      ///< opened with O_APPEND
  uint64_t offset;  ///< where the next write lands, unless appending
};

/// A line of a library file: its path as given, and the line.
struct Place {
  std::string_view path;  ///< the library's path, as given
  size_t line;            ///< counted from 1
};

/// A block of the library, for --list and --warn-unused.
struct BlockInfo {
  std::string_view id;  ///< as its BEGIN line writes it
  Place place;          ///< of its BEGIN line
  /// Shadowed: an earlier block has the same ID, as lookups compare them,
  /// and |found| is where that block, the one a lookup finds, is.
  bool shadowed;
  Place found;
  bool used;  ///< inserted by a directive that was expanded
};

/// What a merge run tells its caller besides the output, in the order it
/// happens. Each does nothing unless the caller overrides it.
class MergeListener {
 public:
  virtual ~MergeListener() = default;
  /// A flaw of a library file, before any output.
  virtual void Flaw(std::string_view /*path*/, const Warning& /*warning*/) {}
  /// The library holds |blocks| blocks in all, before any output.
  virtual void Loaded(size_t /*blocks*/) {}
  /// The directive on input line |line| names an ID that no block has.
  virtual void Missing(uint64_t /*line*/, std::string_view /*id*/) {}
  /// Under --nested: the directive at |place|, in a block, names an ID that
  /// no block has. Once per directive line.
  virtual void MissingInBlock(Place /*place*/, std::string_view /*id*/) {}
  /// Under --nested: the directive at |place|, in a block, would insert the
  /// block |id|, which is being inserted; |chain| is the blocks' IDs from it
  /// round to it again ("a -> b -> a"). Once per cycle.
  virtual void Cycle(Place /*place*/, std::string_view /*id*/,
                     std::string_view /*chain*/) {}
  /// After the merge, with --warn-unused; and in --list, every block: the
  /// next few blocks, in file order. There may be a great many in all.
  virtual void Blocks(std::span<const BlockInfo> /*blocks*/) {}
};

/// What a merge run is asked to do.
struct MergeSettings {
  ExpandSettings expand = {};
  /// More libraries, after the reference: a block is looked for in the
  /// reference, then in each library in turn.
  std::vector<std::string> libraries = {};
  /// Tell the listener, after the merge, of every block that no directive
  /// inserted, and of every shadowed one.
  bool find_unused = false;
  /// Tell the listener of each input directive whose ID no block has, with
  /// its line: the input's lines are counted only for this.
  bool report_missing = false;
  /// The output's file, when it is a regular file: an input that is the
  /// same file, with bytes left to read where the output would land on or
  /// after them, is refused (Error::kInputIsOutput) before any output.
  const OutputFileId* output = nullptr;
  MergeListener* listener = nullptr;  ///< may be null
};

/// Reads the whole reference file at |referencePath|, and the libraries, into
/// a block library, then expands the file at |inputPath| into |out| (see
/// ExpandInput). A path of "-" is standard input. A small regular input, and
/// what follows a long line in a large one, is mapped: the caller must
/// handle SIGBUS. Returns false with |*error| set when a file cannot be
/// opened or read, or writing fails; a missing reference is reported
/// without touching the input.
bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeSettings& settings, Error* error);

/// Reads the reference and the libraries as MergeBlocks does, and tells the
/// listener of their flaws and then of every block, in file order.
bool ListBlocks(const char* referencePath, const MergeSettings& settings,
                Error* error);

}  // namespace korvane
