#include "merge/block_library.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

// Runs |check| on a library holding the blocks |add| adds, once found by
// scanning and once through the index, and once with half of them indexed.
template <typename Add, typename Check>
void ForEachWayOfFinding(Add add, Check check) {
  for (int way = 0; way < 3; ++way) {
    BlockLibrary library;
    add(&library);
    if (way == 1) IndexBlocks(&library);
    if (way == 2) {
      std::vector<std::string_view> ids = library.ids, texts = library.texts;
      library = BlockLibrary();
      size_t half = ids.size() / 2;
      for (size_t k = 0; k < ids.size(); ++k) {
        AddBlock(&library, ids[k], texts[k]);
        if (k + 1 == half) IndexBlocks(&library);
      }
    }
    check(library);
  }
}

TEST(BlockLibraryTest, FindBlock) {
  // Views into literals and these strings, which outlive the library.
  const std::string nul_id = "a\0b"s;
  auto add = [&](BlockLibrary* library) {
    AddBlock(library, "HEADER", "h1");
    AddBlock(library, "header", "h2");
    AddBlock(library, "", "empty");
    AddBlock(library, "\xC3\x89t\xC3\xA9", "accented");
    AddBlock(library, nul_id, "nul");
    AddBlock(library, "a[b", "bracket");
  };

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
  ForEachWayOfFinding(add, [&](const BlockLibrary& library) {
    for (const auto& c : cases) {
      EXPECT_EQ(FindBlock(library, c.id), c.position) << "id: " << c.id;
      for (int stage = 0; stage < 2; ++stage) {
        PrefetchLookup(library, FoldedHash(c.id), stage);
      }
    }
  });
}

// Many blocks, many sharing IDs in other letter case: the index must give
// exactly what a first-match scan gives, built by one thread or by many,
// each owning a stretch of it (blocks whose probe runs past a stretch are
// placed last, and the first of each ID must still win). A large library is
// checked against the index one thread builds, since scanning it for every
// lookup would take too long.
TEST(BlockLibraryTest, IndexAgreesWithScanning) {
  struct {
    int blocks;
    int distinct;
    size_t threads;
    int lookups;
    int step;
  } cases[] = {{3000, 1700, 1, 2000, 1}, {150000, 100000, 64, 120000, 7}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (int i = 0; i < c.blocks; ++i) {
      std::string name = "id" + std::to_string(i % c.distinct);
      if (i % 3 == 0) name[0] = 'I';
      names.push_back(name);
    }
    BlockLibrary reference, indexed;
    for (const std::string& name : names) {
      AddBlock(&reference, name, name);
      AddBlock(&indexed, name, name);
    }
    if (c.threads > 1) IndexBlocks(&reference);
    IndexBlocks(&indexed, c.threads);
    for (int i = 0; i < c.lookups; i += c.step) {
      std::string id = (i % 2 ? "ID" : "id") + std::to_string(i);
      EXPECT_EQ(FindBlock(indexed, id), FindBlock(reference, id))
          << id << ", threads " << c.threads;
    }
    for (size_t k = 0; k < names.size(); k += 11) {
      EXPECT_EQ(FindBlock(indexed, names[k]),
                k % static_cast<size_t>(c.distinct))
          << names[k] << ", threads " << c.threads;
    }
  }
}

TEST(BlockLibraryTest, EmptyLibraryFindsNothing) {
  BlockLibrary library;
  EXPECT_EQ(FindBlock(library, ""), std::nullopt);
  EXPECT_EQ(FindBlock(library, "x"), std::nullopt);
}

TEST(BlockLibraryTest, DuplicatesAreAllStored) {
  BlockLibrary library;
  AddBlock(&library, "x", "first");
  AddBlock(&library, "X", "second");
  ASSERT_EQ(library.ids.size(), 2u);
  ASSERT_EQ(library.texts.size(), 2u);
  EXPECT_EQ(library.ids[1], "X");
  EXPECT_EQ(library.texts[*FindBlock(library, "x")], "first");
}

}  // namespace
}  // namespace korvane
