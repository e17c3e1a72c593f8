#include "merge/block_library.h"

#include <gtest/gtest.h>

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
             {"D", f.substr(20, 0)}});            // empty
  for (size_t k = 0; k < library.ids.size(); ++k) {
    const std::string_view id = library.ids[k];
    const std::optional<FoundBlock> found =
        FindBlockText(library, id, FoldedHash(id));
    ASSERT_TRUE(found.has_value()) << id;
    EXPECT_EQ(found->position, k) << id;
    EXPECT_EQ(found->text.data(), library.texts[k].data()) << id;
    EXPECT_EQ(found->text.size(), library.texts[k].size()) << id;
  }
  EXPECT_EQ(FindBlockText(library, "e", FoldedHash("e")), std::nullopt);
}

TEST(BlockLibraryTest, EmptyLibraryFindsNothing) {
  for (const BlockLibrary& library : {BlockLibrary(), Build({})}) {
    EXPECT_EQ(FindBlock(library, ""), std::nullopt);
    EXPECT_EQ(FindBlock(library, "x"), std::nullopt);
  }
}

TEST(BlockLibraryTest, DuplicatesAreAllStored) {
  const BlockLibrary library = Build({{"x", "first"}, {"X", "second"}});
  ASSERT_EQ(library.ids.size(), 2u);
  ASSERT_EQ(library.texts.size(), 2u);
  EXPECT_EQ(library.ids[1], "X");
  EXPECT_EQ(library.texts[*FindBlock(library, "x")], "first");
  EXPECT_EQ(library.shadowed, 1u);
}

}  // namespace
}  // namespace korvane
