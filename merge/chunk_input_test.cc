#include "merge/chunk_input.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace korvane {
namespace {

// A stream whose reads give |pieces| one at a time, then its end or, with
// |fail|, an error. An empty piece is a pause: the stream holds nothing
// more until a read waits it out.
class PieceSource : public Source {
 public:
  explicit PieceSource(std::vector<std::string> pieces, bool fail = false)
      : pieces_(pieces.begin(), pieces.end()), fail_(fail) {}
  bool Read(char* buf, size_t size, size_t* got) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      *got = 0;
      return !fail_;
    }
    std::string& piece = pieces_.front();
    *got = std::min(size, piece.size());
    piece.copy(buf, *got);
    piece.erase(0, *got);
    if (piece.empty()) pieces_.pop_front();
    return true;
  }
  bool Ready() override { return pieces_.empty() || !pieces_.front().empty(); }

 private:
  std::deque<std::string> pieces_;
  bool fail_;
};

std::string ReadAll(Source* source) {
  std::string text;
  char buf[3];
  size_t got = 0;
  while (source->Read(buf, sizeof buf, &got) && got > 0) text.append(buf, got);
  return text;
}

// A chunk's bytes are read on as its last line turns out longer; the next
// chunk may start at the same byte and ask for fewer.
TEST(ChunkInputTest, ReadsOnFromTheSameStartAndNeverBack) {
  const std::string text = std::string(9000, 'a') + "\n" + "tail\n";
  int fd = memfd_create("input", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ChunkInput input;
  const struct {
    uint64_t from, to;
    bool ok;
  } loads[] = {{0, 100, true},     {0, 9006, true},    {0, 50, true},
               {5000, 9006, true}, {9001, 9006, true}, {9001, 9007, false}};
  for (const auto& load : loads) {
    const std::string where =
        std::to_string(load.from) + " to " + std::to_string(load.to);
    ASSERT_EQ(input.Load(fd, load.from, load.to), load.ok) << where;
    if (load.ok) {
      EXPECT_EQ(std::string(input.data(), load.to - load.from),
                text.substr(load.from, load.to - load.from))
          << where;
    }
  }
  close(fd);
}

TEST(StreamCutterTest, CutsEachReadAtItsLastLineFeed) {
  struct {
    std::vector<std::string> pieces;
    size_t max_line;
    std::vector<std::string> chunks;
    std::string rest;
  } cases[] = {
      {{}, 100, {}, ""},
      {{"a\n"}, 100, {"a\n"}, ""},
      {{"a\nb", "c\nd\n"}, 100, {"a\n", "bc\nd\n"}, ""},
      // A last line without a line feed is left for the rest.
      {{"a\nb"}, 100, {"a\n"}, "b"},
      {{"abc", "def", "\n"}, 100, {"abcdef\n"}, ""},
      {{"\n", "\n\n"}, 100, {"\n", "\n\n"}, ""},
      // A line longer than max_line ends the chunks: it and all after it
      // are the rest.
      {{"x\n", "abcdefgh", "ij\n", "y\n"}, 5, {"x\n"}, "abcdefghij\ny\n"},
      {{"abcdefgh\n"}, 5, {"abcdefgh\n"}, ""},
      // More than the first room holds.
      {{std::string(300, 'w'), "\nz"},
       1000,
       {std::string(300, 'w') + "\n"},
       "z"},
  };
  for (const auto& c : cases) {
    PieceSource source(c.pieces);
    StreamCutter cutter(&source, 64, c.max_line);
    ChunkInput input;
    std::vector<std::string> chunks;
    bool last = false;
    while (!last) {
      size_t size = 0;
      ASSERT_TRUE(cutter.Next(&input, true, &size, &last));
      if (size > 0) chunks.emplace_back(input.data(), size);
    }
    EXPECT_EQ(chunks, c.chunks) << "pieces: " << c.pieces.size();
    EXPECT_EQ(ReadAll(cutter.rest()), c.rest);
  }
}

TEST(StreamCutterTest, WithoutWaitingTakesOnlyWholeLinesThatArrived) {
  PieceSource source({"a\nb", "c", "", "\n"});
  StreamCutter cutter(&source, 64, 100);
  ChunkInput input;
  size_t size = 0;
  bool last = true;
  ASSERT_TRUE(cutter.Next(&input, false, &size, &last));
  EXPECT_EQ(std::string(input.data(), size), "a\n");
  // "c" arrives and then nothing: no chunk yet, and "bc" is kept.
  ASSERT_TRUE(cutter.Next(&input, false, &size, &last));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(last);
  ASSERT_TRUE(cutter.Next(&input, true, &size, &last));
  EXPECT_EQ(std::string(input.data(), size), "bc\n");
  ASSERT_TRUE(cutter.Next(&input, true, &size, &last));
  EXPECT_TRUE(last);
  EXPECT_EQ(ReadAll(cutter.rest()), "");
}

// The start of a line that a pause cuts stays in the input that read it,
// and the next call reads on after it there; a call given another input, or
// the rest read at once, still gets it.
TEST(StreamCutterTest, KeepsALineCutByAPauseForTheNextCall) {
  const std::vector<std::string> paused = {"abc",    "", "def", "",
                                           "ghi\nj", "", "k\n"};
  struct {
    const char* name;
    std::vector<std::string> pieces;
    size_t max_line;
    const char* inputs;  // which of two inputs each call reads into, in turn
    size_t calls;        // before the rest is read, at most
    std::vector<std::string> chunks;
    std::string rest;
  } cases[] = {
      {"one input", paused, 100, "A", SIZE_MAX, {"abcdefghi\n", "jk\n"}, ""},
      {"two inputs in turn",
       paused,
       100,
       "AB",
       SIZE_MAX,
       {"abcdefghi\n", "jk\n"},
       ""},
      {"one input, then another",
       paused,
       100,
       "AAB",
       SIZE_MAX,
       {"abcdefghi\n", "jk\n"},
       ""},
      {"the rest after one call", paused, 100, "A", 1, {}, "abcdefghi\njk\n"},
      {"the rest after two calls", paused, 100, "A", 2, {}, "abcdefghi\njk\n"},
      {"a line that grows too long across calls",
       {"abc", "", "def", "", "gh\n", "x\n"},
       5,
       "A",
       SIZE_MAX,
       {},
       "abcdefgh\nx\n"},
  };
  for (const auto& c : cases) {
    PieceSource source(c.pieces);
    StreamCutter cutter(&source, 4, c.max_line);
    ChunkInput inputs[2];
    const std::string pattern = c.inputs;
    std::vector<std::string> chunks;
    bool last = false;
    for (size_t call = 0; call < c.calls && !last; ++call) {
      ChunkInput* input = &inputs[pattern[call % pattern.size()] - 'A'];
      size_t size = 0;
      ASSERT_TRUE(cutter.Next(input, true, &size, &last)) << c.name;
      if (size > 0) chunks.emplace_back(input->data(), size);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_EQ(ReadAll(cutter.rest()), c.rest) << c.name;
  }
}

TEST(StreamCutterTest, AReadErrorFailsTheChunk) {
  PieceSource source({"a\nb"}, true);
  StreamCutter cutter(&source, 64, 100);
  ChunkInput input;
  size_t size = 0;
  bool last = false;
  ASSERT_TRUE(cutter.Next(&input, true, &size, &last));
  EXPECT_EQ(std::string(input.data(), size), "a\n");
  EXPECT_FALSE(cutter.Next(&input, true, &size, &last));
}

}  // namespace
}  // namespace korvane
