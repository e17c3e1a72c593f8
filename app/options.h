// The command line: options and paths.
#pragma once

#include <string>
#include <vector>

namespace korvane {

/// What the command line asks for.
struct Options {
  const char* input = nullptr;         ///< input path; "-" is standard input
  const char* reference = nullptr;     ///< reference path; "-" likewise
  std::vector<const char*> libraries;  ///< -L FILE, in order
  const char* output = nullptr;        ///< -o FILE, or null for standard output
  bool strict = false;                 ///< --strict
  bool check = false;                  ///< --check
  bool indent = false;                 ///< --indent
  bool nested = false;                 ///< --nested
  bool list = false;              ///< --list: the reference is the only path
  bool warn_unused = false;       ///< --warn-unused
  bool diff = false;              ///< --diff, with --check
  bool if_changed = false;        ///< --if-changed, with -o
  const char* depfile = nullptr;  ///< --depfile=DEPFILE, with -o
};

/// What to do after parsing.
enum class Command { kMerge, kList, kHelp, kVersion, kUsageError };

/// Whether the two paths name one regular file: the same inode, or, where
/// one does not exist yet (a new FILE), the same path once its folders are
/// resolved ("./out", "sub/../out"). A device or FIFO named twice is not:
/// writing to /dev/null replaces no merge and no source. A name of one of
/// korvane's descriptors (/dev/stdin, /dev/fd/N) is the file open there,
/// /proc or not.
bool SameFile(const char* a, const char* b);

/// Parses the command line GNU style: options may come anywhere, "--" ends
/// them. On kUsageError |*err| holds the line for standard error, or is
/// empty when the number of paths alone is wrong.
Command ParseOptions(int argc, char** argv, Options* options, std::string* err);

}  // namespace korvane
