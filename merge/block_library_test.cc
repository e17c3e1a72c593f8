#include "merge/block_library.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

// A library of |blocks|, indexed by |threads| threads.
BlockLibrary Build(
    const std::vector<std::pair<std::string_view, std::string_view>>& blocks,
    size_t threads = 1) {
  BlockLibrary library;
  for (const auto& [id, text] : blocks) {
    library.ids.push_back(id);
    library.texts.push_back(text);
  }
  BuildIndex(&library, threads);
  return library;
}

TEST(BlockLibraryTest, FindBlock) {
  // Views into literals and this string, which outlive the library.
  const std::string nul_id = "a\0b"s;
  const BlockLibrary library = Build({{"HEADER", "h1"},
                                      {"header", "h2"},
                                      {"", "empty"},
                                      {"\xC3\x89t\xC3\xA9", "accented"},
                                      {nul_id, "nul"},
                                      {"a[b", "bracket"}});

  struct {
    std::string id;
    std::optional<size_t> position;
  } cases[] = {
      {"HEADER", 0},
      {"header", 0},  // the first registered wins
      {"Header", 0},
      {"", 2},
      {"\xC3\x89t\xC3\xA9", 3},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},  // only ASCII letters fold
      {"a\0b"s, 4},
      {"a\0B"s, 4},
      {"a", std::nullopt},
      {"a{b", std::nullopt},  // '[' and '{' differ by the case bit only
      {"A[B", 5},
      {"HEADER ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindBlock(library, c.id), c.position) << "id: " << c.id;
    for (int stage = 0; stage < 2; ++stage) {
      PrefetchLookup(library, FoldedHash(c.id), stage);
    }
  }
}

// Many blocks, many sharing IDs in other letter case: the index must give
// exactly what a first-match scan gives, built by one thread or by many,
// each owning a stretch of it (blocks whose probe runs past a stretch are
// placed last, and the first of each ID must still win).
TEST(BlockLibraryTest, IndexAgreesWithScanning) {
  struct {
    int blocks;
    int distinct;
    size_t threads;
  } cases[] = {{3000, 1700, 1}, {150000, 100000, 1}, {150000, 100000, 64}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (int i = 0; i < c.blocks; ++i) {
      std::string name = "id" + std::to_string(i % c.distinct);
      if (i % 3 == 0) name[0] = 'I';
      names.push_back(name);
    }
    std::vector<std::pair<std::string_view, std::string_view>> blocks;
    for (const std::string& name : names) blocks.emplace_back(name, name);
    const BlockLibrary library = Build(blocks, c.threads);
    // The first block of each ID, as a scan finds it: block i of the first
    // |distinct| ones.
    for (int i = 0; i < c.distinct + 1000; i += 7) {
      std::string id = (i % 2 ? "ID" : "id") + std::to_string(i);
      std::optional<size_t> first;
      if (i < c.distinct) first = static_cast<size_t>(i);
      EXPECT_EQ(FindBlock(library, id), first)
          << id << ", threads " << c.threads;
    }
    for (size_t k = 0; k < names.size(); k += 11) {
      EXPECT_EQ(FindBlock(library, names[k]),
                k % static_cast<size_t>(c.distinct))
          << names[k] << ", threads " << c.threads;
    }
    EXPECT_EQ(library.shadowed, static_cast<size_t>(c.blocks - c.distinct))
        << "threads " << c.threads;
  }
}

// IDs compare, and hash, as they would byte by byte with ASCII capitals
// folded: at every length and offset within a word, and for the bytes next
// to the letters whose codes differ from them by the case bit alone.
TEST(BlockLibraryTest, FoldingMatchesBytewiseFolding) {
  auto fold = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  const std::string alphabet =
      "aAzZ@`[{\x7f\xc1\xe1\xda\xfa"
      "09 _-"s +
      '\0';
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string a(random() % 20, ' ');
    for (char& c : a) c = alphabet[random() % alphabet.size()];
    std::string b = a;
    // Mostly the same ID in other letter case; now and then another byte.
    for (char& c : b) {
      if (random() % 2 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) c ^= 0x20;
    }
    if (!b.empty() && random() % 4 == 0) {
      b[random() % b.size()] = alphabet[random() % alphabet.size()];
    }
    const bool same = fold(a) == fold(b);
    EXPECT_EQ(FoldedEqual(a, b), same) << "'" << a << "' '" << b << "'";
    if (same) {
      EXPECT_EQ(FoldedHash(a), FoldedHash(b)) << "'" << a << "'";
    }
  }
}

// The index keeps where a text lies from its ID when it can; a text that
// comes before its ID, or is held elsewhere, is read from |texts|. Either way
// a lookup gives the text that |texts| holds.
TEST(BlockLibraryTest, FindBlockTextGivesTheBlocksText) {
  const std::string file = "a\nthe text of a\nb\nc\nthe text of c\n";
  const std::string_view f = file;
  const std::string elsewhere = "held elsewhere";
  const BlockLibrary library =
      Build({{f.substr(0, 1), f.substr(2, 14)},   // follows its ID
             {f.substr(18, 1), f.substr(2, 13)},  // comes before it
             {f.substr(16, 1), elsewhere},        // anywhere
             {"D", f.substr(20, 0)},              // empty
             {std::string_view(), elsewhere}});   // an ID that points nowhere
  for (size_t k = 0; k < library.ids.size(); ++k) {
    const std::string_view id = library.ids[k];
    for (int stage = 0; stage < 2; ++stage) {
      PrefetchLookup(library, FoldedHash(id), stage);
    }
    const std::optional<FoundBlock> found =
        FindBlockText(library, id, FoldedHash(id));
    ASSERT_TRUE(found.has_value()) << id;
    EXPECT_EQ(found->position, k) << id;
    EXPECT_EQ(found->text.data(), library.texts[k].data()) << id;
    EXPECT_EQ(found->text.size(), library.texts[k].size()) << id;
  }
  EXPECT_EQ(FindBlockText(library, "e", FoldedHash("e")), std::nullopt);
}

// Every ID length from none to five words and a bit, each ID at its own
// offset within a word and made of the bytes that folding must tell apart
// (letters, their neighbours by the case bit, bytes of 0x80 and above, NUL),
// shadowed by a later copy in capitals: a lookup with any one letter in
// other case finds the first block and its text, and one with any other
// byte changed by the case bit finds nothing. Indexed by one thread, and by
// many among enough other blocks for each to own a stretch of the index.
TEST(BlockLibraryTest, FindBlockTextAtEveryIdLength) {
  const std::string bytes = "aZ@`[{\xc1\xe1\xda\xfa\x7f\x00m0"s;
  constexpr size_t kLongest = 41;
  std::string file;
  std::vector<std::pair<size_t, size_t>> ids, texts;  // offset and size
  auto add = [&](const std::string& id, const std::string& text) {
    ids.emplace_back(file.size(), id.size());
    file += id + "\n";
    texts.emplace_back(file.size(), text.size());
    file += text;
  };
  std::vector<std::string> names;
  for (size_t n = 0; n < kLongest; ++n) {
    std::string id;
    for (size_t i = 0; i < n; ++i) id += bytes[(n + i) % bytes.size()];
    names.push_back(id);
    add(id, n % 5 == 0 ? "" : "the text of " + std::to_string(n) + "\n");
  }
  for (size_t n = 0; n < kLongest; ++n) {
    std::string upper = names[n];
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    add(upper, "shadowed\n");
  }
  const size_t own = ids.size();
  struct {
    size_t others;  // blocks of other IDs after these
    size_t threads;
  } cases[] = {{0, 1}, {70000, 1}, {70000, 16}};
  for (const auto& c : cases) {
    std::string all = file;
    std::vector<std::pair<size_t, size_t>> all_ids = ids, all_texts = texts;
    for (size_t k = 0; k < c.others; ++k) {
      const std::string id = "other" + std::to_string(k);
      all_ids.emplace_back(all.size(), id.size());
      all += id + "\n";
      all_texts.emplace_back(all.size(), 2);
      all += "o\n";
    }
    std::vector<std::pair<std::string_view, std::string_view>> blocks;
    for (size_t k = 0; k < all_ids.size(); ++k) {
      blocks.emplace_back(
          std::string_view(all).substr(all_ids[k].first, all_ids[k].second),
          std::string_view(all).substr(all_texts[k].first,
                                       all_texts[k].second));
    }
    const BlockLibrary library = Build(blocks, c.threads);
    EXPECT_EQ(library.shadowed, own / 2) << "threads " << c.threads;
    for (size_t n = 0; n < kLongest; ++n) {
      const std::string& id = names[n];
      std::vector<std::pair<std::string, bool>> queries = {{id, true}};
      for (size_t i = 0; i < n; ++i) {
        std::string changed = id;
        changed[i] ^= 0x20;
        const char low = static_cast<char>(id[i] | 0x20);
        queries.emplace_back(changed, low >= 'a' && low <= 'z');
      }
      for (const auto& [query, found] : queries) {
        const std::optional<FoundBlock> got =
            FindBlockText(library, query, FoldedHash(query));
        for (int stage = 0; stage < 2; ++stage) {
          PrefetchLookup(library, FoldedHash(query), stage);
        }
        ASSERT_EQ(got.has_value(), found)
            << "length " << n << ", threads " << c.threads;
        EXPECT_EQ(FindBlock(library, query).has_value(), found)
            << "length " << n << ", threads " << c.threads;
        if (!found) continue;
        EXPECT_EQ(got->position, n) << "length " << n;
        EXPECT_EQ(got->text.data(), library.texts[n].data()) << "length " << n;
        EXPECT_EQ(got->text, library.texts[n]) << "length " << n;
      }
    }
  }
}

// A text just within and just beyond the farthest from its ID, and the
// longest, that an index slot places: a lookup gives the text that |texts|
// holds either way. The texts lie in address space that is reserved and
// never read, so that they cost no memory.
TEST(BlockLibraryTest, FindBlockTextOfFarAndLongTexts) {
  constexpr size_t kLong = BlockLibrary::kLongText;
  constexpr size_t kReserved = 2 * kLong + 4096;
  void* reserved = mmap(nullptr, kReserved, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  char* base = static_cast<char*>(reserved);
  ASSERT_EQ(mprotect(base, 4096, PROT_READ | PROT_WRITE), 0);
  memcpy(base, "id\n", 3);
  struct {
    size_t offset;  // of the text from the ID
    size_t size;
  } cases[] = {
      {3, 0},         {3, kLong - 1},         {3, kLong},
      {kLong - 1, 0}, {kLong - 1, kLong - 1}, {kLong, 0},
      {kLong, kLong}, {kLong + 1, 1},
  };
  for (const auto& c : cases) {
    const std::string_view text(base + c.offset, c.size);
    const BlockLibrary library = Build({{std::string_view(base, 2), text}});
    for (std::string_view id : {"id", "ID"}) {
      for (int stage = 0; stage < 2; ++stage) {
        PrefetchLookup(library, FoldedHash(id), stage);
      }
      const std::optional<FoundBlock> found =
          FindBlockText(library, id, FoldedHash(id));
      ASSERT_TRUE(found.has_value()) << "offset " << c.offset;
      EXPECT_EQ(found->position, 0u);
      EXPECT_EQ(found->text.data(), text.data())
          << "offset " << c.offset << ", size " << c.size;
      EXPECT_EQ(found->text.size(), text.size())
          << "offset " << c.offset << ", size " << c.size;
    }
  }
  munmap(reserved, kReserved);
}

// IDs longer than a slot can count are told apart by their whole length,
// even where their hashes collide: one that is another's prefix must not
// find it.
TEST(BlockLibraryTest, LongIdsOfCollidingHashesDiffer) {
  const std::string long_id(BlockLibrary::kLongId + 10, 'i');
  const std::string longer = long_id + "x";
  const BlockLibrary library = Build({{longer, "longer"}});
  const struct {
    const char* name;
    std::string_view id;
    bool found;
  } cases[] = {
      {"the ID itself", longer, true},
      {"its prefix", long_id, false},
      {"its prefix less a byte", std::string_view(long_id).substr(1), false},
  };
  for (const auto& c : cases) {
    // The lookup is given the stored ID's hash, as a collision would.
    EXPECT_EQ(FindBlockText(library, c.id, FoldedHash(longer)).has_value(),
              c.found)
        << c.name;
  }
}

TEST(BlockLibraryTest, EmptyLibraryFindsNothing) {
  for (const BlockLibrary& library : {BlockLibrary(), Build({})}) {
    EXPECT_EQ(FindBlock(library, ""), std::nullopt);
    EXPECT_EQ(FindBlock(library, "x"), std::nullopt);
  }
}

// More blocks than a vector can hold, as a 32-bit process meets them, are
// memory running out, which loading reports: never std::length_error, which
// nothing catches.
TEST(BlockLibraryTest, RoomForMoreBlocksThanAVectorHoldsRunsOutOfMemory) {
  BlockLibrary library;
  ReserveBlocks(&library, 16);
  for (size_t blocks : {library.ids.max_size() + 1, SIZE_MAX / 2, SIZE_MAX}) {
    EXPECT_THROW(ReserveBlocks(&library, blocks), std::bad_alloc) << blocks;
  }
}

TEST(BlockLibraryTest, LargeArraysStartOnAHugePage) {
  constexpr size_t kHuge = 2 << 20;
  struct {
    size_t bytes;
    bool on_huge_page;
  } cases[] = {
      {1, false},        {(512 << 10) - 1, false}, {512 << 10, true},
      {kHuge + 1, true}, {5 * kHuge + 3, true},
  };
  for (const auto& c : cases) {
    char* p = static_cast<char*>(AllocateLarge(c.bytes));
    // Every byte is the caller's.
    memset(p, 'x', c.bytes);
    if (c.on_huge_page) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << c.bytes;
    }
    FreeLarge(p, c.bytes);
  }
  for (size_t bytes : {SIZE_MAX, SIZE_MAX - kHuge / 2}) {
    EXPECT_THROW(AllocateLarge(bytes), std::bad_alloc) << bytes;
  }
  EXPECT_THROW(LargeArrayAllocator<BlockLibrary::Slot>().allocate(SIZE_MAX / 2),
               std::bad_alloc);
}

TEST(BlockLibraryTest, DuplicatesAreAllStored) {
  const BlockLibrary library = Build({{"x", "first"}, {"X", "second"}});
  ASSERT_EQ(library.ids.size(), 2u);
  ASSERT_EQ(library.texts.size(), 2u);
  EXPECT_EQ(library.ids[1], "X");
  EXPECT_EQ(library.texts[*FindBlock(library, "x")], "first");
  EXPECT_EQ(library.shadowed, 1u);
}

// IDs of |prefix| and a number, the smallest such, whose hashes agree with
// |like|'s in the bits that |mask| keeps: found by trying, |count| of them.
// The number counts up in place, so that a try costs only its hash.
std::vector<std::string> Colliding(uint64_t like, uint64_t mask,
                                   const std::string& prefix, size_t count) {
  std::vector<std::string> ids;
  std::string id = prefix + "0";
  while (ids.size() < count) {
    if (((FoldedHash(id) ^ like) & mask) == 0) ids.push_back(id);
    size_t last = id.size();
    while (last > prefix.size() && id[last - 1] == '9') id[--last] = '0';
    if (last == prefix.size()) {
      id.insert(last, 1, '1');
    } else {
      ++id[last - 1];
    }
  }
  return ids;
}

// IDs whose hashes share the tag a slot keeps and the slot a probe starts
// at are told apart by their bytes alone: each finds its own block, its
// other letter case finds the same, and a lookup of yet another such ID,
// which probes past all of them, finds nothing. In a library of a few
// blocks the index has 64 slots: the low 6 bits pick the slot, the high 16
// are the tag.
TEST(BlockLibraryTest, IdsOfTheSameTagAndSlotDiffer) {
  constexpr uint64_t kTagAndSlot = 0xFFFF00000000003Full;
  const uint64_t like = FoldedHash("k");
  const std::vector<std::string> ids = Colliding(like, kTagAndSlot, "k", 8);
  const struct {
    const char* name;
    std::vector<size_t> stored;  // positions in |ids|, in block order
  } cases[] = {
      {"six", {0, 1, 2, 3, 4, 5}},
      {"six, each twice", {0, 1, 2, 0, 3, 4, 5, 1, 2, 3, 4, 5}},
      {"in another order", {5, 3, 1, 4, 2, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string_view, std::string_view>> blocks;
    for (size_t i : c.stored) blocks.emplace_back(ids[i], ids[i]);
    const BlockLibrary library = Build(blocks);
    ASSERT_EQ(library.index.size(), 64u) << c.name;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::optional<size_t> first;
      const auto at = std::find(c.stored.begin(), c.stored.end(), i);
      if (at != c.stored.end()) {
        first = static_cast<size_t>(at - c.stored.begin());
      }
      std::string other = ids[i];
      other[0] = 'K';
      for (const std::string& id : {ids[i], other}) {
        EXPECT_EQ(FindBlock(library, id), first) << c.name << ": " << id;
        const std::optional<FoundBlock> found =
            FindBlockText(library, id, FoldedHash(id));
        EXPECT_EQ(found.has_value(), first.has_value()) << c.name << ": " << id;
        if (found) {
          EXPECT_EQ(found->text, ids[i]) << c.name << ": " << id;
        }
      }
    }
  }
}

// Blocks whose probes start at the last slots of one thread's stretch of the
// index run past it, and are placed in a last pass, in order: among many
// others, and with their IDs again in other letter case, each ID still finds
// its first block, as a scan does, whether one thread builds the index or
// many.
TEST(BlockLibraryTest, ProbesPastAThreadsStretchKeepTheFirstBlock) {
  constexpr size_t kOthers = 70000;   // enough for threads to build the index
  constexpr size_t kSlots = 1 << 18;  // for kOthers and the few below
  constexpr size_t kThreads = 64;     // stretches of 4096 slots
  const struct {
    const char* name;
    size_t slot;  // where the colliding IDs' probes start
  } cases[] = {
      {"before a stretch's end", kSlots / kThreads - 3},
      {"at a stretch's last slot", 2 * kSlots / kThreads - 1},
      {"at the index's last slot", kSlots - 1},
  };
  std::vector<std::string> others;
  for (size_t i = 0; i < kOthers; ++i)
    others.push_back(std::to_string(i) + "o");
  for (const auto& c : cases) {
    const std::vector<std::string> ids = Colliding(c.slot, kSlots - 1, "c", 12);
    std::vector<std::string> upper = ids;
    for (std::string& id : upper) id[0] = 'C';
    // The colliding IDs among the others, then again in capitals, which
    // their first blocks shadow.
    std::vector<std::pair<std::string_view, std::string_view>> blocks;
    for (size_t i = 0; i < ids.size(); ++i) {
      blocks.emplace_back(ids[i], ids[i]);
      for (size_t j = i * 1000; j < (i + 1) * 1000; ++j) {
        blocks.emplace_back(others[j], others[j]);
      }
    }
    for (size_t j = ids.size() * 1000; j < kOthers; ++j) {
      blocks.emplace_back(others[j], others[j]);
    }
    for (const std::string& id : upper) blocks.emplace_back(id, "shadowed");
    for (size_t threads : {size_t{1}, kThreads}) {
      const BlockLibrary library = Build(blocks, threads);
      ASSERT_EQ(library.index.size(), kSlots) << c.name;
      EXPECT_EQ(library.shadowed, ids.size()) << c.name << ", " << threads;
      for (size_t i = 0; i < ids.size(); ++i) {
        for (const std::string& id : {ids[i], upper[i]}) {
          EXPECT_EQ(FindBlock(library, id), i * 1001)
              << c.name << ", " << threads << " threads: " << id;
        }
      }
      for (size_t j = 0; j < kOthers; j += 97) {
        const size_t before = std::min(j / 1000 + 1, ids.size());
        EXPECT_EQ(FindBlock(library, others[j]), j + before)
            << c.name << ", " << threads << " threads: " << others[j];
      }
    }
  }
}

// IDs that a slot counts whole are told apart by their length too, even
// where their hashes collide: one that is another's prefix must not find
// it, on either side of eight bytes, which are compared a word at a time.
TEST(BlockLibraryTest, ShortIdsOfCollidingHashesDiffer) {
  const struct {
    std::string stored;
    std::string id;
    bool found;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "ABC", true},
      {"abc", "ab", false},
      {"abc", "a", false},
      {"abc", "", false},
      {"abcdefghij", "abcdefghij", true},
      {"abcdefghij", "abcdefghi", false},
      {"abcdefghij", "abcdefgh", false},
      {"abcdefghij", "abcdefg", false},
      {"abcdefgh", "abcd", false},
  };
  for (const auto& c : cases) {
    const BlockLibrary library = Build({{c.stored, "text"}});
    // The lookup is given the stored ID's hash, as a collision would.
    EXPECT_EQ(FindBlockText(library, c.id, FoldedHash(c.stored)).has_value(),
              c.found)
        << c.stored << " looked up as " << c.id;
  }
}

// x from x ^ (x >> shift).
uint64_t UndoShiftXor(uint64_t y, int shift) {
  uint64_t x = y;
  for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ (x >> shift);
  return x;
}

// The inverse of odd |a| modulo 2^64, by Newton's iteration.
uint64_t Inverse(uint64_t a) {
  uint64_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The |n|-th 16-byte ID that starts with |letter| and whose FoldedHash is
// |hash|: FoldedHash's steps are undone to find the last eight bytes, as
// anyone can who reads them, and the first eight, |letter|, a count of tries
// and |n|, are tried until those bytes hold no capital, blank or line end
// (the count comes early: the later bytes reach fewer of the last eight).
// Every such ID is lower case.
std::string IdOfHash(uint64_t hash, char letter, uint64_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kFinal = 0xBF58476D1CE4E5B9ull;
  const uint64_t before_first =
      UndoShiftXor(UndoShiftXor(UndoShiftXor(hash, 29) * Inverse(kFinal), 32),
                   29) *
      Inverse(kMul);
  const auto digits = [](uint64_t m, size_t count) {
    std::string text;
    for (; text.size() < count; m /= 36) {
      text += "0123456789abcdefghijklmnopqrstuvwxyz"[m % 36];
    }
    return text;
  };
  for (uint64_t tries = 0;; ++tries) {
    // The digits that vary go at the first word's low-order end, whose
    // change reaches every bit of the hash: where the ID starts on a
    // little-endian CPU, where the word ends on a big-endian one.
    std::string id = std::endian::native == std::endian::little
                         ? letter + digits(tries, 2) + digits(n, 5)
                         : letter + digits(n, 5) + digits(tries, 2);
    uint64_t first;
    memcpy(&first, id.data(), 8);
    uint64_t h = ((16 * kMul) ^ first) * kMul;
    h ^= h >> 29;
    const uint64_t second = before_first ^ h;
    id.append(reinterpret_cast<const char*>(&second), 8);
    if (std::none_of(id.begin() + 8, id.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '\n' ||
                 c == '\r';
        })) {
      return id;
    }
  }
}

// The most slots one after another that hold a block, which a lookup that
// starts at the first of them may read.
size_t LongestRun(const BlockLibrary& library) {
  size_t longest = 0, run = 0;
  // Twice round, for a run that wraps from the last slot to the first.
  for (size_t i = 0; i < 2 * library.index.size(); ++i) {
    const bool taken =
        library.index[i % library.index.size()].position_plus_one != 0;
    run = taken ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// IDs made so that their hashes run together, from FoldedHash's steps,
// which are no secret: the same hash for all, the same first slot with tags
// apart, or first slots one after another, each block in its own. Each ID
// must still find its first block, and a lookup must never read more than
// kMaxRun slots: otherwise a library of such IDs takes time that grows with
// the square of its size to index and to look up in (half a minute for
// 100,000 of one hash).
TEST(BlockLibraryTest, IdsMadeToCollideRunNoLongerThanKMaxRun) {
  const struct {
    const char* name;
    uint64_t (*hash)(uint64_t i);
    size_t count;
    size_t threads;
  } cases[] = {
      {"one hash", [](uint64_t) { return uint64_t{0x1234567800000000}; }, 3000,
       1},
      {"one slot", [](uint64_t i) { return i << 48; }, 3000, 1},
      {"slots in a row", [](uint64_t i) { return i << 48 | i; }, 3000, 1},
      {"one hash", [](uint64_t) { return uint64_t{0x1234567800000000}; }, 70000,
       64},
      {"slots in a row", [](uint64_t i) { return i << 48 | i; }, 70000, 64},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids, upper;
    for (size_t i = 0; i < c.count; ++i) {
      ids.push_back(IdOfHash(c.hash(i), 'c', i));
      ASSERT_EQ(FoldedHash(ids.back()), c.hash(i)) << c.name;
      upper.push_back(ids.back());
      upper.back()[0] = 'C';
    }
    // None of the library's, yet its hash is the first one's.
    const std::string other = IdOfHash(c.hash(0), 'o', 0);
    std::vector<std::pair<std::string_view, std::string_view>> blocks;
    for (const std::string& id : ids) blocks.emplace_back(id, id);
    for (const std::string& id : upper) blocks.emplace_back(id, "shadowed");
    const BlockLibrary library = Build(blocks, c.threads);
    const std::string name = c.name + (", " + std::to_string(c.count));
    EXPECT_LE(LongestRun(library), BlockLibrary::kMaxRun) << name;
    EXPECT_EQ(library.shadowed, c.count) << name;
    for (size_t i = 0; i < c.count; i += c.count / 1000) {
      for (const std::string& id : {ids[i], upper[i]}) {
        const std::optional<FoundBlock> found =
            FindBlockText(library, id, LookupHash(library, id));
        ASSERT_TRUE(found.has_value()) << name << ": block " << i;
        EXPECT_EQ(found->position, i) << name;
        EXPECT_EQ(found->text, ids[i]) << name;
      }
    }
    EXPECT_EQ(FindBlock(library, other), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace korvane
