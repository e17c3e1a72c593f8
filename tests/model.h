// A plain, line-at-a-time merge, written for clarity rather than speed: the
// reference that the real engine is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::model {

/// The options that change what a merge writes or tells.
struct ModelOptions {
  bool indent = false;  ///< --indent
  bool nested = false;  ///< --nested
};

/// A flaw of a library file, reported at a line of it.
struct ModelWarning {
  size_t line;          ///< of the flaw in its file
  std::string message;  ///< as the engine words it
  size_t file = 0;      ///< 0: the reference; then the libraries, in order
  bool operator==(const ModelWarning&) const = default;
};

/// A directive of the input whose ID no block has.
struct ModelMiss {
  uint64_t line;   ///< of the directive in the input
  std::string id;  ///< as the directive writes it
  bool operator==(const ModelMiss&) const = default;
};

/// Something a directive inside a block met, reported at that directive's
/// line of its file: an ID no block has (once per directive line), or a
/// block that inserts itself (once per cycle, with the chain of IDs).
struct ModelBlockReport {
  enum Kind { kMissing, kCycle } kind;  ///< which of the two it is
  size_t file;        ///< 0: the reference; then the libraries, in order
  size_t line;        ///< of the directive in its file
  std::string id;     ///< kMissing: as written; kCycle: the block's own ID
  std::string chain;  ///< kCycle: "a -> b -> a"
  bool operator==(const ModelBlockReport&) const = default;
};

/// A block, where it begins, and whether a lookup finds it.
struct ModelBlock {
  std::string id;      ///< as its BEGIN line writes it
  size_t file;         ///< 0: the reference; then the libraries, in order
  size_t line;         ///< of its BEGIN line
  size_t shadowed_by;  ///< the block a lookup of its ID finds: itself or one
                       ///< before
  bool used = false;   ///< a directive that was expanded inserted it
};

/// What a merge gives.
struct ModelResult {
  std::string output;                     ///< the merged text
  std::vector<ModelWarning> warnings;     ///< about the library files
  std::vector<ModelMiss> misses;          ///< in input order
  std::vector<ModelBlockReport> reports;  ///< in the order they arise
  std::vector<ModelBlock> blocks;         ///< in file order
};

/// The merge of |input| with the blocks of |libraries| (the reference
/// first, then each -L library in turn).
ModelResult Merge(std::string_view input,
                  const std::vector<std::string_view>& libraries,
                  const ModelOptions& options = {});

/// The merge of |input| with the blocks of |reference| alone.
inline ModelResult Merge(std::string_view input, std::string_view reference) {
  return Merge(input, std::vector<std::string_view>{reference});
}

}  // namespace korvane::model
