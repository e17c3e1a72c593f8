#include "merge/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "merge/io.h"
#include "tests/runners.h"

namespace korvane {
namespace {

// The kept bytes of a window move only as often as the bytes they free or
// the growth of the buffer pay for: the rest of a line that a slow stream
// gives a few bytes at a time must not be moved again at every read, or a
// long line costs time that grows with the square of its length. The
// window is driven as the expansion drives it: it keeps everything from the
// line's start, which is never passed on.
TEST(ReadWindow, MovesAGrowingLineAFewTimesOnly) {
  const struct {
    const char* name;
    size_t line;      // bytes, with no line feed
    size_t per_read;  // what the stream gives at a time
    size_t plain;     // bytes before the line, passed on at once
    size_t window;    // the window's first size
  } cases[] = {
      {"a long line in small reads", 4 << 20, 512, 0, 128 << 10},
      {"after plain text", 4 << 20, 512, 96 << 10, 128 << 10},
      {"in reads of one byte", 256 << 10, 1, 1000, 64 << 10},
      {"a small window", 1 << 20, 100, 10, 4096},
  };
  for (const auto& c : cases) {
    const std::string line(c.line, 'x');
    const std::string text =
        (c.plain > 0 ? std::string(c.plain - 1, 'p') + "\n" : "") + line;
    StringSource source(text, c.per_read);
    ReadWindow window(&source, c.window);
    size_t from = 0, to = 0;
    size_t passed = 0;  // bytes of the text before |from|
    size_t moved_bytes = 0;
    for (;;) {
      ptrdiff_t moved = 0;
      size_t got = 0;
      ASSERT_TRUE(window.Advance(from, to, &moved, &got)) << c.name;
      if (moved != 0) moved_bytes += to - from;
      from = static_cast<size_t>(static_cast<ptrdiff_t>(from) + moved);
      to = static_cast<size_t>(static_cast<ptrdiff_t>(to) + moved) + got;
      if (got == 0) break;
      // The plain lines read so far are passed on, up to the line's start.
      const size_t now = std::min(passed + (to - from), c.plain);
      from += now - passed;
      passed = now;
    }
    EXPECT_EQ(passed, c.plain) << c.name;
    EXPECT_TRUE(std::string(window.data() + from, to - from) == line)
        << c.name << ": " << to - from << " bytes kept";
    EXPECT_LE(moved_bytes, 2 * text.size()) << c.name;
  }
}

// Another process may cut the input and write it out again while a stretch
// copied from the mapping waits in CheckedSink's buffer: the stretch then
// holds the zeros that the cut left in its page, and the file, grown back,
// is long enough again by the time the buffer goes on. Those zeros were
// never the file's bytes and must not go out; zeros that the file does
// hold, and bytes copied before a cut, still do.
TEST(CheckedSink, ZerosOfACutFileGrownBackNeverGoOut) {
  const std::string text(3 * 4096 + 100, 'a');
  const std::string zeros = std::string(300, '\0') + "tail";
  const struct {
    const char* name;
    std::string file;   // what the file holds
    size_t cut;         // the size it is cut to, then grown back from
    size_t from, size;  // the stretch copied while it is cut
    bool passes;        // whether the stretch goes out
    size_t times = 1;   // how many times it is copied
  } cases[] = {
      {"a stretch past the cut, in its page", text, 4096 + 10, 4096 + 20, 200,
       false},
      {"a stretch across the cut", text, 4096 + 10, 4096, 200, false},
      {"a stretch before the cut", text, 4096 + 10, 100, 200, true},
      {"zeros that the file holds", zeros + text, 100, 0, 300, true},
      {"zeros that the file holds, many times, never cut", zeros + text,
       zeros.size() + text.size(), 0, 300, true, 100},
  };
  for (const auto& c : cases) {
    const int fd = MemoryFile(c.file);
    ASSERT_GE(fd, 0) << c.name;
    MappedWindow window(fd, 1 << 20, c.file.size());
    ptrdiff_t moved = 0;
    size_t got = 0;
    ASSERT_TRUE(window.Advance(0, 0, &moved, &got)) << c.name;
    ASSERT_EQ(got, c.file.size()) << c.name;
    StringSink out;
    CheckedSink checked(&out, &window);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.cut)), 0) << c.name;
    bool copied = true;
    for (size_t i = 0; i < c.times; ++i) {
      copied = copied && checked.Write({window.data() + c.from, c.size}) &&
               checked.Write("\n");
    }
    // Grown back to what it held.
    ASSERT_EQ(pwrite(fd, c.file.data(), c.file.size(), 0),
              static_cast<ssize_t>(c.file.size()))
        << c.name;
    const bool passed = copied && checked.Finish();
    EXPECT_EQ(passed, c.passes) << c.name;
    if (passed) {
      std::string expected;
      for (size_t i = 0; i < c.times; ++i) {
        expected += c.file.substr(c.from, c.size) + "\n";
      }
      EXPECT_TRUE(out.text == expected) << c.name;
    } else {
      EXPECT_EQ(checked.failure(), Error::kInputUnreadable) << c.name;
      EXPECT_EQ(out.text, "") << c.name;
    }
    close(fd);
  }
}

}  // namespace
}  // namespace korvane
