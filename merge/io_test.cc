#include "merge/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/runners.h"

namespace korvane {
namespace {

// Drains the read end of a pipe on another thread, so writes never block.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(pipe(fds_), 0);
    thread_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, n);
    });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  std::string Finish() {
    thread_.join();
    return text_;
  }

 private:
  int fds_[2];
  std::thread thread_;
  std::string text_;
};

TEST(FdSinkTest, KeepsOrderAcrossBufferedAndDirectWrites) {
  PipeReader reader;
  FdSink sink(reader.write_fd(), 16);
  std::string expected;
  const std::string pieces[] = {"a",
                                "bcdefgh",
                                std::string(15, 'i'),
                                std::string(16, 'j'),
                                "k",
                                std::string(100000, 'l'),
                                "",
                                "m"};
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(sink.Write(piece));
    expected += piece;
  }
  ASSERT_TRUE(sink.Close());
  EXPECT_EQ(reader.Finish(), expected);
}

TEST(FdSinkTest, KeepsTheFirstError) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSink sink(fd, 16);
  EXPECT_TRUE(sink.Write("fits in the buf"));  // buffered: no error yet
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(sink.error(), ENOSPC);
  EXPECT_FALSE(sink.Write("x"));
  EXPECT_FALSE(sink.Close());
  EXPECT_EQ(sink.error(), ENOSPC);
}

TEST(ReadAllTest, ReadsPipesAndFilesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text(200000, 'z');
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = write(fds[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(n);
    }
    close(fds[1]);
  });
  FileText contents;
  EXPECT_TRUE(ReadAll(fds[0], &contents));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(contents.view(), text);
}

// A large file is read in slices by several threads, from its offset on,
// and the offset ends up at its end, as a plain read leaves it.
TEST(ReadAllTest, ReadsLargeFilesInSlices) {
  std::string text;
  for (int i = 0; text.size() < (20 << 20); ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  int fd = memfd_create("large", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  for (off_t offset : {0, 5}) {
    lseek(fd, offset, SEEK_SET);
    FileText contents;
    EXPECT_TRUE(ReadAll(fd, &contents, 4));
    EXPECT_TRUE(contents.view() == std::string_view(text).substr(offset))
        << "from " << offset;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  }
  close(fd);
}

TEST(ReadAllTest, DirectoryIsAReadError) {
  int fd = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileText contents;
  EXPECT_FALSE(ReadAll(fd, &contents));
  close(fd);
}

TEST(CompareSinkTest, TellsWhetherTheWrittenTextIsTheExpectedOne) {
  struct {
    std::vector<std::string> writes;
    std::string expected;
    bool same;
  } cases[] = {
      {{}, "", true},
      {{"abc", "", "def"}, "abcdef", true},
      {{"abc"}, "abcdef", false},  // expected has more
      {{"abcdefg"}, "abcdef", false},
      {{"abd"}, "abc", false},
      {{}, "x", false},
      {{"x"}, "", false},
      {{std::string(100000, 'q')}, std::string(100000, 'q'), true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 4096}) {
      StringSource expected(c.expected, chunk);
      CompareSink sink(&expected);
      for (const std::string& w : c.writes) EXPECT_TRUE(sink.Write(w));
      EXPECT_EQ(sink.Same(), c.same) << "expected: " << c.expected;
    }
  }
}

// A sink that cannot write.
class FullSink : public Sink {
 public:
  bool Write(std::string_view) override { return false; }
  bool Flush() override { return false; }
};

// The tee reads a stretch of a file once for each of its sinks: a file cut
// in between is a read error of the tee's, not a failure of the side alone
// that would leave it fed only part of the stretch while the run goes on.
// The side's own write errors stay its own.
TEST(TeeSinkTest, AFileCutBetweenItsReadsIsAReadError) {
  const std::string text(10000, 'a');
  const struct {
    const char* name;
    off_t keep;        // what the file is cut to once the main sink has read
    bool side_writes;  // whether the side can write
    bool ok;
  } cases[] = {
      {"the file left whole", 10000, true, true},
      {"cut to nothing", 0, true, false},
      {"cut inside the stretch", 4000, true, false},
      {"the file left whole, a side that cannot write", 10000, false, true},
  };
  for (const auto& c : cases) {
    const int fd = MemoryFile(text);
    ASSERT_GE(fd, 0) << c.name;
    CuttingSink main(fd, c.keep);
    StringSink side;
    FullSink full;
    TeeSink tee(&main, c.side_writes ? static_cast<Sink*>(&side) : &full);
    EXPECT_EQ(tee.WriteFile(fd, 0, text.size()), c.ok) << c.name;
    EXPECT_TRUE(main.text == text) << c.name;
    if (c.ok) {
      EXPECT_TRUE(!c.side_writes || side.text == text) << c.name;
    } else {
      EXPECT_EQ(tee.failure(), Error::kInputUnreadable) << c.name;
    }
    close(fd);
  }
}

// The bytes of |fd|, from its start.
std::string FileBytes(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// A stretch of a file goes out whole and alone, whichever way a sink copies
// it: through a buffer that the stretch is no multiple of, or in the kernel.
// A stretch that ends before the file does shows a read or a copy of more
// than it; one that runs past the file's end (a file cut short) is a read
// error, never bytes of the file again.
TEST(SinkTest, WriteFileCopiesExactlyTheStretch) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + ",";
  text.resize(100000);
  const int fd = MemoryFile(text);
  ASSERT_GE(fd, 0);
  const struct {
    uint64_t offset;
    size_t size;
    bool ok;
  } cases[] = {
      {0, 1, true},       {0, 10, true},      {5, 4095, true},
      {5, 4096, true},    {7, 4097, true},    {3, 16383, true},
      {0, 16384, true},   {1, 16385, true},   {100, 40000, true},
      {0, 99999, true},   {99998, 1, true},   {50000, 33333, true},
      {0, 100000, true},  {99990, 20, false}, {60000, 50000, false},
      {0, 100001, false}, {100000, 1, false}, {1, 250000, false},
  };
  for (const auto& c : cases) {
    const std::string what =
        "from " + std::to_string(c.offset) + ", " + std::to_string(c.size);
    // Appended, not joined with +, which GCC 12 warns of wrongly here.
    std::string expected;
    if (c.ok) expected.append("<").append(text, c.offset, c.size).append(">");
    auto check = [&](Sink* sink, const char* how) {
      EXPECT_TRUE(sink->Write("<")) << what << how;
      EXPECT_EQ(sink->WriteFile(fd, c.offset, c.size), c.ok) << what << how;
      if (c.ok) {
        EXPECT_TRUE(sink->Write(">")) << what << how;
      } else {
        EXPECT_EQ(sink->failure(), Error::kInputUnreadable) << what << how;
      }
    };

    StringSink string_sink;  // the base's buffer
    check(&string_sink, ", a string");
    if (c.ok) {
      EXPECT_TRUE(string_sink.text == expected) << what << ", a string";
    }

    PipeReader reader;  // the kernel cannot copy from a file into a pipe
    FdSink to_pipe(reader.write_fd(), 4096);
    check(&to_pipe, ", a pipe");
    EXPECT_EQ(to_pipe.Close(), c.ok) << what << ", a pipe";
    const std::string piped = reader.Finish();
    if (c.ok) {
      EXPECT_TRUE(piped == expected) << what << ", a pipe";
    }

    const int out = memfd_create("output", MFD_CLOEXEC);  // a kernel copy
    ASSERT_GE(out, 0);
    FdSink to_file(dup(out), 4096);
    check(&to_file, ", a file");
    EXPECT_EQ(to_file.Close(), c.ok) << what << ", a file";
    if (c.ok) {
      EXPECT_TRUE(FileBytes(out) == expected) << what << ", a file";
    }
    close(out);
  }
  close(fd);
}

// A sink that fails its |fail_at|th write, and takes every other one.
class FailsOnceSink : public StringSink {
 public:
  explicit FailsOnceSink(int fail_at) : fail_at_(fail_at) {}
  bool Write(std::string_view data) override {
    return ++writes_ != fail_at_ && StringSink::Write(data);
  }

 private:
  int fail_at_;
  int writes_ = 0;
};

// Once the side fails, it is fed nothing more, even where it would take
// more, a flush included: what it holds is a prefix of what the main sink took,
// never that prefix with a gap in it. The tee itself goes on.
TEST(TeeSinkTest, ASideThatFailedIsFedNoMore) {
  const std::string text = "0123456789";
  const int fd = MemoryFile(text);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    int fail_at;       // the side's write that fails
    const char* side;  // what the side holds at the end
  } cases[] = {
      {"the first write", 1, ""},
      {"a later write", 2, "a"},
      {"the file's stretch", 4, "abc"},
      {"no write", 0, "abc0123456789d"},
  };
  for (const auto& c : cases) {
    StringSink main;
    FailsOnceSink side(c.fail_at);
    TeeSink tee(&main, &side);
    EXPECT_TRUE(tee.Write("a")) << c.name;
    EXPECT_TRUE(tee.Write("b")) << c.name;
    EXPECT_TRUE(tee.Flush()) << c.name;
    EXPECT_TRUE(tee.Write("c")) << c.name;
    EXPECT_TRUE(tee.WriteFile(fd, 0, text.size())) << c.name;
    EXPECT_TRUE(tee.Write("d")) << c.name;
    EXPECT_TRUE(tee.Flush()) << c.name;
    EXPECT_EQ(main.text, "abc0123456789d") << c.name;
    EXPECT_EQ(side.text, c.side) << c.name;
  }
  close(fd);
}

}  // namespace
}  // namespace korvane
