#include "merge/block_library.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

TEST(BlockLibraryTest, FindBlock) {
  BlockLibrary library;
  // Views into literals and these strings, which outlive the library.
  const std::string nul_id = "a\0b"s;
  AddBlock(&library, "HEADER", "h1");
  AddBlock(&library, "header", "h2");
  AddBlock(&library, "", "empty");
  AddBlock(&library, "\xC3\x89t\xC3\xA9", "accented");
  AddBlock(&library, nul_id, "nul");
  AddBlock(&library, "a[b", "bracket");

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
