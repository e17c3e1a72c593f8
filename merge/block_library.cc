#include "merge/block_library.h"

#include <algorithm>
#include <limits>

namespace korvane {

namespace {

unsigned char FoldAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// A slot names positions below this.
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

// Indexes block |position| unless an earlier block holds its ID.
void Insert(BlockLibrary* library, size_t position, uint64_t hash) {
  size_t i = Probe(*library, library->ids[position], hash);
  if (library->index[i].position_plus_one == 0) {
    library->index[i] = {Tag(hash), static_cast<uint32_t>(position + 1)};
  }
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
}

void AddBlock(BlockLibrary* library, std::string_view id,
              std::string_view text) {
  library->ids.push_back(id);
  library->texts.push_back(text);
}

void IndexBlocks(BlockLibrary* library) {
  const size_t count = std::min(library->ids.size(), kMaxIndexed);
  if (library->indexed >= count) return;
  if (2 * count > library->index.size()) {
    // Every indexed block goes in again, in order, so that the first block
    // of each ID still owns its slot.
    size_t size = 64;
    while (size < 2 * count) size *= 2;
    library->index.assign(size, BlockLibrary::Slot{0, 0});
    for (size_t k = 0; k < library->indexed; ++k) {
      Insert(library, k, FoldedHash(library->ids[k]));
    }
  }
  // Slots are touched in random order: hash a few blocks ahead and fetch
  // their slots early, so that the cache misses overlap.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  const size_t first = library->indexed;
  auto start = [&](size_t k) {
    uint64_t h = FoldedHash(library->ids[k]);
    hashes[k % kAhead] = h;
    __builtin_prefetch(&library->index[Home(h, library->index.size())]);
  };
  for (size_t k = first; k < std::min(first + kAhead, count); ++k) start(k);
  for (size_t k = first; k < count; ++k) {
    uint64_t h = hashes[k % kAhead];
    if (k + kAhead < count) start(k + kAhead);
    Insert(library, k, h);
  }
  library->indexed = count;
}

std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id, uint64_t hash) {
  if (!library.index.empty()) {
    const BlockLibrary::Slot& slot = library.index[Probe(library, id, hash)];
    if (slot.position_plus_one != 0) return slot.position_plus_one - 1;
  }
  for (size_t k = library.indexed; k < library.ids.size(); ++k) {
    if (FoldedEqual(library.ids[k], id)) return k;
  }
  return std::nullopt;
}

void PrefetchLookup(const BlockLibrary& library, uint64_t hash, int stage) {
  if (library.index.empty()) return;
  const BlockLibrary::Slot& slot =
      library.index[Home(hash, library.index.size())];
  if (stage == 0) {
    __builtin_prefetch(&slot);
    return;
  }
  // Later stages follow the home slot, which is where the ID usually is.
  if (slot.position_plus_one == 0 || slot.tag != Tag(hash)) return;
  size_t k = slot.position_plus_one - 1;
  if (stage == 1) {
    __builtin_prefetch(&library.ids[k]);
    __builtin_prefetch(&library.texts[k]);
  } else {
    __builtin_prefetch(library.ids[k].data());
    __builtin_prefetch(library.texts[k].data());
  }
}

}  // namespace korvane
