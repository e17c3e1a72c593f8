#include "merge/block_library.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "merge/lines.h"
#include "merge/search.h"
#include "merge/threads.h"

namespace korvane {

namespace {

constexpr size_t kHugePage = 2 << 20;
// Arrays from this size on go in huge pages (AllocateLarge): those of a
// library of tens of thousands of blocks, whose pages a lookup would
// otherwise walk. At most one huge page more than the array needs is
// touched.
constexpr size_t kLargeArray = kHugePage / 4;

// A slot names positions below this.
constexpr size_t kMaxIndexed = std::numeric_limits<uint32_t>::max() - 1;

// The slot to start probing at, and the tag stored in it, for |hash|.
size_t Home(uint64_t hash, size_t table_size) {
  return static_cast<size_t>(hash) & (table_size - 1);
}
uint16_t Tag(uint64_t hash) { return static_cast<uint16_t>(hash >> 48); }

uint16_t SlotSize(size_t size) {
  return size < BlockLibrary::kLongId ? static_cast<uint16_t>(size)
                                      : BlockLibrary::kLongId;
}

// Asks for huge pages for the whole huge pages within [data, data + bytes).
void AdviseHuge(const void* data, size_t bytes) {
  if (bytes < 2 * kHugePage) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t end = begin + bytes;
  begin = (begin + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  end &= ~uintptr_t{kHugePage - 1};
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// Makes room for |n| elements. Lookups touch a large library at random, and
// a page-table walk for each would cost more than the lookup itself: large
// arrays ask for huge pages before their memory is first touched.
template <class T, class A>
void ReserveLarge(std::vector<T, A>* v, size_t n) {
  if (n <= v->capacity()) return;
  // More than a vector can hold (where size_t is 32 bits wide, a library of
  // tens of millions of blocks) is memory running out, which loading
  // reports: the length_error of reserve would end the run in an abort.
  if (n > v->max_size()) throw std::bad_alloc();
  // Twice as much when it grows again, for the next file of a library: each
  // growth copies what is there.
  v->reserve(
      v->capacity() == 0 ? n : std::clamp(2 * v->capacity(), n, v->max_size()));
  // LargeArrayAllocator's arrays have asked for huge pages already, whole.
  if constexpr (std::is_same_v<A, std::allocator<T>>) {
    AdviseHuge(v->data(), v->capacity() * sizeof(T));
  }
}

// Eight bytes at a time, from wherever they lie.
uint64_t Load8(const char* p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

// The eight bytes of |word| with each ASCII capital folded to lower case:
// a byte whose low seven bits lie in 'A'..'Z' and whose high bit is clear
// gains the bit 0x20. No sum below carries into the next byte.
uint64_t FoldAscii8(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t low = word & ~kHigh;
  const uint64_t from_a = low + (0x80 - 'A') * kOnes;      // >= 'A'
  const uint64_t past_z = low + (0x80 - 'Z' - 1) * kOnes;  // > 'Z'
  const uint64_t upper = from_a & ~past_z & ~word & kHigh;
  return word | (upper >> 2);
}

// The |size| (1 to 7) bytes at |p| as a word, in loads that overlap rather
// than a copy of a variable size, which costs a call: every byte lands in
// it, and the same bytes always give the same word, though not in order.
uint64_t LoadTail(const char* p, size_t size) {
  if (size >= 4) {
    uint32_t low, high;
    memcpy(&low, p, sizeof low);
    memcpy(&high, p + size - 4, sizeof high);
    return low | (uint64_t{high} << 32);
  }
  const auto byte = [&](size_t i) {
    return uint64_t{static_cast<unsigned char>(p[i])};
  };
  return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
}

bool FoldedEqualBytes(const char* a, const char* b, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t x = Load8(a + i), y = Load8(b + i);
    if (x != y && FoldAscii8(x) != FoldAscii8(y)) return false;
  }
  if (i == size) return true;
  const uint64_t x = LoadTail(a + i, size - i), y = LoadTail(b + i, size - i);
  return x == y || FoldAscii8(x) == FoldAscii8(y);
}

// True when |slot| holds |id|, whose hash has |tag|.
bool Holds(const BlockLibrary& library, const BlockLibrary::Slot& slot,
           std::string_view id, uint16_t tag) {
  if (slot.tag != tag || slot.id_size != SlotSize(id.size())) return false;
  if (slot.id_size == BlockLibrary::kLongId &&
      library.ids[slot.position_plus_one - 1].size() != id.size()) {
    return false;
  }
  return FoldedEqualBytes(slot.id, id.data(), id.size());
}

// Finds the slot that holds |id|, or the empty slot where it would go.
size_t Probe(const BlockLibrary& library, std::string_view id, uint64_t hash) {
  const size_t size = library.index.size();
  const uint16_t tag = Tag(hash);
  for (size_t i = Home(hash, size);; i = (i + 1) & (size - 1)) {
    const BlockLibrary::Slot& slot = library.index[i];
    if (slot.position_plus_one == 0 || Holds(library, slot, id, tag)) return i;
  }
}

BlockLibrary::Slot MakeSlot(const BlockLibrary& library, size_t position,
                            uint64_t hash) {
  const std::string_view id = library.ids[position];
  const std::string_view text = library.texts[position];
  // Texts that a slot cannot place, rare as they are, are read from |texts|:
  // so are those of an empty ID that points nowhere, which no offset may be
  // added to.
  const uintptr_t from = reinterpret_cast<uintptr_t>(id.data());
  const uintptr_t at = reinterpret_cast<uintptr_t>(text.data());
  const bool placed = id.data() != nullptr && at >= from &&
                      at - from < BlockLibrary::kLongText &&
                      text.size() < BlockLibrary::kLongText;
  const uintptr_t offset = placed ? at - from : 0;
  return {
      Tag(hash),
      SlotSize(id.size()),
      static_cast<uint32_t>(position + 1),
      id.data(),
      static_cast<uint32_t>(offset),
      placed ? static_cast<uint32_t>(text.size()) : BlockLibrary::kLongText};
}

// Indexes block |position| unless an earlier block holds its ID, which
// then shadows it. When |bounded|, a probe that passes more than kMaxRun
// slots stops the indexing instead: false, and the block is left out.
bool Insert(BlockLibrary* library, size_t position, uint64_t hash,
            bool bounded) {
  const size_t size = library->index.size();
  size_t i = Probe(*library, library->ids[position], hash);
  if (bounded &&
      ((i - Home(hash, size)) & (size - 1)) > BlockLibrary::kMaxRun) {
    return false;
  }
  if (library->index[i].position_plus_one == 0) {
    library->index[i] = MakeSlot(*library, position, hash);
  } else {
    ++library->shadowed;
  }
  return true;
}

// Indexes blocks [0, count) one after another, hashing a few blocks ahead
// and fetching their slots early: slots are touched in random order, and
// this way the cache misses overlap. False as soon as Insert is.
bool InsertInOrder(BlockLibrary* library, size_t count, bool bounded) {
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  auto start = [&](size_t k) {
    uint64_t h = LookupHash(*library, library->ids[k]);
    hashes[k % kAhead] = h;
    __builtin_prefetch(&library->index[Home(h, library->index.size())]);
  };
  for (size_t k = 0; k < std::min(kAhead, count); ++k) start(k);
  for (size_t k = 0; k < count; ++k) {
    uint64_t h = hashes[k % kAhead];
    if (k + kAhead < count) start(k + kAhead);
    if (!Insert(library, k, h, bounded)) return false;
  }
  return true;
}

// Indexes blocks [0, count) into an empty index with |threads| threads.
// Thread t owns the t-th stretch of slots and inserts, in order, the blocks
// whose probe starts there; a block whose probe would run past the stretch
// is left for a last pass in order, which probes on as usual. Blocks of the
// same ID share their probe, so they stay in order and the first one wins.
// When |bounded|, false as soon as a probe passes more than kMaxRun slots.
bool InsertInParallel(BlockLibrary* library, size_t count, size_t threads,
                      bool bounded) {
  // Left uninitialised: each thread faults in and fills its own share.
  std::unique_ptr<uint64_t[]> hashes(new uint64_t[count]);
  RunInParallel(threads, [&](size_t t) {
    for (size_t k = count * t / threads; k < count * (t + 1) / threads; ++k) {
      hashes[k] = LookupHash(*library, library->ids[k]);
    }
  });
  const size_t size = library->index.size();
  std::vector<std::vector<size_t>> left(threads);
  std::vector<size_t> shadowed(threads);
  std::vector<char> too_long(threads, 0);  // not bool: written apart
  RunInParallel(threads, [&](size_t t) {
    const size_t low = size * t / threads;
    const size_t high = size * (t + 1) / threads;
    // The slots are touched at random: the next few blocks of this stretch
    // are found ahead and their slots fetched early.
    constexpr size_t kAhead = 16;
    size_t ahead[kAhead];
    size_t taken = 0, found = 0, scanned = 0;
    auto find_ahead = [&] {
      for (; found - taken < kAhead && scanned < count; ++scanned) {
        const size_t home = Home(hashes[scanned], size);
        if (home < low || home >= high) continue;
        __builtin_prefetch(&library->index[home]);
        __builtin_prefetch(&library->ids[scanned]);
        ahead[found++ % kAhead] = scanned;
      }
    };
    for (find_ahead(); taken < found; find_ahead()) {
      const size_t k = ahead[taken++ % kAhead];
      const uint64_t h = hashes[k];
      const std::string_view id = library->ids[k];
      for (size_t i = Home(h, size);; ++i) {
        if (i == high) {
          left[t].push_back(k);
          break;
        }
        if (bounded && i - Home(h, size) > BlockLibrary::kMaxRun) {
          too_long[t] = 1;
          return;
        }
        BlockLibrary::Slot& slot = library->index[i];
        if (slot.position_plus_one == 0) {
          slot = MakeSlot(*library, k, h);
          break;
        }
        if (Holds(*library, slot, id, Tag(h))) {
          ++shadowed[t];
          break;
        }
      }
    }
  });
  if (std::find(too_long.begin(), too_long.end(), 1) != too_long.end()) {
    return false;
  }
  std::vector<size_t> rest;
  for (const std::vector<size_t>& l : left)
    rest.insert(rest.end(), l.begin(), l.end());
  std::sort(rest.begin(), rest.end());
  for (size_t n : shadowed) library->shadowed += n;
  for (size_t k : rest) {
    if (!Insert(library, k, hashes[k], bounded)) return false;
  }
  return true;
}

// True when no run of occupied slots in the index is longer than kMaxRun.
// Probes alone cannot tell: blocks whose probes start at slots one after
// another each take their own, and make one run that a lookup of another
// ID starting there reads to its end. Up to |threads| threads look, each at
// a stretch of slots and at the runs that start there, read on past its end.
bool RunsAreShort(const BlockLibrary& library, size_t threads) {
  // Slots that make a thread worth starting: a few megabytes.
  constexpr size_t kSlotsPerThread = 1 << 17;
  const auto& index = library.index;
  const size_t size = index.size();
  auto taken = [&](size_t i) {
    return index[i & (size - 1)].position_plus_one != 0;
  };
  std::vector<char> short_runs(Stretches(size, threads, kSlotsPerThread), 0);
  RunInStretches(size, threads, kSlotsPerThread,
                 [&](size_t s, size_t begin, size_t end) {
                   // A run going on from the slots before is theirs; one
                   // wrapping round the last slot is the last stretch's.
                   size_t i = begin;
                   if (taken(begin + size - 1)) {
                     while (i < end && taken(i)) ++i;
                   }
                   // The index is at most half full: every run ends.
                   for (size_t run = 0; i < end || run > 0; ++i) {
                     if (!taken(i)) {
                       run = 0;
                     } else if (++run > BlockLibrary::kMaxRun) {
                       return;
                     }
                   }
                   short_runs[s] = 1;
                 });
  return std::find(short_runs.begin(), short_runs.end(), 0) == short_runs.end();
}

// Indexes blocks [0, count) into an index of |size| slots; when |bounded|,
// false once a run of slots proves longer than kMaxRun.
bool TryIndex(BlockLibrary* library, size_t count, size_t size, size_t threads,
              bool bounded) {
  // Below this many blocks, starting threads costs more than they save.
  constexpr size_t kMinParallel = 1 << 16;
  library->shadowed = 0;
  library->index.assign(size, BlockLibrary::Slot{0, 0, 0, nullptr, 0, 0});
  const bool inserted = threads > 1 && count >= kMinParallel
                            ? InsertInParallel(library, count, threads, bounded)
                            : InsertInOrder(library, count, bounded);
  return !bounded || (inserted && RunsAreShort(*library, threads));
}

// A key that nobody who writes IDs can know: the kernel's random bytes or,
// where it has none to give yet, the time and where this run's stack lies.
void DrawKey(uint64_t key[2]) {
  if (getrandom(key, 2 * sizeof key[0], GRND_NONBLOCK) ==
      static_cast<ssize_t>(2 * sizeof key[0])) {
    return;
  }
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  key[0] = FoldedHash(
      std::string_view(reinterpret_cast<const char*>(&now), sizeof now));
  const uintptr_t stack = reinterpret_cast<uintptr_t>(&now);
  key[1] = FoldedHash(std::string_view(reinterpret_cast<const char*>(&stack),
                                       sizeof stack)) ^
           key[0];
}

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kLargeArray) return ::operator new(bytes);
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  const size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* p = ::operator new (whole, std::align_val_t{kHugePage});
  // A hint only: without huge pages, the array works the same.
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void FreeLarge(void* p, size_t bytes) {
  if (bytes < kLargeArray) {
    ::operator delete(p);
  } else {
    ::operator delete (p, std::align_val_t{kHugePage});
  }
}

uint64_t FoldedHash(std::string_view id) {
  // Eight folded bytes at a time, each word mixed in by a multiply, then a
  // final mix so that the low bits, which pick the slot, depend on every
  // byte.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = id.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    h = (h ^ FoldAscii8(Load8(id.data() + i))) * kMul;
    h ^= h >> 29;
  }
  if (i < id.size()) {
    h = (h ^ FoldAscii8(LoadTail(id.data() + i, id.size() - i))) * kMul;
  }
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

uint64_t KeyedHash(std::string_view id, const uint64_t key[2]) {
  // SipHash-1-3 of the folded bytes: a keyed hash made so that IDs chosen
  // without the key collide no more often than random ones.
  uint64_t v0 = key[0] ^ 0x736f6d6570736575ull;
  uint64_t v1 = key[1] ^ 0x646f72616e646f6dull;
  uint64_t v2 = key[0] ^ 0x6c7967656e657261ull;
  uint64_t v3 = key[1] ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  };
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) absorb(FoldAscii8(Load8(id.data() + i)));
  // The last bytes, in order, under the length's low byte.
  uint64_t last = 0;
  for (size_t j = 0; i + j < id.size(); ++j) {
    last |= uint64_t{static_cast<unsigned char>(id[i + j])} << (8 * j);
  }
  absorb(FoldAscii8(last) | uint64_t{id.size()} << 56);
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

bool FoldedEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldedEqualBytes(a.data(), b.data(), a.size());
}

void ReserveBlocks(BlockLibrary* library, size_t blocks) {
  ReserveLarge(&library->ids, blocks);
  ReserveLarge(&library->texts, blocks);
}

void BuildIndex(BlockLibrary* library, size_t threads) {
  // Blocks past what a slot can name are never found: a library that large
  // does not fit in memory anyway.
  const size_t count = std::min(library->ids.size(), kMaxIndexed);
  size_t size = 64;
  while (size < 2 * count) size *= 2;
  library->index.clear();
  library->keyed = false;
  ReserveLarge(&library->index, size);
  if (!TryIndex(library, count, size, threads, true)) {
    // FoldedHash is the same in every run, so IDs can be made whose hashes
    // run together, and then each lookup reads a long run of slots: a
    // library of such IDs would take time that grows with the square of its
    // size. Hashed under a key of this run's own, they spread out.
    library->keyed = true;
    DrawKey(library->key);
    TryIndex(library, count, size, threads, false);
  }
  library->shadowed += library->ids.size() - count;
}

namespace {

// Adds the directive lines of |text|, a block's, and the blocks they name,
// to |found|. As in the input, a line holding the marker anywhere is a
// directive.
void FindDirectivesIn(const BlockLibrary& library, std::string_view text,
                      std::vector<BlockLibrary::Nested>* found) {
  size_t pos = 0;
  while (const char* hit =
             Find(text.data() + pos, text.size() - pos, kInsertMarker)) {
    const size_t marker = static_cast<size_t>(hit - text.data());
    const size_t newline = text.rfind('\n', marker);
    const size_t start =
        newline == std::string_view::npos || newline < pos ? pos : newline + 1;
    const size_t line_feed = text.find('\n', marker);
    const size_t end =
        line_feed == std::string_view::npos ? text.size() : line_feed + 1;
    const std::string_view id =
        SecondToken(WithoutLineEnd(text.substr(start, end - start)));
    const std::optional<FoundBlock> target =
        FindBlockText(library, id, LookupHash(library, id));
    found->push_back({start, end,
                      target ? target->position : BlockLibrary::kMissing,
                      target ? target->text : std::string_view(), 0, 0});
    pos = end;
  }
}

}  // namespace

void FindNestedDirectives(BlockLibrary* library, size_t threads) {
  // Below this many blocks a share is not worth a thread.
  constexpr size_t kMinShare = 1 << 16;
  const size_t count = library->texts.size();
  std::vector<std::vector<BlockLibrary::Nested>> found(
      Stretches(count, threads, kMinShare));
  std::vector<size_t, LargeArrayAllocator<size_t>> begin(count + 1, 0);
  RunInStretches(count, threads, kMinShare,
                 [&](size_t t, size_t from, size_t to) {
                   for (size_t k = from; k < to; ++k) {
                     const size_t before = found[t].size();
                     FindDirectivesIn(*library, library->texts[k], &found[t]);
                     begin[k + 1] = found[t].size() - before;
                   }
                 });
  for (size_t k = 0; k < count; ++k) begin[k + 1] += begin[k];
  library->nested.clear();
  library->nested.reserve(begin[count]);
  for (const std::vector<BlockLibrary::Nested>& part : found) {
    library->nested.insert(library->nested.end(), part.begin(), part.end());
  }
  library->nested_begin = std::move(begin);
  const auto& first = library->nested_begin;
  RunInStretches(library->nested.size(), threads, kMinShare,
                 [&](size_t, size_t from, size_t to) {
                   for (size_t i = from; i < to; ++i) {
                     BlockLibrary::Nested& n = library->nested[i];
                     if (n.target != BlockLibrary::kMissing) {
                       n.first = first[n.target];
                       n.last = first[n.target + 1];
                     }
                   }
                 });
}

std::optional<size_t> FindBlock(const BlockLibrary& library,
                                std::string_view id, uint64_t hash) {
  const std::optional<FoundBlock> found = FindBlockText(library, id, hash);
  if (!found) return std::nullopt;
  return found->position;
}

std::optional<FoundBlock> FindBlockText(const BlockLibrary& library,
                                        std::string_view id, uint64_t hash) {
  if (library.index.empty()) return std::nullopt;
  const BlockLibrary::Slot& slot = library.index[Probe(library, id, hash)];
  if (slot.position_plus_one == 0) return std::nullopt;
  const size_t k = slot.position_plus_one - 1;
  if (slot.text_size == BlockLibrary::kLongText) {
    return FoundBlock{k, library.texts[k]};
  }
  return FoundBlock{k, {slot.id + slot.text_offset, slot.text_size}};
}

size_t PrefetchLookup(const BlockLibrary& library, uint64_t hash, int stage) {
  if (library.index.empty()) return BlockLibrary::kMissing;
  const size_t size = library.index.size();
  const size_t home = Home(hash, size);
  if (stage == 0) {
    // The home slot, which may span two cache lines, and the line after,
    // where a probe that does not end at home mostly ends: each line once.
    const uintptr_t at = reinterpret_cast<uintptr_t>(&library.index[home]);
    const uintptr_t last = at + 64 + sizeof(BlockLibrary::Slot) - 1;
    for (uintptr_t p = at & ~uintptr_t{63}; p <= last; p += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(p));
    }
    return BlockLibrary::kMissing;
  }
  // The second stage follows the probe, a few slots at most, to the bytes
  // of the block: its ID and, on the lines after, a few cache lines of its
  // text.
  constexpr size_t kFollowed = 4;
  const uint16_t tag = Tag(hash);
  for (size_t i = 0; i < kFollowed; ++i) {
    const BlockLibrary::Slot& slot = library.index[(home + i) & (size - 1)];
    if (slot.position_plus_one == 0) return BlockLibrary::kMissing;
    if (slot.tag != tag) continue;
    // From the ID to the end of the text, a few lines at most: the
    // hardware fetches the lines of a longer one as they are read. An empty
    // ID may point nowhere, and then there is nothing to fetch from it.
    // Addresses are worked out as integers: a few lines on from an ID may
    // lie past the end of what holds it, and are only ever hinted at.
    if (slot.id != nullptr) {
      const uintptr_t from = reinterpret_cast<uintptr_t>(slot.id);
      const uintptr_t end =
          from + (slot.text_size == BlockLibrary::kLongText
                      ? 256
                      : std::min<size_t>(
                            slot.text_offset + size_t{slot.text_size}, 256));
      for (uintptr_t p = from & ~uintptr_t{63}; p < end; p += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(p));
      }
    }
    // Under --nested, where the block's directives are listed.
    if (!library.nested_begin.empty()) {
      __builtin_prefetch(&library.nested_begin[slot.position_plus_one - 1]);
    }
    return slot.position_plus_one - 1;
  }
  return BlockLibrary::kMissing;
}

void PrefetchNested(const BlockLibrary& library, size_t k) {
  if (k >= library.texts.size() || library.nested_begin.empty()) return;
  const size_t first = library.nested_begin[k];
  const size_t last = library.nested_begin[k + 1];
  if (first != last) {
    // Its first two directive lines, which may span two cache lines.
    const char* from = reinterpret_cast<const char*>(&library.nested[first]);
    __builtin_prefetch(from);
    __builtin_prefetch(
        from +
        std::min<size_t>(last - first, 2) * sizeof(BlockLibrary::Nested) - 1);
  }
}

}  // namespace korvane
