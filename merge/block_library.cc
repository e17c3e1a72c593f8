#include "merge/block_library.h"

#include <cstdint>

namespace korvane {

namespace {

unsigned char FoldAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

size_t FoldedHash::operator()(std::string_view id) const {
  // FNV-1a over the folded bytes: the standard hash would need a folded copy.
  uint64_t h = 14695981039346656037ull;
  for (char c : id) {
    h ^= FoldAscii(c);
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

void AddBlock(BlockLibrary* library, std::string_view id,
              std::string_view text) {
  library->first.try_emplace(id, library->ids.size());
  library->ids.push_back(id);
  library->texts.push_back(text);
}

std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id) {
  auto it = library.first.find(id);
  if (it == library.first.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvane
