#include "merge/expand.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "merge/parallel.h"
#include "merge/reference.h"

namespace korvane {
namespace {

using namespace std::string_literals;

// A file in memory holding |text|, offset at its start, for the mapped path.
int MemoryFile(const std::string& text) {
  int fd = memfd_create("input", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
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

// Runs every case with reads and buffers of many sizes, so that lines and
// markers cut by the end of a read are covered as well as whole ones.
void Check(const Case& c) {
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference(c.reference, &library, &warnings);
  for (size_t window : {size_t{1}, size_t{8192}, kMapWindowSize}) {
    int fd = MemoryFile(c.input);
    StringSink out;
    Error err = Error::kNone;
    EXPECT_TRUE(ExpandMapped(fd, library, &out, nullptr, &err, window))
        << static_cast<int>(err);
    EXPECT_EQ(out.text, c.output)
        << "input: " << c.input << "\nreference: " << c.reference
        << "\nmapped, window: " << window;
    close(fd);
  }
  for (size_t workers : {0, 3}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
      int fd = MemoryFile(c.input);
      StringSink out;
      Error err = Error::kNone;
      EXPECT_TRUE(ExpandInParallel(
          fd, library, &out, nullptr, &err,
          {.workers = workers, .chunk_size = chunk, .max_line = 3 * chunk}))
          << static_cast<int>(err);
      EXPECT_EQ(out.text, c.output)
          << "input: " << c.input << "\nreference: " << c.reference
          << "\nworkers: " << workers << ", chunk: " << chunk;
      close(fd);
    }
  }
  for (size_t buffer : {size_t{1}, size_t{16}, kExpandReadSize}) {
    for (size_t chunk : {1, 2, 3, 5, 11, 64, 1 << 20}) {
      StringSource input(c.input, chunk);
      StringSink out;
      Error err = Error::kNone;
      EXPECT_TRUE(ExpandInput(&input, library, &out, nullptr, &err, buffer))
          << static_cast<int>(err);
      EXPECT_EQ(out.text, c.output)
          << "input: " << c.input << "\nreference: " << c.reference
          << "\nchunk: " << chunk << ", buffer: " << buffer;
    }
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
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference("#####BEGIN a\nA\n#####END\n", &library, &warnings);
  StringSource input("#####INSERT a\n#####INSERT x\nplain\n#####INSERT y\n");
  StringSink out;
  Error err = Error::kNone;
  ASSERT_TRUE(ExpandInput(&input, library, &out, nullptr, &err));
  EXPECT_EQ(out.flushes, 2);
}

TEST(ExpandInputTest, ReportsMissingIdsWithTheirLines) {
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference("#####BEGIN a\nA\nA\n#####END\n", &library, &warnings);
  const std::string long_line(300, 'l');
  const std::string input = "#####INSERT x\none\r\n#####INSERT a\n" +
                            long_line + "\n\n#####INSERT y\r\n" + long_line +
                            " #####INSERT a\n#####INSERT z";
  const std::vector<std::pair<size_t, std::string>> expected = {
      {1, "x"}, {6, "y"}, {7, "#####INSERT"}, {8, "z"}};
  for (size_t buffer : {size_t{1}, size_t{16}, kExpandReadSize}) {
    for (size_t chunk : {1, 7, 64, 1 << 20}) {
      std::vector<std::pair<size_t, std::string>> got;
      MissingHandler missing = [&](size_t line, std::string_view id) {
        got.emplace_back(line, std::string(id));
      };
      StringSource source(input, chunk);
      StringSink out;
      Error err = Error::kNone;
      ASSERT_TRUE(ExpandInput(&source, library, &out, missing, &err, buffer));
      EXPECT_EQ(got, expected) << "chunk: " << chunk << ", buffer: " << buffer;
    }
  }
  // In chunks, the reports still come in order, with lines counted from the
  // start of the file, the last line's too.
  for (size_t chunk : {1, 7, 64}) {
    std::vector<std::pair<size_t, std::string>> got;
    MissingHandler missing = [&](size_t line, std::string_view id) {
      got.emplace_back(line, std::string(id));
    };
    int fd = MemoryFile(input);
    StringSink out;
    Error err = Error::kNone;
    // Lines of over 100 bytes hand the rest to the single-window path.
    ASSERT_TRUE(
        ExpandInParallel(fd, library, &out, missing, &err,
                         {.workers = 2, .chunk_size = chunk, .max_line = 100}));
    EXPECT_EQ(got, expected) << "in chunks of " << chunk;
    close(fd);
  }
}

TEST(ExpandInParallelTest, ReadsFromTheOffsetAndLeavesItAtTheEnd) {
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference("#####BEGIN a\nA\n#####END\n", &library, &warnings);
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
    ASSERT_TRUE(ExpandInParallel(fd, library, &out, nullptr, &err,
                                 {.workers = workers, .chunk_size = 100}));
    EXPECT_EQ(out.text, expected) << "workers: " << workers;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
    close(fd);
  }
}

TEST(ExpandInParallelTest, FlushesAfterNotFoundLinesAndStopsOnWriteErrors) {
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference("#####BEGIN a\nA\n#####END\n", &library, &warnings);
  std::string text;
  for (int i = 0; i < 100; ++i) text += "#####INSERT a\nplain\n";
  text += "#####INSERT missing\n";
  for (int i = 0; i < 100; ++i) text += "plain\n";
  int fd = MemoryFile(text);
  StringSink out;
  Error err = Error::kNone;
  ASSERT_TRUE(ExpandInParallel(fd, library, &out, nullptr, &err,
                               {.workers = 2, .chunk_size = 64}));
  EXPECT_EQ(out.flushes, 1);
  for (int writes : {0, 1, 5}) {
    lseek(fd, 0, SEEK_SET);
    FailingSink failing(writes);
    EXPECT_FALSE(ExpandInParallel(fd, library, &failing, nullptr, &err,
                                  {.workers = 2, .chunk_size = 64}))
        << writes;
    EXPECT_EQ(err, Error::kOutputUnwritable);
  }
  close(fd);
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
  BlockLibrary library;
  FailingSource input;
  StringSink out;
  Error err = Error::kNone;
  EXPECT_FALSE(ExpandInput(&input, library, &out, nullptr, &err));
  EXPECT_EQ(err, Error::kInputUnreadable);
  EXPECT_EQ(out.text, "before\n");
}

TEST(ExpandInputTest, WriteErrorsAreFailures) {
  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference("#####BEGIN a\nA\n#####END\n", &library, &warnings);
  const std::string inputs[] = {"plain\n", "#####INSERT a\n",
                                "#####INSERT missing\n"};
  for (const std::string& text : inputs) {
    StringSource input(text);
    FailingSink out(0);
    Error err = Error::kNone;
    EXPECT_FALSE(ExpandInput(&input, library, &out, nullptr, &err)) << text;
    EXPECT_EQ(err, Error::kOutputUnwritable) << text;
  }
}

}  // namespace
}  // namespace korvane
