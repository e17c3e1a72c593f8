// The named blocks of a reference file and the lookup of a block by its ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

/// Hashes an ID with its ASCII letters folded to lower case.
uint64_t FoldedHash(std::string_view id);

/// Hashes an ID with its ASCII letters folded to lower case, under |key|:
/// without the key, nobody can choose IDs whose hashes collide.
uint64_t KeyedHash(std::string_view id, const uint64_t key[2]);

/// Compares IDs with ASCII letters folded; every other byte compares exactly.
bool FoldedEqual(std::string_view a, std::string_view b);

/// Memory for an array of |bytes|, and its release: from half a megabyte
/// on, it starts on a huge page's boundary, fills whole huge pages and asks
/// for them before it is touched. Throws std::bad_alloc.
void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);

/// The allocator of arrays that are read at random, a cache line here and
/// there, after a lookup: in huge pages a read needs no page-table walk,
/// which would cost more than the read itself. The standard allocator
/// places a large array off such a boundary, so that only its middle could
/// be given huge pages.
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
  bool operator==(const LargeArrayAllocator&) const { return true; }
};

/// Blocks and their index. The views point into the texts the blocks were
/// read from: Library (library.h) keeps the two together. A library is built
/// in one way: |ids| and |texts| are filled, then BuildIndex() runs once.
struct BlockLibrary {
  /// Block IDs in the order of their BEGIN lines, letter case as written.
  std::vector<std::string_view> ids;
  /// texts[k] is the text of ids[k].
  std::vector<std::string_view> texts;

  /// One slot of the index: part of an ID's hash, the ID's length (or
  /// kLongId), the position of the first block registered with that ID,
  /// plus one (0 marks an empty slot), where the ID's bytes are, and where
  /// the block's text is from there (or kLongText): a lookup and the write
  /// of the block it finds read the slot and the bytes of the block, nothing
  /// of |ids| or |texts|, whose every element they would miss the cache for.
  struct Slot {
    uint16_t tag;
    uint16_t id_size;
    uint32_t position_plus_one;
    const char* id;
    uint32_t text_offset;  ///< from |id| to the text
    uint32_t text_size;
  };
  /// A Slot's text_size for a text this long, or this far from its ID, or
  /// farther: |texts| tells.
  static constexpr uint32_t kLongText = 0xFFFFFFFF;
  /// A Slot's id_size for an ID of this many bytes or more: |ids| tells.
  static constexpr uint16_t kLongId = 0xFFFF;
  /// Open addressing with linear probing over a power-of-two table, kept at
  /// most half full: a lookup costs the same however many blocks there are.
  std::vector<Slot, LargeArrayAllocator<Slot>> index;
  /// How many blocks the index leaves out, since an earlier block has the
  /// same ID.
  size_t shadowed = 0;
  /// The longest run of occupied slots that the index keeps, and so the most
  /// slots a lookup reads: FoldedHash's runs are far shorter, but IDs can be
  /// chosen whose hashes run together, and then the index is built again
  /// under KeyedHash.
  static constexpr size_t kMaxRun = 256;
  /// True when IDs are hashed by KeyedHash with |key| rather than by
  /// FoldedHash (see LookupHash).
  bool keyed = false;
  /// KeyedHash's key, drawn at random when the index needs it.
  uint64_t key[2] = {0, 0};

  /// A directive line in a block's text, and the block it names, looked up
  /// once for every time the block is inserted: with what writing it needs
  /// of that block, so that writing touches nothing else of it but its
  /// bytes.
  struct Nested {
    size_t start;           ///< where the line starts in the block's text
    size_t end;             ///< where it ends, after its line end
    size_t target;          ///< the block its ID names, or kMissing
    std::string_view text;  ///< the target's text
    /// The target's own directive lines: nested[first] up to nested[last].
    size_t first;
    size_t last;
  };
  /// The position of no block: a directive whose ID is not found.
  static constexpr size_t kMissing = ~size_t{0};
  /// Once FindNestedDirectives has run: the directive lines of block k are
  /// nested[nested_begin[k]] up to nested[nested_begin[k + 1]]. Empty
  /// before.
  std::vector<size_t, LargeArrayAllocator<size_t>> nested_begin;
  std::vector<Nested, LargeArrayAllocator<Nested>> nested;
};

/// Makes room for |blocks| blocks; throws std::bad_alloc when there is no
/// memory for them.
void ReserveBlocks(BlockLibrary* library, size_t blocks);

/// Builds the index over every block, which is then found by its ID; of
/// several blocks with the same ID the first one is. A large library is
/// indexed by up to |threads| threads, with the same result. Lookups read at
/// most kMaxRun slots, unless a random key runs IDs together too.
void BuildIndex(BlockLibrary* library, size_t threads = 1);

/// Finds the directive lines of every block's text and the blocks they name
/// (|nested|), with up to |threads| threads: what --nested needs. The index
/// must be built.
void FindNestedDirectives(BlockLibrary* library, size_t threads = 1);

/// The hash of |id| that |library|'s index is built on: FoldedHash, or
/// KeyedHash once the index needed its key.
inline uint64_t LookupHash(const BlockLibrary& library, std::string_view id) {
  return library.keyed ? KeyedHash(id, library.key) : FoldedHash(id);
}

/// Position of the first block whose ID equals |id| when ASCII letter case is
/// ignored, or nullopt; the index must be built. |hash| is
/// LookupHash(library, id).
std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id, uint64_t hash);

/// A block that a lookup found.
struct FoundBlock {
  size_t position;        ///< its place in ids and texts
  std::string_view text;  ///< its text, as texts holds it
};

/// FindBlock, with the block's text, read from the index where it can be.
std::optional<FoundBlock> FindBlockText(const BlockLibrary& library,
                                        std::string_view id, uint64_t hash);

/// FindBlock, computing the hash.
inline std::optional<size_t> FindBlock(const BlockLibrary& library,
                                       std::string_view id) {
  return FindBlock(library, id, LookupHash(library, id));
}

/// Hints that the ID with |hash| is about to be looked up, so that the memory
/// a lookup reads arrives meanwhile. A lookup and the write of the block it
/// finds read memory in two steps: call with stage 0, then a while later
/// with stage 1, to fetch it all without waiting on any. Changes no result.
/// Stage 1 returns the position of the block whose memory it fetched, or
/// kMissing: a guess, which only a lookup confirms.
size_t PrefetchLookup(const BlockLibrary& library, uint64_t hash, int stage);

/// Hints that the directive lines of block |k| are about to be read: a
/// while after PrefetchLookup fetched where they are. Changes no result.
void PrefetchNested(const BlockLibrary& library, size_t k);

}  // namespace korvane
