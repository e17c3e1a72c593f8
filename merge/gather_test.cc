#include "merge/gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/io.h"

namespace korvane {
namespace {

std::string Joined(const GatherSink& sink) {
  std::string text;
  for (std::string_view piece : sink.pieces()) text += piece;
  return text;
}

TEST(GatherSinkTest, CopiesSmallWritesIntoOnePieceAndKeepsLargeOnes) {
  const std::string large(100, 'L');
  GatherSink sink(/*arena_size=*/64, /*copy_below=*/10);
  std::string small = "ab";
  sink.Write(small);
  small = "cd";  // copied: later changes do not show
  sink.Write(small);
  sink.Write(large);
  sink.Write("");
  sink.Write("ef");
  ASSERT_EQ(sink.pieces().size(), 3u);
  EXPECT_EQ(sink.pieces()[0], "abcd");
  EXPECT_EQ(sink.pieces()[1].data(), large.data());  // kept, not copied
  EXPECT_EQ(sink.pieces()[2], "ef");
  EXPECT_EQ(Joined(sink), "abcd" + large + "ef");
  EXPECT_FALSE(sink.flushed());
  sink.Flush();
  EXPECT_TRUE(sink.flushed());
}

TEST(GatherSinkTest, KeepsViewsOnceTheArenaIsFull) {
  GatherSink sink(/*arena_size=*/5, /*copy_below=*/10);
  const std::string a = "123", b = "456", c = "7";
  sink.Write(a);
  sink.Write(b);  // does not fit in what is left
  sink.Write(c);  // fits
  ASSERT_EQ(sink.pieces().size(), 3u);
  EXPECT_EQ(sink.pieces()[1].data(), b.data());
  EXPECT_EQ(Joined(sink), "1234567");
}

TEST(GatherSinkTest, ClearStartsAfresh) {
  GatherSink sink(/*arena_size=*/4, /*copy_below=*/10);
  sink.Write("abcd");
  sink.Flush();
  sink.Clear();
  EXPECT_TRUE(sink.pieces().empty());
  EXPECT_FALSE(sink.flushed());
  sink.Write("wxyz");  // the whole arena is free again
  ASSERT_EQ(sink.pieces().size(), 1u);
  EXPECT_EQ(Joined(sink), "wxyz");
}

struct IndentCase {
  std::string text;
  std::string blanks;
  std::string expected;
  size_t lines;
};

const IndentCase kIndentCases[] = {
    {"", "  ", "", 0},
    {"a\n", "  ", "  a\n", 1},
    {"a\nb", "\t", "\ta\n\tb", 2},  // the last line without a line end
    {"\n\r\n\r\rx\n", "  ", "\n\r\n  \r\rx\n", 3},  // only line ends
    {"\r", " ", " \r", 1},
    // Lines of 15, 16 and 17 bytes and longer, across the 16-byte steps.
    {std::string(14, 'a') + "\n" + std::string(15, 'b') + "\n" +
         std::string(16, 'c') + "\n" + std::string(40, 'd'),
     "    ",
     "    " + std::string(14, 'a') + "\n    " + std::string(15, 'b') +
         "\n    " + std::string(16, 'c') + "\n    " + std::string(40, 'd'),
     4},
    {std::string(33, 'x') + "\n\n" + std::string(31, 'y') + "\n", "\t \t",
     "\t \t" + std::string(33, 'x') + "\n\n\t \t" + std::string(31, 'y') + "\n",
     3},
};

TEST(GatherSinkTest, WritesIndentedLinesAsTheLineByLineWritesDo) {
  for (const IndentCase& c : kIndentCases) {
    SCOPED_TRACE("text: \"" + c.text + "\", blanks: \"" + c.blanks + "\"");
    StringSink plain;  // the line-by-line writes every sink has
    size_t lines = 0;
    ASSERT_TRUE(plain.WriteIndented(c.text, c.blanks, &lines));
    EXPECT_EQ(plain.text, c.expected);
    EXPECT_EQ(lines, c.lines);
    // Arenas too small for some of the lines, and lines too long to copy,
    // leave the rest to the line-by-line writes at every point. Every size
    // up to well past the longest case, so that some arena is left with
    // exactly the room the one-pass copy may store into, and some with a
    // byte less (a sanitizer build then sees any store past the arena).
    std::vector<size_t> arenas = {4096};
    for (size_t arena = 0; arena <= 160; ++arena) arenas.push_back(arena);
    for (size_t arena : arenas) {
      for (size_t copy_below : {1, 24, 1 << 14}) {
        SCOPED_TRACE("arena " + std::to_string(arena) + ", copy below " +
                     std::to_string(copy_below));
        GatherSink sink(arena, copy_below);
        sink.Write("<");
        lines = 0;
        ASSERT_TRUE(sink.WriteIndented(c.text, c.blanks, &lines));
        sink.Write(">");
        EXPECT_EQ(Joined(sink), "<" + c.expected + ">");
        EXPECT_EQ(lines, c.lines);
      }
    }
  }
}

TEST(GatherSinkTest, CopiesIndentedLinesIntoTheLastPiece) {
  GatherSink sink(/*arena_size=*/1024, /*copy_below=*/512);
  sink.Write("x\n");
  size_t lines = 0;
  sink.WriteIndented("a\nb\n", "  ", &lines);
  ASSERT_EQ(sink.pieces().size(), 1u);
  EXPECT_EQ(sink.pieces()[0], "x\n  a\n  b\n");
  sink.Break();  // what follows a break starts a piece of its own
  sink.WriteIndented("c\n", " ", &lines);
  ASSERT_EQ(sink.pieces().size(), 2u);
  EXPECT_EQ(sink.pieces()[1], " c\n");
  EXPECT_EQ(lines, 3u);
}

}  // namespace
}  // namespace korvane
