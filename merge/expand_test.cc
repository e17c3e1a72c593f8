#include "merge/expand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "merge/library.h"
#include "merge/parallel.h"
#include "tests/runners.h"

namespace korvane {
namespace {

using namespace std::string_literals;

// The library of |reference|.
Library Blocks(std::string_view reference) {
  Library library;
  library.LoadTexts({reference});
  return library;
}

class FailingSink : public Sink {
 public:
  explicit FailingSink(int writes_left) : writes_left_(writes_left) {}
  bool Write(std::string_view) override { return writes_left_-- > 0; }
  bool Flush() override { return writes_left_ > 0; }

 private:
  int writes_left_;
};

struct Case {
  std::string reference;
  std::string input;
  std::string output;
};

// Runs every case on every input path, with reads, windows and chunks of
// many sizes, so that lines and markers cut by the end of a read are covered
// as well as whole ones.
void Check(const Case& c) {
  const Library library = Blocks(c.reference);
  for (const Runner& runner : EveryPath(Coverage::kThorough)) {
    StringSink out;
    Error err = Error::kNone;
    EXPECT_TRUE(runner.run(c.input, {.library = &library.blocks()}, &out, &err))
        << runner.name << ": error " << static_cast<int>(err);
    EXPECT_EQ(out.text, c.output)
        << "input: " << c.input << "\nreference: " << c.reference << "\n"
        << runner.name;
  }
}

constexpr char kLibrary[] =
    "#####BEGIN HEADER\nHello.\n#####END\n"
    "#####BEGIN footer\nBye,\nme.\n#####END\n"
    "#####BEGIN footer\nshadowed\n#####END\n"
    "#####BEGIN empty\n#####END\n"
    "#####BEGIN nested\n#####INSERT header\n#####END\n"
    "#####BEGIN #####INSERT\nthe marker's own block\n#####END\n";

TEST(ExpandInputTest, Directives) {
  const Case cases[] = {
      {kLibrary, "", ""},
      {kLibrary, "no directives\nat all\n", "no directives\nat all\n"},
      {kLibrary, "no final line feed", "no final line feed"},
      {kLibrary, "hi\n#####INSERT footer\n#####INSERT missing\n",
       "hi\nBye,\nme.\n#####ERROR: ID missing not found.\n"},
      {kLibrary, "#####INSERT header\n#####INSERT Header\n#####INSERT HEADER\n",
       "Hello.\nHello.\nHello.\n"},
      {kLibrary, "a\n#####INSERT empty\nb\n", "a\nb\n"},
      {kLibrary, "#####INSERT Missing\n",
       "#####ERROR: ID Missing not found.\n"},
      {kLibrary, "#####INSERT\n", "#####ERROR: ID  not found.\n"},
      {kLibrary, "  \t#####INSERT footer trailing words\n", "Bye,\nme.\n"},
      {kLibrary, "glued#####INSERTglued footer\n", "Bye,\nme.\n"},
      {kLibrary, "see #####INSERT footer\n", "the marker's own block\n"},
      {"", "see #####INSERT footer\n",
       "#####ERROR: ID #####INSERT not found.\n"},
      {kLibrary, "two words #####INSERT footer\n",
       "#####ERROR: ID words not found.\n"},
      {kLibrary, "#####INSERT nested\n", "#####INSERT header\n"},
      {kLibrary, "#####insert footer\n", "#####insert footer\n"},
      {kLibrary, "#####BEGIN footer\nx\n#####END\n",
       "#####BEGIN footer\nx\n#####END\n"},
      {kLibrary, "first\n#####INSERT\tfooter", "first\nBye,\nme.\n"},
      {kLibrary, "x\n#####INSERT missing",
       "x\n#####ERROR: ID missing not found.\n"},
      {"#####BEGIN\nanonymous\n#####END\n", "#####INSERT\n", "anonymous\n"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ExpandInputTest, LinesOfAnyLength) {
  const std::string long_line(3 * 5120 + 7, 'x');
  const std::string block = "#####BEGIN b\nB\n#####END\n";
  const Case cases[] = {
      {block, long_line + "\n" + long_line, long_line + "\n" + long_line},
      // A directive line is dropped whole, however long.
      {block, "#####INSERT b " + long_line + "\nafter\n", "B\nafter\n"},
      {block, long_line + " #####INSERT b\nafter\n",
       "#####ERROR: ID #####INSERT not found.\nafter\n"},
      {block, "#####INSERT b\n" + long_line + "#####INSERT b\n" + long_line,
       "B\nB\n" + long_line},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ExpandInputTest, ZeroBytesAndWindowsFiles) {
  const std::string library =
      "#####BEGIN footer\r\nbye\r\n#####END\r\n"
      "#####BEGIN a\0b\nnul\0text\n#####END\n"s;
  const Case cases[] = {
      {library, "x\0y\nz\n"s, "x\0y\nz\n"s},
      {library, "#####INSERT a\0b\n"s, "nul\0text\n"s},
      {library, "#####INSERT A\0B junk\0\n"s, "nul\0text\n"s},
      {library, "\0#####INSERT a\0b\n"s, "nul\0text\n"s},
      {library, "#####INSERT a\0c\n"s, "#####ERROR: ID a\0c not found.\n"s},
      {library, "#####INSERT Footer\r\n", "bye\r\n"},
      {library, "#####INSERT nope\r\nok\r\n",
       "#####ERROR: ID nope not found.\r\nok\r\n"},
      {library, "#####INSERT nope\r", "#####ERROR: ID nope\r not found.\n"},
      {library, "\x1A\n#####INSERT footer\n\x1A", "\x1A\nbye\r\n\x1A"},
  };
  for (const Case& c : cases) Check(c);
}

// More directives in a row than are looked up together, found and missing,
// with and without plain lines between them.
TEST(ExpandInputTest, RunsOfDirectives) {
  std::string input, output;
  for (int i = 0; i < 50; ++i) {
    if (i % 7 == 0) {
      input += "plain " + std::to_string(i) + "\n";
      output += "plain " + std::to_string(i) + "\n";
    }
    if (i % 5 == 0) {
      input += "#####INSERT gap" + std::to_string(i) + "\n";
      output += "#####ERROR: ID gap" + std::to_string(i) + " not found.\n";
    } else {
      input += "#####INSERT " + std::string(i % 2 ? "HEADER" : "footer") + "\n";
      output += i % 2 ? "Hello.\n" : "Bye,\nme.\n";
    }
  }
  Check({kLibrary, input, output});
}

TEST(ExpandInputTest, FlushesAfterEachNotFoundLine) {
  const Library library = Blocks("#####BEGIN a\nA\n#####END\n");
  StringSource input("#####INSERT a\n#####INSERT x\nplain\n#####INSERT y\n");
  StringSink out;
  Error err = Error::kNone;
  ASSERT_TRUE(ExpandStream(&input, {.library = &library.blocks()}, &out, &err));
  EXPECT_EQ(out.flushes, 2);
}

// Holds what is written until it is flushed, as an output buffer does.
class HeldSink : public Sink {
 public:
  bool Write(std::string_view data) override {
    held += data;
    return true;
  }
  bool Flush() override {
    out += held;
    held.clear();
    return true;
  }
  std::string held, out;
};

// A part of a stream: it comes only once the part before is read whole,
// and then after a wait, as from a slow writer, or as soon as the sink has
// been written |comes_after| bytes, let out or not.
struct Part {
  std::string text;
  size_t comes_after = SIZE_MAX;
};

// A stream that gives |parts| one after another. It notes what |sink| had
// let out at each read that waits.
class Trickle : public Source {
 public:
  Trickle(std::vector<Part> parts, const HeldSink* sink)
      : parts_(std::move(parts)), sink_(sink) {}
  bool Ready() override {
    return part_ == parts_.size() || at_ > 0 ||
           sink_->out.size() + sink_->held.size() >= parts_[part_].comes_after;
  }
  bool Read(char* buf, size_t size, size_t* got) override {
    *got = 0;
    if (part_ == parts_.size()) return true;
    if (!Ready()) seen.push_back(sink_->out);
    const std::string& text = parts_[part_].text;
    *got = std::min(size, text.size() - at_);
    memcpy(buf, text.data() + at_, *got);
    at_ += *got;
    if (at_ == text.size()) {
      ++part_;
      at_ = 0;
    }
    return true;
  }
  std::vector<std::string> seen;

 private:
  std::vector<Part> parts_;
  const HeldSink* sink_;
  size_t part_ = 0;
  size_t at_ = 0;
};

// Before waiting for more of a slow stream, every path lets out what it
// wrote, so that a reader sees each line as soon as the stream has given it
// whole: a producer that waits for a line's output before writing the next
// one never waits for ever. That holds too when part of a line is there
// already and only the rest of it must be waited for.
TEST(ExpandInputTest, StreamOutputGoesOutBeforeEachWait) {
  const Library library = Blocks("#####BEGIN a\nA\n#####END\n");
  const std::string to_x = "plain\nA\nhalf line\n#####ERROR: ID x not found.\n";
  const std::string to_long = to_x + "more\nthen half a line\n";
  // "then half " comes once "more\n" is written, and the rest of its line
  // only after a wait.
  const std::vector<Part> parts = {
      {"plain\n"},         {"#####INSERT a\n"},
      {"half "},           {"line\n#####INSERT x\n"},
      {"more\n"},          {"then half ", to_x.size() + 5},
      {"a line\n"},        {"a line longer than the longest "},
      {"a chunk takes\n"}, {"last"}};
  const std::vector<std::string> seen = {
      "",
      "plain\n",
      "plain\nA\n",
      "plain\nA\n",
      to_x,
      to_x + "more\n",
      to_long,
      to_long,
      to_long + "a line longer than the longest a chunk takes\n"};
  struct {
    const char* name;
    size_t workers;  // none: a stream read straight into the window
    size_t max_line;
  } paths[] = {{"the window", SIZE_MAX, 0},
               {"chunks, no workers", 0, 1 << 20},
               {"chunks, two workers", 2, 1 << 20},
               {"chunks, then a long line in the window", 2, 16}};
  for (const auto& path : paths) {
    HeldSink out;
    Trickle input(parts, &out);
    Expansion expansion = {.library = &library.blocks()};
    expansion.plan.max_line = path.max_line;
    Error err = Error::kNone;
    bool ok = false;
    if (path.workers == SIZE_MAX) {
      ok = ExpandStream(&input, expansion, &out, &err);
    } else {
      expansion.plan.workers = path.workers;
      ok = ExpandStreamInChunks(&input, expansion, &out, &err);
    }
    ASSERT_TRUE(ok) << path.name;
    EXPECT_EQ(input.seen, seen) << path.name;
    EXPECT_EQ(out.out + out.held, seen.back() + "last") << path.name;
  }
}

// Every path reports the missing IDs in order, with lines counted from the
// start of the input, the last line's too, also when chunks or a long line
// hand the rest to another path.
TEST(ExpandInputTest, ReportsMissingIdsWithTheirLines) {
  const Library library = Blocks("#####BEGIN a\nA\nA\n#####END\n");
  const std::string long_line(300, 'l');
  const std::string input = "#####INSERT x\none\r\n#####INSERT a\n" +
                            long_line + "\n\n#####INSERT y\r\n" + long_line +
                            " #####INSERT a\n#####INSERT z";
  const std::vector<std::pair<size_t, std::string>> expected = {
      {1, "x"}, {6, "y"}, {7, "#####INSERT"}, {8, "z"}};
  // Records the missing IDs reported.
  struct : Reports {
    void Missing(uint64_t line, std::string_view id) override {
      got.emplace_back(line, std::string(id));
    }
    void MissingInBlock(const char*, std::string_view) override {}
    void Cycle(const char*, const std::vector<size_t>&,
               const std::vector<const char*>&) override {}
    std::vector<std::pair<size_t, std::string>> got;
  } recorder;
  for (const Runner& runner : EveryPath(Coverage::kThorough)) {
    std::vector<std::pair<size_t, std::string>>& got = recorder.got;
    got.clear();
    const Expansion expansion = {.library = &library.blocks(),
                                 .reports = &recorder,
                                 .report_missing = true};
    StringSink out;
    Error err = Error::kNone;
    ASSERT_TRUE(runner.run(input, expansion, &out, &err)) << runner.name;
    EXPECT_EQ(got, expected) << runner.name;
  }
}

TEST(ExpandInChunksTest, ReadsFromTheOffsetAndLeavesItAtTheEnd) {
  const Library library = Blocks("#####BEGIN a\nA\n#####END\n");
  std::string text = "skipped\n";
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    text += "line " + std::to_string(i) + "\n#####INSERT a\n";
    expected += "line " + std::to_string(i) + "\nA\n";
  }
  text += "no line feed";
  expected += "no line feed";
  for (size_t workers : {0, 2}) {
    int fd = MemoryFile(text);
    lseek(fd, 8, SEEK_SET);
    StringSink out;
    Error err = Error::kNone;
    const Expansion expansion = {
        .library = &library.blocks(),
        .plan = {.chunk_size = 100, .workers = workers}};
    ASSERT_TRUE(ExpandInChunks(fd, text.size(), expansion, &out, &err));
    EXPECT_EQ(out.text, expected) << "workers: " << workers;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
    close(fd);
  }
}

TEST(ExpandInChunksTest, FlushesAfterNotFoundLinesAndStopsOnWriteErrors) {
  const Library library = Blocks("#####BEGIN a\nA\n#####END\n");
  std::string text;
  for (int i = 0; i < 100; ++i) text += "#####INSERT a\nplain\n";
  text += "#####INSERT missing\n";
  for (int i = 0; i < 100; ++i) text += "plain\n";
  const Expansion expansion = {.library = &library.blocks(),
                               .plan = {.chunk_size = 64, .workers = 2}};
  int fd = MemoryFile(text);
  StringSink out;
  Error err = Error::kNone;
  ASSERT_TRUE(ExpandInChunks(fd, text.size(), expansion, &out, &err));
  EXPECT_EQ(out.flushes, 1);
  for (int writes : {0, 1, 5}) {
    lseek(fd, 0, SEEK_SET);
    FailingSink failing(writes);
    EXPECT_FALSE(ExpandInChunks(fd, text.size(), expansion, &failing, &err))
        << writes;
    EXPECT_EQ(err, Error::kOutputUnwritable);
  }
  close(fd);
}

// Rewrites the file open at |fd| as its first write arrives, as an editor
// or a copy that saves over it may while it is read: cut short to |keep|
// bytes, then written again whole as |text|.
class RewritingSink : public StringSink {
 public:
  RewritingSink(int fd, off_t keep, std::string text)
      : fd_(fd), keep_(keep), text_(std::move(text)) {}
  bool Write(std::string_view data) override {
    if (!rewritten_) {
      rewritten_ = true;
      EXPECT_EQ(ftruncate(fd_, keep_), 0);
      EXPECT_EQ(pwrite(fd_, text_.data(), text_.size(), 0),
                static_cast<ssize_t>(text_.size()));
    }
    return StringSink::Write(data);
  }

 private:
  int fd_;
  off_t keep_;
  std::string text_;
  bool rewritten_ = false;
};

// A chunk's last line runs on into the next chunk, which reads the file
// again from where its own lines start. The file rewritten in between, with
// its line ends elsewhere, would have the next chunk start before or after
// where the last one ended: a stretch written twice or never. That fails
// as a read error, with what went out before kept; a file rewritten with
// its line ends where they were reads on as it is now.
TEST(ExpandInChunksTest, AFileRewrittenBetweenChunksRepeatsOrLosesNothing) {
  const Library library = Blocks("");
  const std::string a(20, 'A');
  const std::string text = a + "\n" + std::string(10, 'B') + "\n" +
                           std::string(30, 'C') + "\n" + "DDDDD\n";
  const struct {
    const char* name;
    std::string rewritten;  // as long as |text|
    bool ok;
    std::string out;
  } cases[] = {
      {"a line end moved back",
       std::string(17, 'A') + "\nxx\n" + text.substr(21), false, a + "\n"},
      {"a line end moved on",
       std::string(23, 'A') + "\n" + std::string(7, 'B') + "\n" +
           text.substr(32),
       false, a + "\n"},
      {"the next chunk's line ends gone",
       std::string(40, 'A') + "\n" + std::string(21, 'C') + "\nDDDDD\n", false,
       a + "\n"},
      {"the same text", text, true, text},
      {"other bytes, the line ends kept",
       a + "\n" + std::string(10, 'b') + "\n" + text.substr(32), true,
       a + "\n" + std::string(10, 'b') + "\n" + text.substr(32)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.rewritten.size(), text.size()) << c.name;
    for (off_t keep : {off_t{0}, off_t{19}}) {
      int fd = MemoryFile(text);
      ASSERT_GE(fd, 0) << c.name;
      RewritingSink out(fd, keep, c.rewritten);
      Error err = Error::kNone;
      const Expansion expansion = {.library = &library.blocks(),
                                   .plan = {.chunk_size = 16}};
      EXPECT_EQ(ExpandInChunks(fd, text.size(), expansion, &out, &err), c.ok)
          << c.name << ", cut to " << keep;
      if (!c.ok) {
        EXPECT_EQ(err, Error::kInputUnreadable) << c.name;
      }
      EXPECT_EQ(out.text, c.out) << c.name << ", cut to " << keep;
      close(fd);
    }
  }
}

class FailingSource : public Source {
 public:
  bool Read(char* buf, size_t size, size_t* got) override {
    if (served_) return false;
    served_ = true;
    std::string_view text = "before\n";
    *got = std::min(size, text.size());
    text.copy(buf, *got);
    return true;
  }

 private:
  bool served_ = false;
};

TEST(ExpandInputTest, ReadErrorKeepsWhatWasWritten) {
  const Library library = Blocks("");
  FailingSource input;
  StringSink out;
  Error err = Error::kNone;
  EXPECT_FALSE(
      ExpandStream(&input, {.library = &library.blocks()}, &out, &err));
  EXPECT_EQ(err, Error::kInputUnreadable);
  EXPECT_EQ(out.text, "before\n");
}

TEST(ExpandInputTest, WriteErrorsAreFailures) {
  const Library library = Blocks("#####BEGIN a\nA\n#####END\n");
  const std::string inputs[] = {"plain\n", "#####INSERT a\n",
                                "#####INSERT missing\n"};
  for (const Runner& runner : EveryPath(Coverage::kThorough)) {
    for (const std::string& text : inputs) {
      FailingSink out(0);
      Error err = Error::kNone;
      EXPECT_FALSE(runner.run(text, {.library = &library.blocks()}, &out, &err))
          << runner.name << ": " << text;
      EXPECT_EQ(err, Error::kOutputUnwritable) << runner.name << ": " << text;
    }
  }
}

// A file cut inside a page while it is mapped reads as zeros from its new
// end to the end of that page. A not-found line flushes what the window
// copied before it: the bytes copied after the cut must not go out as the
// file's, though the window itself only meets the cut when it moves on.
TEST(ExpandMappedTest, BytesACutMadeZeroNeverGoOut) {
  const Library library = Blocks("");
  std::string text = "#####INSERT first\n";
  while (text.size() < 9980) text += "plain line\n";
  text += "#####INSERT second\n";
  int fd = MemoryFile(text);
  ASSERT_GE(fd, 0);
  CuttingSink out(fd, 9000);
  Error err = Error::kNone;
  EXPECT_FALSE(ExpandMapped(fd, text.size(), {.library = &library.blocks()},
                            &out, &err));
  EXPECT_EQ(err, Error::kInputUnreadable);
  EXPECT_EQ(out.text.find('\0'), std::string::npos)
      << "a zero byte went out, of " << out.text.size();
  EXPECT_TRUE(out.text == "#####ERROR: ID first not found.\n")
      << out.text.size() << " bytes went out";
  close(fd);
}

// A read error keeps what was merged before it, on every path: the mapped
// window's output waits in CheckedSink's buffer, which goes on as far as
// the file is seen to still hold it. The file here is cut as the first
// not-found line goes out, and the window meets the cut as it moves on,
// with the plain lines after that line, up to the cut, in the buffer.
TEST(ExpandMappedTest, ReadErrorKeepsWhatWasMerged) {
  const Library library = Blocks("");
  std::string text = "#####INSERT first\n";
  while (text.size() < 20000) text += "plain line\n";
  const std::string missing = "#####ERROR: ID first not found.\n";
  // The whole lines after the directive and before |end|.
  auto plain = [&](size_t end) {
    return text.substr(18, text.rfind('\n', end - 1) + 1 - 18);
  };
  const struct {
    const char* name;
    off_t cut;
    std::string out;
  } cases[] = {
      {"cut past the window", 15000, missing + plain(4096)},
      {"cut at the window's end", 4096, missing + plain(4096)},
      // The window then holds zeros after the cut, and no line feed.
      {"cut inside the window", 2000, missing + plain(2000)},
  };
  for (const auto& c : cases) {
    int fd = MemoryFile(text);
    ASSERT_GE(fd, 0) << c.name;
    CuttingSink out(fd, c.cut);
    Error err = Error::kNone;
    EXPECT_FALSE(ExpandMapped(
        fd, text.size(),
        {.library = &library.blocks(), .plan = {.window_size = 4096}}, &out,
        &err))
        << c.name;
    EXPECT_EQ(err, Error::kInputUnreadable) << c.name;
    EXPECT_TRUE(out.text == c.out) << c.name << ": " << out.text.size()
                                   << " bytes went out, not " << c.out.size();
    close(fd);
  }
}

// Memory that runs out for the report of a missing ID.
class OutOfMemoryReports : public Reports {
 public:
  void Missing(uint64_t, std::string_view) override { throw std::bad_alloc(); }
  void MissingInBlock(const char*, std::string_view) override {}
  void Cycle(const char*, const std::vector<size_t>&,
             const std::vector<const char*>&) override {}
};

// Memory that runs out while the mapped window is expanded leaves to the
// caller what was merged before, as a read error does: the caller keeps
// its sink, but not the window's buffer, which must go on first.
TEST(ExpandMappedTest, MemoryRunningOutKeepsWhatWasMerged) {
  const Library library = Blocks("");
  const struct {
    const char* name;
    std::string before;  // plain lines before the missing ID's directive
  } cases[] = {
      {"a few lines", "one\ntwo\n"},
      {"more than a page", std::string(5000, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    const std::string text = c.before + "#####INSERT missing\nafter\n";
    int fd = MemoryFile(text);
    ASSERT_GE(fd, 0) << c.name;
    OutOfMemoryReports reports;
    StringSink out;
    Error err = Error::kNone;
    EXPECT_THROW(ExpandMapped(fd, text.size(),
                              {.library = &library.blocks(),
                               .reports = &reports,
                               .report_missing = true},
                              &out, &err),
                 std::bad_alloc)
        << c.name;
    EXPECT_TRUE(out.text == c.before)
        << c.name << ": " << out.text.size() << " bytes went out";
    close(fd);
  }
}

// Cuts the file open at |fd| down to |keep| bytes when told of a missing ID
// in a block.
class CuttingReports : public Reports {
 public:
  CuttingReports(int fd, off_t keep) : fd_(fd), keep_(keep) {}
  void Missing(uint64_t, std::string_view) override {}
  void MissingInBlock(const char*, std::string_view) override {
    EXPECT_EQ(ftruncate(fd_, keep_), 0);
  }
  void Cycle(const char*, const std::vector<size_t>&,
             const std::vector<const char*>&) override {}

 private:
  int fd_;
  off_t keep_;
};

// Lines taken from the mapping before a cut, which wait in CheckedSink's
// buffer, hold no zero byte, yet the file no longer holds them: they never
// go out, even where nothing after the cut comes from the mapping (the last
// directive's block and its not-found line come from the library). What
// the file still holds goes out, and the cut fails the merge.
TEST(ExpandMappedTest, LinesTheFileLostAfterTheyWereTakenNeverGoOut) {
  Library library;
  library.LoadTexts({"#####BEGIN b\n#####INSERT gone\n#####END\n"});
  library.FindNestedDirectives(1);
  const std::string text = "plain line\nanother\n#####INSERT b\n";
  const std::string kept =
      "plain line\nanother\n#####ERROR: ID gone not found.\n";
  const struct {
    const char* name;
    off_t cut;
    std::string out;
  } cases[] = {
      {"cut inside the first line", 5, ""},
      {"cut inside the second line", 14, ""},
      {"cut at the directive line", 19, kept},
      {"cut inside the directive line", 25, kept},
  };
  for (const auto& c : cases) {
    int fd = MemoryFile(text);
    ASSERT_GE(fd, 0) << c.name;
    CuttingReports reports(fd, c.cut);
    StringSink out;
    Error err = Error::kNone;
    EXPECT_FALSE(ExpandMapped(fd, text.size(),
                              {.library = &library.blocks(),
                               .settings = {.nested = true},
                               .reports = &reports},
                              &out, &err))
        << c.name;
    EXPECT_EQ(err, Error::kInputUnreadable) << c.name;
    EXPECT_EQ(out.text, c.out) << c.name;
    close(fd);
  }
}

}  // namespace
}  // namespace korvane
