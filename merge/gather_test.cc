#include "merge/gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace korvane
