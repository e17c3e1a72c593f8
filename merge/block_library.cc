#include "merge/block_library.h"

#include <algorithm>
#include <limits>

namespace korvane {

namespace {

unsigned char FoldAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

constexpr size_t kMaxIndexed = std::numeric_limits<uint32_t>::max() - 1;

// The slot to start probing at, and the tag stored in it, for |hash|.
size_t Home(uint64_t hash, size_t table_size) {
  return static_cast<size_t>(hash) & (table_size - 1);
}
uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// Finds the slot that holds |id|, or the empty slot where it would go.
size_t Probe(const BlockLibrary& library, std::string_view id, uint64_t hash) {
  const size_t size = library.index.size();
  uint32_t tag = Tag(hash);
  for (size_t i = Home(hash, size);; i = (i + 1) & (size - 1)) {
    const BlockLibrary::Slot& slot = library.index[i];
    if (slot.position_plus_one == 0) return i;
    if (slot.tag == tag &&
        FoldedEqual(library.ids[slot.position_plus_one - 1], id)) {
      return i;
    }
  }
}

void Insert(BlockLibrary* library, size_t position) {
  std::string_view id = library->ids[position];
  uint64_t hash = FoldedHash(id);
  size_t i = Probe(*library, id, hash);
  if (library->index[i].position_plus_one == 0) {
    library->index[i] = {Tag(hash), static_cast<uint32_t>(position + 1)};
  }
}

// Rebuilds the table with room for |blocks| blocks at most half full,
// inserting every indexed block again, in order, so that the first block of
// each ID still owns its slot.
void Rebuild(BlockLibrary* library, size_t blocks) {
  size_t size = 64;
  while (size < 2 * blocks) size *= 2;
  library->index.assign(size, BlockLibrary::Slot{0, 0});
  for (size_t k = 0; k < library->indexed; ++k) Insert(library, k);
}

}  // namespace

uint64_t FoldedHash(std::string_view id) {
  // FNV-1a over the folded bytes, then a final mix so that the low bits,
  // which pick the slot, depend on every byte.
  uint64_t h = 14695981039346656037ull;
  for (char c : id) {
    h ^= FoldAscii(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

bool FoldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

void ReserveBlocks(BlockLibrary* library, size_t blocks) {
  library->ids.reserve(blocks);
  library->texts.reserve(blocks);
  blocks = std::min(blocks, kMaxIndexed);
  if (2 * blocks > library->index.size()) Rebuild(library, blocks);
}

void AddBlock(BlockLibrary* library, std::string_view id,
              std::string_view text) {
  library->ids.push_back(id);
  library->texts.push_back(text);
  if (library->indexed != library->ids.size() - 1 ||
      library->indexed >= kMaxIndexed) {
    return;
  }
  if (2 * (library->indexed + 1) > library->index.size()) {
    Rebuild(library, 2 * (library->indexed + 1));
  }
  Insert(library, library->indexed++);
}

std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id) {
  if (!library.index.empty()) {
    const BlockLibrary::Slot& slot =
        library.index[Probe(library, id, FoldedHash(id))];
    if (slot.position_plus_one != 0) return slot.position_plus_one - 1;
  }
  for (size_t k = library.indexed; k < library.ids.size(); ++k) {
    if (FoldedEqual(library.ids[k], id)) return k;
  }
  return std::nullopt;
}

}  // namespace korvane
