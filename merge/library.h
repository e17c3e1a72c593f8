// A block library read from files: the bytes of every file and the blocks
// found in them, kept together.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "merge/block_library.h"
#include "merge/error.h"
#include "merge/io.h"
#include "merge/reference.h"

namespace korvane {

/// The files of a library, in the order they were read, and their blocks.
/// The blocks of an earlier file come first, so a lookup finds a block there
/// before one with the same ID in a later file. Block texts are views into
/// the files' bytes, which the library owns: it can be moved, not copied.
class Library {
 public:
  /// Reads each of |paths| ("-": standard input) whole, in order, finds the
  /// blocks of all of them and indexes them once, with up to |threads|
  /// threads. Returns false with |*error| set when a file cannot be opened
  /// or read, or memory runs out; no later file is opened then.
  bool Load(const std::vector<std::string>& paths, size_t threads,
            Error* error);
  /// Loads |texts| as the bytes of as many files, for tests.
  void LoadTexts(const std::vector<std::string_view>& texts,
                 const ReadPlan& plan = {});

  /// The blocks of all the files, indexed as one library.
  const BlockLibrary& blocks() const { return blocks_; }
  /// The flaws of the files, in order; Warning::file is a file's position.
  const std::vector<Warning>& warnings() const { return warnings_; }
  /// The path of the file at |file|, as given.
  const std::string& path(size_t file) const { return files_[file]->path; }

  /// A line of one of the files.
  struct Place {
    size_t file;
    size_t line;  ///< 1-based
  };
  /// Where the byte at |p|, in one of the files' texts, is: a block's ID, a
  /// directive line. Quick for places asked for in file order.
  Place Locate(const char* p) const;
  /// True when |fd| is a pipe or a socket that one of the library's files
  /// was read from, to its end: what it held is gone. A terminal or another
  /// device, read again, gives what comes next, and is never one.
  bool ReadWhole(int fd) const;
  /// The same for the file at |path| ("-": standard input), asked before it
  /// is opened: opening a named FIFO waits for a writer, and one read to its
  /// end here would have only another text to give, if any came. Through a
  /// path only a FIFO is one: a socket cannot be opened there at all.
  bool ReadWhole(const char* path) const;
  /// The IDs of a cycle's |chain| of blocks, each inserting the next, as
  /// users read it: "a -> b -> a".
  std::string ChainOf(const std::vector<size_t>& chain) const;
  /// Where block |k|'s BEGIN line is.
  Place Origin(size_t k) const { return Locate(blocks_.ids[k].data()); }
  /// Where the BEGIN lines of |blocks| (ascending positions) are, counted
  /// by up to |threads| threads, each taking at least |per_thread| blocks
  /// (tests pass fewer): for the many places of --warn-unused.
  std::vector<Place> Origins(const std::vector<size_t>& blocks, size_t threads,
                             size_t per_thread = 4096) const;
  /// Finds the directive lines in the blocks, for --nested (see
  /// FindNestedDirectives).
  void FindNestedDirectives(size_t threads) {
    korvane::FindNestedDirectives(&blocks_, threads);
  }
  /// For every block, true when it is shadowed: an earlier block has its ID
  /// (as lookups compare them), so a lookup never finds it. Up to |threads|
  /// threads look, each at |per_thread| index slots or more.
  std::vector<uint8_t> Shadowed(size_t threads,
                                size_t per_thread = 1 << 16) const;

 private:
  // ReadWhole of the file that |st| describes.
  bool ReadWhole(const struct stat& st) const;

  struct File {
    std::string path;
    FileText text;
    // Where Locate last counted to, and the line there: places asked for
    // in order are counted on from it. One asked for before it is looked
    // up in |line_feeds|, where every line feed is, made the first time.
    mutable size_t counted = 0;
    mutable size_t lines_before = 0;
    mutable std::vector<size_t> line_feeds;
    // The position of its first block among all the library's blocks.
    size_t first_block = 0;
  };
  // Finds the blocks of file |file|, after those of the files before it,
  // which are parsed first.
  void Parse(size_t file, const ReadPlan& plan);

  std::vector<std::unique_ptr<File>> files_;
  // The pipes and sockets read, as fstat named them.
  std::vector<std::pair<dev_t, ino_t>> streams_;
  BlockLibrary blocks_;
  std::vector<Warning> warnings_;
};

}  // namespace korvane
