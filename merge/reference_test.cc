#include "merge/reference.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "merge/library.h"

namespace korvane {
namespace {

using namespace std::string_literals;

struct Expected {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<size_t> warning_lines;
};

struct Case {
  std::string reference;
  Expected expected;
};

// Reads each reference whole, and in stretches small enough that blocks
// and their flaws fall on either side of where the text is cut.
void Check(const Case& c) {
  const ReadPlan plans[] = {
      {}, {.threads = 4, .min_region = 1}, {.threads = 3, .min_region = 7}};
  for (const ReadPlan& plan : plans) {
    BlockLibrary library;
    std::vector<Warning> warnings;
    LoadReference(c.reference, &library, &warnings, plan);
    std::vector<std::string> ids(library.ids.begin(), library.ids.end());
    std::vector<std::string> texts(library.texts.begin(), library.texts.end());
    std::vector<size_t> lines;
    for (const Warning& w : warnings) lines.push_back(w.line);
    EXPECT_EQ(ids, c.expected.ids)
        << "reference: " << c.reference << "\nthreads: " << plan.threads;
    EXPECT_EQ(texts, c.expected.texts)
        << "reference: " << c.reference << "\nthreads: " << plan.threads;
    EXPECT_EQ(lines, c.expected.warning_lines)
        << "reference: " << c.reference << "\nthreads: " << plan.threads;
  }
}

TEST(LoadReferenceTest, WellFormed) {
  const Case cases[] = {
      {"", {}},
      {"just commentary\n", {}},
      {"#####BEGIN header\nline one\nline two\n#####END\ncommentary\n",
       {{"header"}, {"line one\nline two\n"}, {}}},
      {"#####BEGIN a\n#####END\n", {{"a"}, {""}, {}}},
      {"#####BEGIN\n#####END\n", {{""}, {""}, {}}},
      {"#####BEGIN a b\nx\n#####END\n", {{"a"}, {"x\n"}, {}}},
      {"#####BEGINNING a\nx\n#####ENDING\n", {{"a"}, {"x\n"}, {}}},
      {"#####BEGIN a\n #####BEGIN b\n\t#####END\n#####END\n",
       {{"a"}, {" #####BEGIN b\n\t#####END\n"}, {}}},
      {" #####BEGIN a\nx\n#####begin b\n", {}},
      {"#####BEGIN a\n#####INSERT b\n#####ERROR: x\n#####END\n",
       {{"a"}, {"#####INSERT b\n#####ERROR: x\n"}, {}}},
      {"#####BEGIN a\n1\n#####END\n#####BEGIN A\n2\n#####END\n",
       {{"a", "A"}, {"1\n", "2\n"}, {}}},
      {"#####BEGIN a\nno final line feed\n#####END",
       {{"a"}, {"no final line feed\n"}, {}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(LoadReferenceTest, LinesOfAnyLength) {
  const std::string long_body(3 * 5120, 'x');
  const std::string long_id(5119 - 11, 'i');
  const Case cases[] = {
      {"#####BEGIN a\n" + long_body + "\n#####END\n",
       {{"a"}, {long_body + "\n"}, {}}},
      // Long lines are never cut: a marker deep inside one is just text.
      {"#####BEGIN a\n" + std::string(5119, 'x') + "#####END\n#####END\n",
       {{"a"}, {std::string(5119, 'x') + "#####END\n"}, {}}},
      {"#####BEGIN " + long_id + "\nx\n#####END\n", {{long_id}, {"x\n"}, {}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(LoadReferenceTest, ZeroBytesAreOrdinary) {
  const Case cases[] = {
      {"#####BEGIN a\0b\nx\0y\nz\n#####END\n"s,
       {{"a\0b"s}, {"x\0y\nz\n"s}, {}}},
      {"\0#####BEGIN a\n#####END\n"s, {{}, {}, {2}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(LoadReferenceTest, WindowsFiles) {
  const Case cases[] = {
      {"#####BEGIN footer\r\nbye\r\n#####END\r\n",
       {{"footer"}, {"bye\r\n"}, {}}},
      {"#####BEGIN\r\nx\r\n#####END\r\n", {{""}, {"x\r\n"}, {}}},
      // A carriage return anywhere but before the line feed is kept.
      {"#####BEGIN a\rb\nx\r\r\n#####END\n", {{"a\rb"}, {"x\r\r\n"}, {}}},
      {"\xEF\xBB\xBF#####BEGIN a\nx\n#####END\n", {{"a"}, {"x\n"}, {}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF#####BEGIN a\n#####END\n", {{}, {}, {2}}},
      {"#####BEGIN a\nx\x1Ay\n\x1A\n#####END\n",
       {{"a"}, {"x\x1Ay\n\x1A\n"}, {}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(LoadReferenceTest, MalformedStructureKeepsPairs) {
  const Case cases[] = {
      {"#####END\n#####BEGIN a\nx\n#####END\n", {{"a"}, {"x\n"}, {1}}},
      {"#####BEGIN a\nx\n#####END\n#####END\n#####BEGIN b\ny\n#####END\n",
       {{"a", "b"}, {"x\n", "y\n"}, {4}}},
      {"#####BEGIN a\nx\n#####BEGIN b\ny\n#####END\n",
       {{"a", "b"}, {"x\n", "y\n"}, {1}}},
      {"#####BEGIN a\nx\n", {{"a"}, {"x\n"}, {1}}},
      {"#####BEGIN a\nx", {{"a"}, {"x"}, {1}}},
      {"#####BEGIN a", {{"a"}, {""}, {1}}},
      {"one\n#####BEGIN a\n#####BEGIN b\n#####BEGIN c\nz\n",
       {{"a", "b", "c"}, {"", "", "z\n"}, {2, 3, 4}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(LoadReferenceTest, WarningsSayWhatHappened) {
  for (size_t threads : {1, 3}) {
    BlockLibrary library;
    std::vector<Warning> warnings;
    LoadReference("#####END\n#####BEGIN a\n#####BEGIN b\n", &library, &warnings,
                  {.threads = threads, .min_region = 1});
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].message, "END line outside any block is ignored");
    EXPECT_EQ(warnings[1].message,
              "block 'a' has no END line; it ends at the BEGIN line on line 3");
    EXPECT_EQ(warnings[2].message,
              "block 'b' has no END line; it ends at the end of the file");
  }
}

// The room made for the blocks of the texts to come is a guess from this
// text's density: a small text thick with blocks, before large ones with
// few, would guess far more blocks than memory holds. The guess must never
// be what fails the load: this text's blocks are read all the same.
TEST(LoadReferenceTest, RoomForTextsToComeIsOnlyAGuess) {
  std::string dense;
  for (int i = 0; i < 100; ++i) dense += "#####BEGIN\n";
  const struct {
    const char* name;
    size_t bytes_to_come;
  } cases[] = {
      {"none to come", 0},
      {"a few to come", 1 << 20},
      // More blocks than a vector can hold, which is memory running out
      // without asking for it (a sanitizer's allocator would end the test
      // on a request that large).
      {"more than memory holds to come", SIZE_MAX / 2},
  };
  for (const auto& c : cases) {
    BlockLibrary library;
    std::vector<Warning> warnings;
    LoadReference(dense, &library, &warnings,
                  {.bytes_to_come = c.bytes_to_come});
    EXPECT_EQ(library.ids.size(), 100u) << c.name;
    EXPECT_EQ(warnings.size(), 100u) << c.name;
  }
}

// A library read from a stream takes all of it: an input that is the same
// stream again (standard input named twice) must be known as read, rather
// than be merged as an empty input, whether the stream is a pipe or a
// socket. A regular file, which is read again from its start, is not.
TEST(LibraryTest, KnowsTheStreamsItReadWhole) {
  const std::string text = "#####BEGIN x\nX\n#####END\n";
  enum Kind { kPipe, kSocket, kFile };
  const struct {
    const char* name;
    Kind kind;
    bool read_whole;
  } cases[] = {
      {"a pipe", kPipe, true},
      {"a socket", kSocket, true},
      {"a regular file", kFile, false},
  };
  for (const auto& c : cases) {
    int fds[2] = {-1, -1};
    switch (c.kind) {
      case kPipe:
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << c.name;
        break;
      case kSocket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0)
            << c.name;
        break;
      case kFile:
        fds[0] = memfd_create("reference", MFD_CLOEXEC);
        ASSERT_GE(fds[0], 0) << c.name;
        fds[1] = dup(fds[0]);
        break;
    }
    ASSERT_EQ(write(fds[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()))
        << c.name;
    close(fds[1]);
    lseek(fds[0], 0, SEEK_SET);  // the file's; a stream has no offset
    // The library reads standard input, as "-".
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0) << c.name;
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO) << c.name;
    Library library;
    Error err = Error::kNone;
    const bool loaded = library.Load({"-"}, 1, &err);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_TRUE(loaded) << c.name;
    EXPECT_EQ(library.blocks().ids.size(), 1u) << c.name;
    EXPECT_EQ(library.ReadWhole(fds[0]), c.read_whole) << c.name;
    close(fds[0]);
  }
}

}  // namespace
}  // namespace korvane
