// The named blocks of a reference file and the lookup of a block by its ID.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

/// Hashes an ID with its ASCII letters folded to lower case.
struct FoldedHash {
  size_t operator()(std::string_view id) const;
};

/// Compares IDs with ASCII letters folded; every other byte compares exactly.
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

/// The blocks of one reference text. The views point into that text, which
/// must outlive the library.
struct BlockLibrary {
  /// Block IDs in the order of their BEGIN lines, letter case as written.
  std::vector<std::string_view> ids;
  /// texts[k] is the text of ids[k].
  std::vector<std::string_view> texts;
  /// Each ID, letters folded, to the first position registered with it, so
  /// that a lookup costs the same however many blocks there are.
  std::unordered_map<std::string_view, size_t, FoldedHash, FoldedEqual> first;
};

/// Appends a block. Of several blocks with the same ID the first one keeps it.
void AddBlock(BlockLibrary* library, std::string_view id,
              std::string_view text);

/// Position of the first block whose ID equals |id| when ASCII letter case is
/// ignored, or nullopt.
std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id);

}  // namespace korvane
