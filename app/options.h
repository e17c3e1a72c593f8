// The command line: options and the two paths.
#pragma once

#include <string>

namespace korvane {

/// What the command line asks for.
struct Options {
  const char* input = nullptr;      ///< input path; "-" is standard input
  const char* reference = nullptr;  ///< reference path; "-" likewise
  const char* output = nullptr;     ///< -o FILE, or null for standard output
  bool strict = false;              ///< --strict
  bool check = false;               ///< --check
};

/// What to do after parsing.
enum class Command { kMerge, kHelp, kVersion, kUsageError };

/// Parses the command line GNU style: options may come anywhere, "--" ends
/// them. On kUsageError |*err| holds the line for standard error, or is
/// empty when the number of paths alone is wrong.
Command ParseOptions(int argc, char** argv, Options* options, std::string* err);

}  // namespace korvane
