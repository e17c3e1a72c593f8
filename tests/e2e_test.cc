// End-to-end tests: run the built korvane on small files and compare its
// standard output byte for byte, its standard error and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

using namespace std::string_literals;

const Case kCases[] = {
    {.name = "no arguments",
     .args = {},
     .input = "",
     .reference = "",
     .out = kUsage,
     .status = 2},
    {.name = "one argument",
     .args = {"{in}"},
     .input = "",
     .reference = "",
     .out = kUsage,
     .status = 2},
    {.name = "three arguments",
     .args = {"{in}", "{ref}", "{in}"},
     .input = "x\n",
     .reference = "",
     .out = kUsage,
     .status = 2},
    {.name = "wrong count opens no file",
     .args = {"{dir}/missing", "{dir}/missing", "{dir}/missing",
              "{dir}/missing"},
     .input = "",
     .reference = "",
     .out = kUsage,
     .status = 2},
    {.name = "typical run",
     .args = {"{in}", "{ref}"},
     .input = "Dear reader,\n#####INSERT footer\n#####INSERT signature\n",
     .reference = "#####BEGIN footer\nKind regards,\nthe team\n#####END\n",
     .out = "Dear reader,\nKind regards,\nthe team\n"
            "#####ERROR: ID signature not found.\n",
     .status = 0},
    {.name = "missing reference is reported first",
     .args = {"{dir}/missing", "{dir}/missing"},
     .input = "",
     .reference = "",
     .err = "Cannot open reference file.\n",
     .status = 3},
    {.name = "missing input after the whole reference is read",
     .args = {"{dir}/missing", "{ref}"},
     .input = "",
     .reference = "#####BEGIN a\nx\n",
     .err = "{ref}:1: warning: block 'a' has no END line; it ends at the end "
            "of the "
            "file\nCannot open input file.\n",
     .status = 3},
    {.name = "directory as reference",
     .args = {"{in}", "{dir}"},
     .input = "x\n",
     .reference = "",
     .err = "Cannot read reference file.\n",
     .status = 3},
    {.name = "directory as input",
     .args = {"{dir}", "{ref}"},
     .input = "",
     .reference = "",
     .err = "Cannot read input file.\n",
     .status = 3},
    {.name = "empty input",
     .args = {"{in}", "{ref}"},
     .input = "",
     .reference = "#####BEGIN a\nA\n#####END\n",
     .status = 0},
    {.name = "empty reference",
     .args = {"{in}", "{ref}"},
     .input = "plain\n#####INSERT a\n",
     .reference = "",
     .out = "plain\n#####ERROR: ID a not found.\n",
     .status = 0},
    {.name = "letter case of IDs and first block wins",
     .args = {"{in}", "{ref}"},
     .input = "#####INSERT header\n#####INSERT Header\n#####INSERT "
              "nope\n#####INSERT "
              "NoPe\n",
     .reference = "#####BEGIN HEADER\nfirst\n#####END\n#####BEGIN "
                  "header\nsecond\n#####END\n",
     .out = "first\nfirst\n#####ERROR: ID nope not found.\n"
            "#####ERROR: ID NoPe not found.\n",
     .status = 0},
    {.name = "directive anywhere in a line, ID is the second token",
     .args = {"{in}", "{ref}"},
     .input = "see #####INSERT x\n\t #####INSERT x trailing\n#####INSERT\n",
     .reference = "#####BEGIN x\nX\n#####END\n",
     .out = "#####ERROR: ID #####INSERT not found.\nX\n#####ERROR: ID  not "
            "found.\n",
     .status = 0},
    {.name = "markers compare with letter case",
     .args = {"{in}", "{ref}"},
     .input = "#####insert a\n#####INSERT a\n",
     .reference = "#####begin a\nno\n#####end\n#####BEGIN a\nyes\n#####END\n",
     .out = "#####insert a\nyes\n",
     .status = 0},
    {.name = "block texts are never expanded and are written as stored",
     .args = {"{in}", "{ref}"},
     .input = "#####INSERT outer\n#####INSERT empty\nend\n",
     .reference = "#####BEGIN outer\n#####INSERT inner\n#####END\n"
                  "#####BEGIN inner\nI\n#####END\n#####BEGIN empty\n#####END\n"
                  "#####BEGIN last\nno line feed\n#####END\n",
     .out = "#####INSERT inner\nend\n",
     .status = 0},
    {.name = "reference markers in the input are plain text",
     .args = {"{in}", "{ref}"},
     .input = "#####BEGIN a\nx\n#####END\n",
     .reference = "#####BEGIN a\nA\n#####END\n",
     .out = "#####BEGIN a\nx\n#####END\n",
     .status = 0},
    {.name = "windows line ends",
     .args = {"{in}", "{ref}"},
     .input =
         "hi\r\n#####INSERT Footer\r\n#####INSERT nope\r\n#####INSERT nope\n",
     .reference = "#####BEGIN footer\r\nbye\r\n#####END\r\n",
     .out = "hi\r\nbye\r\n#####ERROR: ID nope not found.\r\n"
            "#####ERROR: ID nope not found.\n",
     .status = 0},
    {.name = "byte-order mark before the first BEGIN line",
     .args = {"{in}", "{ref}"},
     .input = "#####INSERT a\n",
     .reference = "\xEF\xBB\xBF#####BEGIN a\nA\n#####END\n",
     .out = "A\n",
     .status = 0},
    {.name = "ctrl-z is an ordinary byte",
     .args = {"{in}", "{ref}"},
     .input = "a\x1A\n#####INSERT z\nb\x1A",
     .reference = "#####BEGIN z\n\x1A\n#####END\n",
     .out = "a\x1A\n\x1A\nb\x1A",
     .status = 0},
    {.name = "zero bytes are ordinary bytes",
     .args = {"{in}", "{ref}"},
     .input = "one\0two\nthree\n#####INSERT n\0l\n#####INSERT m\0x\n"s,
     .reference = "#####BEGIN n\0l\nblock\0text\n#####END\n"s,
     .out = "one\0two\nthree\nblock\0text\n#####ERROR: ID m\0x not found.\n"s,
     .status = 0},
    {.name = "stray END line is ignored with a warning",
     .args = {"{in}", "{ref}"},
     .input = "#####INSERT a\n",
     .reference = "#####END\n#####BEGIN a\nx\n#####END\n",
     .out = "x\n",
     .err = "{ref}:1: warning: END line outside any block is ignored\n",
     .status = 0},
    {.name = "unclosed blocks keep their own texts",
     .args = {"{in}", "{ref}"},
     .input = "#####INSERT a\n#####INSERT b\n#####INSERT c\n",
     .reference =
         "#####BEGIN a\nA\n#####BEGIN b\nB\n#####END\n#####BEGIN c\nC\n",
     .out = "A\nB\nC\n",
     .err = "{ref}:1: warning: block 'a' has no END line; it ends at the BEGIN "
            "line "
            "on line 3\n"
            "{ref}:6: warning: block 'c' has no END line; it ends at the end "
            "of the "
            "file\n",
     .status = 0},
};

TEST(EndToEnd, Cases) {
  for (const Case& c : kCases) RunCase(c);
}

TEST(EndToEnd, LinesOfAnyLength) {
  TempDir dir;
  const std::string x(5119, 'x');
  const std::string id(5119 - 11, 'i');
  const std::string long_line(20000, 'y');
  std::string ref =
      dir.Write("reference", "#####BEGIN a\n" + x + "#####END\n#####END\n" +
                                 "#####BEGIN " + id + "\nB\n#####END\n");
  std::string in = dir.Write("input", "#####INSERT a\n#####INSERT " + id + " " +
                                          long_line + "\n" + long_line + "\n");
  Result r = RunKorvane(dir, {in, ref});
  EXPECT_EQ(r.out, x + "#####END\nB\n" + long_line + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(EndToEnd, WriteErrorsAreFailures) {
  TempDir dir;
  std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
  // A small output fails at the final flush, a large one at a write on the way.
  for (size_t size : {size_t{10}, size_t{1} << 20}) {
    std::string in = dir.Write("input", std::string(size, 'z') + "\n");
    Result r = RunKorvane(dir, {in, ref}, Output::kDevFull);
    EXPECT_EQ(r.err, "Cannot write output.\n") << size;
    EXPECT_EQ(r.status, 3) << size;
  }
}

TEST(EndToEnd, ClosedStandardStreamsFailStartUp) {
  TempDir dir;
  std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
  std::string in = dir.Write("input", "#####INSERT a\n");
  Result closed_out = RunKorvane(dir, {in, ref}, Output::kClosed);
  EXPECT_EQ(closed_out.err, "Fatal Error: MFC initialization failed\n");
  EXPECT_EQ(closed_out.status, 1);
  Result closed_err = RunKorvane(dir, {in, ref}, Output::kFile, true);
  EXPECT_EQ(closed_err.out, "");
  EXPECT_EQ(closed_err.status, 1);
  EXPECT_EQ(ReadFile(ref), "#####BEGIN a\nA\n#####END\n");
}

// With standard input closed, no path reads it: not "-", and not a name
// that reopens descriptor 0 (/dev/stdin, /proc/self/fd/0), which must not
// read as an empty file and let the run succeed. cat cannot open those.
// Nor is -o /dev/stdin written to nowhere.
TEST(EndToEnd, ClosedStandardInputIsReadByNoPath) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-", "{ref}"}, "Cannot read input file.\n"},
      {{"/dev/stdin", "{ref}"}, "Cannot open input file.\n"},
      {{"/proc/self/fd/0", "{ref}"}, "Cannot open input file.\n"},
      {{"{in}", "/dev/stdin"}, "Cannot open reference file.\n"},
      {{"{in}", "{ref}", "-L", "/dev/fd/0"}, "Cannot open reference file.\n"},
      {{"{in}", "-"}, "Cannot read reference file.\n"},
      {{"-o", "/dev/stdin", "{in}", "{ref}"}, "Cannot write output.\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
    std::string in = dir.Write("input", "#####INSERT a\n");
    PipedRun run(dir, Fill(c.args, {{"{ref}", ref}, {"{in}", in}}), -1);
    Result r = run.Finish();
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.status, 3) << c.args[0] << " " << c.args[1];
  }
}

// A reader that leaves early ends the run at once and without a message,
// whether SIGPIPE kills the process or is ignored and writes fail.
TEST(EndToEnd, ReaderClosingThePipeEndsTheRunQuietly) {
  TempDir dir;
  std::string ref = dir.Write("reference", "");
  std::string in = dir.Write("input", std::string(8 << 20, 'p'));
  for (bool ignore : {false, true}) {
    PipedRun run(dir, {in, ref}, -1, {.ignore_sigpipe = ignore});
    EXPECT_EQ(run.Read(1).size(), 1u);
    run.CloseOutput();
    Result r = run.Finish();
    EXPECT_EQ(r.status, ignore ? 3 : 128 + SIGPIPE) << "ignored: " << ignore;
    EXPECT_EQ(r.err, "") << "ignored: " << ignore;
  }
}

// The first CPU this process may run on, for a run pinned to one.
std::string FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "0";
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
  return std::to_string(cpu);
}

// Each line of a slow producer reaches the reader as soon as it is whole,
// not when korvane's output buffer fills: before waiting for more input,
// korvane lets out what it wrote. A producer that waits for each line's
// output before writing the next, as a coprocess does, never waits for
// ever, whether one thread reads the input or it is cut into chunks.
TEST(EndToEnd, EachLineReachesTheReaderBeforeTheNextIsWritten) {
  const struct {
    std::string input, output;
  } steps[] = {
      {"plain\n#####INSERT x\n", "plain\n#####ERROR: ID x not found.\n"},
      {"more\n", "more\n"},
      {"#####INSERT a\n", "A\n"},
      {"half ", ""},
      {"line\n", "half line\n"},
  };
  for (bool one_cpu : {false, true}) {
    TempDir dir;
    std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
    std::string fifo = dir.Path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SpawnOptions options;
    if (one_cpu) options.wrapper = {"/usr/bin/taskset", "-c", FirstCpu()};
    PipedRun run(dir, {fifo, ref}, -1, options);
    int writer = OpenFifoForWriting(fifo, run.pid());
    ASSERT_GE(writer, 0);
    std::string all;
    for (const auto& step : steps) {
      ASSERT_EQ(write(writer, step.input.data(), step.input.size()),
                static_cast<ssize_t>(step.input.size()));
      EXPECT_EQ(run.Read(step.output.size()), step.output)
          << "one CPU: " << one_cpu << ", after " << step.input;
      all += step.output;
    }
    close(writer);
    Result r = run.Finish();
    EXPECT_EQ(r.status, 0) << "one CPU: " << one_cpu;
    EXPECT_EQ(r.out, all) << "one CPU: " << one_cpu;
  }
}

// A FIFO is read like a file, as reference or as input.
TEST(EndToEnd, FifoAsReference) {
  TempDir dir;
  std::string fifo = dir.Path("reference");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string in = dir.Write("input", "#####INSERT a\n");
  PipedRun run(dir, {in, fifo});
  int writer = OpenFifoForWriting(fifo, run.pid());
  ASSERT_GE(writer, 0);
  // More than a pipe holds, so the reference arrives in several reads.
  std::string block(1 << 20, 'b');
  std::string reference = "#####BEGIN a\n" + block + "\n#####END\n";
  for (std::string_view rest = reference; !rest.empty();) {
    ssize_t n = write(writer, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(n);
  }
  close(writer);
  Result r = run.Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block + "\n");
}

// What a run of korvane with |args| made once a writer gave |fifo| a
// library of one block, x, and closed it. A run that waits for a second
// writer is ended, and fails the test.
Result RunFedByFifo(const TempDir& dir, const std::string& fifo,
                    const std::vector<std::string>& args) {
  SpawnOptions options;
  options.timeout_seconds = 60;
  PipedRun run(dir, args, -1, options);
  int writer = OpenFifoForWriting(fifo, run.pid());
  EXPECT_GE(writer, 0);
  const std::string text = "#####BEGIN x\nX\n#####END\n";
  EXPECT_EQ(write(writer, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  if (writer >= 0) close(writer);
  return run.Finish();
}

// A named FIFO is a stream too: one that the reference or a library read to
// its end cannot be the input, which would wait for a writer that may never
// come, and whose next writer's text, once one came, would be refused all
// the same. It fails at once, as a pipe read twice does.
TEST(EndToEnd, AFifoIsReadOnce) {
  struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"the reference as the input", {"{fifo}", "{fifo}"}},
      {"a library as the input", {"{fifo}", "{ref}", "-L", "{fifo}"}},
      {"a link to the reference as the input", {"{link}", "{fifo}"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << c.name;
    ASSERT_EQ(symlink("fifo", dir.Path("link").c_str()), 0) << c.name;
    std::string ref = dir.Write("reference", "");
    const std::vector<std::string> args =
        Fill(c.args,
             {{"{fifo}", fifo}, {"{link}", dir.Path("link")}, {"{ref}", ref}});
    Result r = RunFedByFifo(dir, fifo, args);
    EXPECT_EQ(r.err, "korvane: " + args[0] +
                         ": a stream that a library was read from already\n"
                         "Cannot read input file.\n")
        << c.name;
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A named FIFO named again as a library, by the same path or another, is
// read only the first time, as any file named again is: its writer's text
// is all read, and opening it again would wait for another writer.
TEST(EndToEnd, AFifoNamedAgainAsALibraryIsReadOnce) {
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"the reference as a library", {"{in}", "{fifo}", "-L", "{fifo}"}, "X\n"},
      {"a library twice, once through a link",
       {"{in}", "{ref}", "-L", "{fifo}", "-L", "{link}"},
       "X\n"},
      {"--list of the reference as a library",
       {"--list", "{fifo}", "-L", "{link}"},
       "{fifo}:1: x\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << c.name;
    ASSERT_EQ(symlink("fifo", dir.Path("link").c_str()), 0) << c.name;
    const Placeholders paths = {{"{fifo}", fifo},
                                {"{link}", dir.Path("link")},
                                {"{in}", dir.Write("input", "#####INSERT x\n")},
                                {"{ref}", dir.Write("reference", "")}};
    Result r = RunFedByFifo(dir, fifo, Fill(c.args, paths));
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, Fill(c.out, paths)) << c.name;
  }
}

// What a run made of an input that was cut down to |keep| bytes as soon as
// the first output byte arrived.
Result RunAndCut(const TempDir& dir, const std::string& text, off_t keep) {
  std::string in = dir.Write("input", text);
  std::string ref = dir.Write("reference", "");
  PipedRun run(dir, {in, ref});
  EXPECT_EQ(run.Read(1).size(), 1u);
  EXPECT_EQ(truncate(in.c_str(), keep), 0);
  return run.Finish();
}

std::string ShortLines(size_t size) {
  std::string text, line(63, 'q');
  line += '\n';
  while (text.size() < size) text += line;
  return text;
}

// An input cut short while korvane runs either was read whole before the
// cut, and the output is complete, or the run ends with a read error and
// the output is a prefix: never a crash, never a byte that was not in the
// file. A cut at a size that is not a multiple of the page size leaves the
// rest of that page reading as zeros through a mapping. The first byte is
// out when the file is cut, so the cut may fall beyond the part being
// written or inside it.
TEST(EndToEnd, InputTruncatedWhileRead) {
  struct {
    const char* name;
    std::string text;
    off_t keep;
  } cases[] = {
      {"chunks, cut at a page", ShortLines(32u << 20), 4 << 20},
      {"chunks, cut at a page near the start", ShortLines(3u << 20), 1 << 20},
      {"chunks, cut inside a page", ShortLines(3148728), 3145828},
      {"one window, cut inside a page", ShortLines(208800), 204900},
      {"a long line, cut inside a page", std::string(3148728, 'y') + "\n",
       3145828},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Result run = RunAndCut(dir, c.text, c.keep);
    EXPECT_EQ(run.out.find('\0'), std::string::npos) << c.name;
    if (run.status == 0) {
      EXPECT_TRUE(run.out == c.text) << c.name;
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_TRUE(run.out == c.text.substr(0, run.out.size())) << c.name;
      EXPECT_EQ(run.status, 3) << c.name;
      EXPECT_EQ(run.err, "Cannot read input file.\n") << c.name;
    }
  }
}

// Memory running out fails the run like a read error, whichever thread it
// runs out in: status 3, the usual message, and what was merged before
// kept. Each input is run under a range of limits, so that memory runs out
// at many points: reading and indexing the reference, the chunk buffers of
// the worker threads, the writer, the window that holds a line.
TEST(EndToEnd, MemoryRunningOutIsAReadError) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space";
#endif
  std::string many_blocks;
  for (int i = 0; i < 2'000'000; ++i) {
    many_blocks += "#####BEGIN k" + std::to_string(i) + "\nv\n#####END\n";
  }
  std::string long_lines;
  for (int i = 0; i < 20; ++i) {
    long_lines += std::string(900 << 10, 'w') + "\n#####INSERT a\n";
  }
  const std::string block = "#####BEGIN a\nA\n#####END\n";
  // The input file, piped into korvane by cat, which the limit must spare.
  const std::string pipe_it =
      "cat \"$1\" | { ulimit -v \"$2\" && exec \"$0\" - \"$3\"; }";
  struct {
    const char* name;
    std::string input, reference, stdin_path;
    std::vector<size_t> limits_mib;
    // What the tightest limit gives, on any number of CPUs; empty where
    // fewer threads may need too little memory to fail.
    std::string error;
    bool piped = false;
  } cases[] = {
      {"a large reference",
       "#####INSERT k5\n",
       many_blocks,
       "/dev/null",
       {48, 96, 200},
       "Cannot read reference file.\n"},
      {"lines read in chunks",
       long_lines,
       block,
       "/dev/null",
       {4, 8, 12, 16, 20, 24, 28, 32, 40},
       "Cannot read input file.\n"},
      {"lines from a pipe, in chunks",
       long_lines,
       block,
       "/dev/null",
       {4, 8, 12, 16, 20, 24, 32},
       "",
       true},
      {"a line from a pipe that never ends",
       "",
       block,
       "/dev/zero",
       {24, 64},
       "Cannot read input file.\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", c.input);
    std::string ref = dir.Write("reference", c.reference);
    std::vector<std::string> args = {c.stdin_path == "/dev/null" ? in : "-",
                                     ref};
    std::string full;
    if (c.stdin_path == "/dev/null") full = RunKorvane(dir, args).out;
    for (size_t mib : c.limits_mib) {
      SpawnOptions options = {.memory_limit = mib << 20};
      std::vector<std::string> run_args = args;
      if (c.piped) {
        options = {.wrapper = {"/bin/sh", "-c", pipe_it}};
        run_args = {in, std::to_string(mib << 10), ref};
      }
      Result r = RunKorvane(dir, run_args, Output::kFile, false, c.stdin_path,
                            options);
      const std::string where =
          std::string(c.name) + ", " + std::to_string(mib) + " MiB: " + r.err;
      if (r.status == 0) {
        EXPECT_TRUE(mib != c.limits_mib.front() || c.error.empty()) << where;
        EXPECT_TRUE(r.out == full) << where;
        EXPECT_EQ(r.err, "") << where;
        continue;
      }
      EXPECT_EQ(r.status, 3) << where;
      EXPECT_TRUE(r.err == "Cannot read reference file.\n" ||
                  r.err == "Cannot read input file.\n")
          << where;
      if (mib == c.limits_mib.front() && !c.error.empty()) {
        EXPECT_EQ(r.err, c.error) << where;
      }
      EXPECT_TRUE(r.out == full.substr(0, r.out.size())) << where;
    }
  }
}

// Telling a warning or a missing ID takes memory too: a message about a long
// ID is as long as the ID. Memory that runs out for it must fail the run
// like a read error, never abort it, and never leave the threads that read
// the input waiting for a writer that has stopped.
TEST(EndToEnd, MemoryRunningOutWhileReporting) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space";
#endif
  const std::string long_id(20 << 20, 'A');
  std::string long_misses;
  for (int i = 0; i < 6; ++i) {
    long_misses += "#####INSERT " + std::string(500'000, 'x') + "\n";
  }
  struct {
    const char* name;
    std::vector<std::string> options;
    std::string input, reference;
    size_t from_mib, to_mib;
  } cases[] = {
      {"a warning about a block with a 20 MiB ID",
       {},
       "x\n",
       "#####BEGIN " + long_id + "\nbody\n",
       100,
       200},
      {"--strict, inputs read in chunks, missing IDs of 500 kB",
       {"--strict"},
       long_misses,
       "#####BEGIN a\nA\n#####END\n",
       10,
       40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.options;
    args.push_back(dir.Write("input", c.input));
    args.push_back(dir.Write("reference", c.reference));
    for (size_t mib = c.from_mib; mib <= c.to_mib; mib += 2) {
      Result r = RunKorvane(dir, args, Output::kFile, false, "/dev/null",
                            {.memory_limit = mib << 20, .timeout_seconds = 20});
      const std::string where =
          std::string(c.name) + ", " + std::to_string(mib) + " MiB: status " +
          std::to_string(r.status) + ", " + r.err.substr(0, 200);
      EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 4) << where;
      if (r.status > 4) break;  // one failure tells; a hang costs the timeout
    }
  }
}

// Room for the blocks of every file is made when the first is parsed, by
// its density: a small reference thick with blocks, before a large library
// with few, must not need more memory than the two the other way round,
// for blocks that no file holds.
TEST(EndToEnd, ADenseReferenceBeforeALargeLibraryNeedsNoMoreMemory) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space";
#endif
  TempDir dir;
  std::string dense;
  for (int i = 0; i < 100; ++i) dense += "#####BEGIN\n";
  std::string plain;
  while (plain.size() < (20 << 20)) plain += "a line of plain text\n";
  const std::string in = dir.Write("input", "#####INSERT\n");
  const std::string ref = dir.Write("dense", dense);
  const std::string lib = dir.Write("plain", plain);
  // The tightest limit, in steps of 8 MiB, at which the large file first
  // merges; the other order gets room for a few more threads' stacks, as
  // threads that could not start there may start with more, but not for
  // the room that millions of blocks would take.
  size_t mib = 8;
  for (; mib <= 1024; mib += 8) {
    if (RunKorvane(dir, {in, lib, "-L", ref}, Output::kFile, false, "/dev/null",
                   {.memory_limit = mib << 20})
            .status == 0) {
      break;
    }
  }
  ASSERT_LE(mib, 1024u);
  const size_t more = mib + 32;
  const Result r = RunKorvane(dir, {in, ref, "-L", lib}, Output::kFile, false,
                              "/dev/null", {.memory_limit = more << 20});
  EXPECT_EQ(r.status, 0) << more << " MiB: " << r.err.substr(0, 200);
  EXPECT_EQ(r.out, "") << more << " MiB";
}

// A cycle deep in the blocks, met again by every directive of an input
// large enough to be cut into chunks: a chunk keeps what it reports until
// the thread that writes passes it on, and a cycle's report is as long as
// the cycle, so the chunks must keep no more of them than their budget,
// read from a file or from a pipe. Told once, the cycle is one warning.
TEST(EndToEnd, DeepCyclesMetOftenKeepMemoryBounded) {
  constexpr int kDepth = 600;
  std::string reference;
  for (int i = 0; i < kDepth; ++i) {
    reference += "#####BEGIN c" + std::to_string(i) + "\n#####INSERT c" +
                 std::to_string((i + 1) % kDepth) + "\n#####END\n";
  }
  std::string input;
  for (int i = 0; i < 70'000; ++i) input += "#####INSERT c0\n";
  const struct {
    const char* name;
    std::vector<std::string> wrapper;
  } cases[] = {
      {"a file read in chunks", {}},
      // The input file, piped into korvane by cat.
      {"a pipe read in chunks",
       {"/bin/sh", "-c", "cat \"$2\" | exec \"$0\" \"$1\" - \"$3\""}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string in = dir.Write("input", input);
    const std::string ref = dir.Write("reference", reference);
    PipedRun run(dir, {"--nested", in, ref}, -1, {.wrapper = c.wrapper});
    const Result r = run.Finish();
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err.substr(0, 200);
#if !defined(KORVANE_SANITIZED)
    // The sanitizers' runtimes hold on to what is freed for a while. What a
    // chunk held of these reports came to hundreds of MiB.
    EXPECT_LE(r.max_rss_kib, 100 << 10) << c.name;
#endif
    EXPECT_EQ(
        r.out.size(),
        70'000 * std::string_view("#####ERROR: ID c0 inserts itself.\n").size())
        << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
  }
}

// Memory can run out before the merge reads anything, for what korvane
// sets up around it (its buffers, the options): that fails the run like
// the reference's read, never as an abort. The limits start where the
// static program can start at all, which the system's C library decides,
// and rise in small steps past where every run succeeds.
TEST(EndToEnd, MemoryRunningOutAtStartUp) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space";
#endif
  TempDir dir;
  const std::string in = dir.Write("input", "#####INSERT a\nx\n");
  const std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
  const std::string file = dir.Path("FILE");
  constexpr size_t kStep = 8 << 10;
  size_t start = 1 << 20;
  while (start < (64 << 20) &&
         RunKorvane(dir, {"--version"}, Output::kFile, false, "/dev/null",
                    {.memory_limit = start})
                 .status != 0) {
    start += kStep;
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // what a run that succeeds prints
  } kRuns[] = {
      {"standard output", {in, ref}, "A\nx\n"},
      {"-o", {"-o", file, in, ref}, ""},
      {"--list", {"--list", ref}, ref + ":1: a\n"},
  };
  for (const auto& run : kRuns) {
    for (size_t limit = start; limit < start + (2 << 20); limit += kStep) {
      Result r = RunKorvane(dir, run.args, Output::kFile, false, "/dev/null",
                            {.memory_limit = limit});
      const std::string where = std::string(run.name) + ", " +
                                std::to_string(limit >> 10) + " KiB: status " +
                                std::to_string(r.status) + ", " + r.err;
      if (r.status == 0) {
        EXPECT_EQ(r.out, run.out) << where;
        continue;
      }
      ASSERT_EQ(r.status, 3) << where;
      EXPECT_TRUE(r.err == "Cannot read reference file.\n" ||
                  r.err == "Cannot read input file.\n")
          << where;
      EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << where;
    }
  }
}

// Files of the kernel's own come through as cat copies them, by the path
// or as standard input: those whose size says 0 (/proc) or more than they
// hold (sysfs attributes say 4096), and those that the kernel maps only
// from their first page (the kernel's BTF), which a run whose window moves
// on cannot map further in.
TEST(EndToEnd, KernelFilesPassThrough) {
  const char* const paths[] = {"/proc/version",
                               "/sys/devices/system/cpu/online",
                               "/sys/kernel/btf/vmlinux"};
  for (const char* path : paths) {
    if (access(path, R_OK) != 0) {
      std::cout << "skipped " << path << ": not readable here\n";
      continue;
    }
    TempDir dir;
    std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
    const std::string text = ReadFile(path);
    for (bool from_stdin : {false, true}) {
      Result r = RunKorvane(dir, {from_stdin ? "-" : path, ref}, Output::kFile,
                            false, from_stdin ? path : "/dev/null");
      const std::string where =
          std::string(path) + (from_stdin ? " as standard input" : "");
      EXPECT_EQ(r.err, "") << where;
      EXPECT_EQ(r.status, 0) << where;
      EXPECT_TRUE(r.out == text)
          << where << ": " << r.out.size() << " of " << text.size() << " bytes";
    }
  }
}

// An input that is also the output file, appended to or written where its
// unread bytes are, is refused before anything is written, as cat refuses
// it: the run would read its own output. Written past its end, it is merged
// as it was, and the run stops at the size it had; so is an input read from
// its end, which has nothing left to read.
TEST(EndToEnd, InputThatIsTheOutputFile) {
  struct {
    const char* name;
    int flags;
    bool at_end;
    bool from_stdin;
    bool refused;
    bool stdin_at_end = false;
  } cases[] = {
      {"appended to", O_WRONLY | O_APPEND, false, false, true},
      {"opened for reading and writing", O_RDWR, false, false, true},
      {"appended to, read as standard input", O_WRONLY | O_APPEND, false, true,
       true},
      {"written past its end", O_WRONLY, true, false, false},
      // Appending lands among the unread bytes wherever the offset stands.
      {"appended to, its offset at its end", O_WRONLY | O_APPEND, true, false,
       true},
      {"appended to, read as standard input from its end", O_WRONLY | O_APPEND,
       false, true, false, true},
  };
  std::string big;
  while (big.size() < (3 << 20)) big += "#####INSERT a\nsome plain text\n";
  for (const std::string& text : {std::string("x\n#####INSERT a\n"), big}) {
    for (const auto& c : cases) {
      TempDir dir;
      std::string in = dir.Write("input", text);
      std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
      std::string merged = RunKorvane(dir, {in, ref}).out;
      int out = open(in.c_str(), c.flags | O_CLOEXEC);
      ASSERT_GE(out, 0);
      if (c.at_end) lseek(out, 0, SEEK_END);
      int stdin_fd = c.from_stdin ? open(in.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (c.stdin_at_end) lseek(stdin_fd, 0, SEEK_END);
      int err = open(dir.Path("stderr").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      pid_t pid = Spawn({c.from_stdin ? "-" : in, ref}, stdin_fd, out, err,
                        {.file_size_limit = 64 << 20});
      for (int fd : {out, stdin_fd, err}) {
        if (fd >= 0) close(fd);
      }
      const std::string where =
          std::string(c.name) + ", " + std::to_string(text.size()) + " bytes";
      int status = Wait(pid);
      if (c.refused) {
        EXPECT_EQ(status, 3) << where;
        EXPECT_EQ(ReadFile(dir.Path("stderr")),
                  "korvane: " + std::string(c.from_stdin ? "-" : in) +
                      ": input file is output file\nCannot write output.\n")
            << where;
        EXPECT_TRUE(ReadFile(in) == text) << where;
      } else {
        EXPECT_EQ(status, 0) << where;
        EXPECT_EQ(ReadFile(dir.Path("stderr")), "") << where;
        EXPECT_TRUE(ReadFile(in) == text + (c.stdin_at_end ? "" : merged))
            << where;
      }
    }
  }
}

// A pipe cannot be read twice: a reference read from standard input took it
// all, and an input that is the same pipe under another name ("-
// /dev/stdin") would be empty, and the run succeed. It fails instead. A
// regular file as standard input is read from its start again and works.
TEST(EndToEnd, AStreamIsReadOnce) {
  struct {
    std::vector<std::string> args;
    bool pipe;
    std::string err;
    int status;
  } cases[] = {
      {{"-", "/dev/stdin"},
       true,
       "korvane: -: a stream that a library was read from already\n"
       "Cannot read input file.\n",
       3},
      {{"/dev/stdin", "-"},
       true,
       "korvane: /dev/stdin: a stream that a library was read from "
       "already\nCannot read input file.\n",
       3},
      {{"-", "{ref}", "-L", "/dev/stdin"},
       true,
       "korvane: -: a stream that a library was read from already\n"
       "Cannot read input file.\n",
       3},
      {{"-", "/dev/stdin"}, false, "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string text = "#####BEGIN x\nX\n#####END\n#####INSERT x\n";
    std::string ref = dir.Write("reference", "");
    std::string file = dir.Write("stdin", text);
    const std::vector<std::string> args = Fill(c.args, {{"{ref}", ref}});
    int in = -1;
    if (c.pipe) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      ASSERT_EQ(write(fds[1], text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
      close(fds[1]);
      in = fds[0];
    } else {
      in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    PipedRun run(dir, args, in);
    close(in);
    Result r = run.Finish();
    EXPECT_EQ(r.err, c.err) << args[0] << " " << args[1];
    EXPECT_EQ(r.status, c.status) << args[0] << " " << args[1];
    if (c.status == 0) {
      // The reference's blocks, found again in the input's text.
      EXPECT_EQ(r.out, "#####BEGIN x\nX\n#####END\nX\n");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Waits, for ten seconds at most, until the run |pid| sleeps: in the run
// below, only for a stream. Or until it has ended, a run that never waits
// for its standard input: it stays a zombie until the test reaps it, after
// this wait. Where its state cannot be read, a pause stands in.
void WaitUntilAsleep(pid_t pid) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command's name, which may hold any byte.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) {
      usleep(100 * 1000);
      return;
    }
    const char state = line[name_end + 2];
    if (state == 'S' || state == 'Z' || state == 'X') return;
    usleep(10000);
  }
}

// A parent may leave a pipe it shares in non-blocking mode (O_NONBLOCK
// belongs to the open pipe, not to one process). korvane then waits for it
// as for any pipe, rather than failing when standard input is empty or
// standard output full: the writer below starts once the run waits, and
// the reader once the pipe is full.
TEST(EndToEnd, NonBlockingPipesAreWaitedFor) {
  TempDir dir;
  const std::string block = "#####BEGIN a\nA\n#####END\n";
  const std::string lines = ShortLines(4 << 20);
  const std::string text = lines + "#####INSERT a\n";
  std::string in = dir.Write("input", text);
  std::string ref = dir.Write("reference", block);
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
  } cases[] = {
      {{"-", ref}, text},
      {{in, "-"}, block},
      {{in, ref}, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + " " + c.args[1];
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(input[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
    int err = open(dir.Path("err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn(c.args, input[0], output[1], err);
    close(input[0]);
    close(output[1]);
    close(err);
    std::thread writer([&] {
      // A run that failed early leaves no reader: EPIPE, not SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      WaitUntilAsleep(pid);
      std::string_view rest = c.stdin_text;
      while (!rest.empty()) {
        ssize_t n = write(input[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      close(input[1]);
    });
    EXPECT_TRUE(WaitUntilFull(output[0])) << name;
    const std::string out = ReadToEnd(output[0]);
    writer.join();
    EXPECT_EQ(Wait(pid), 0) << name;
    EXPECT_EQ(ReadFile(dir.Path("err")), "") << name;
    EXPECT_TRUE(out == lines + "A\n") << name << ": " << out.size() << " bytes";
  }
}

// The kinds of stream that a run's standard input may be.
enum Stream { kPipe, kSocket, kTerminal };

// Opens a |stream| of that kind: |*shared| is the end that korvane reads,
// |*writer| the other, which the test writes. A terminal reads lines, ^D
// ending them, and echoes nothing.
void OpenStream(Stream stream, int* shared, int* writer) {
  if (stream == kPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    *shared = fds[0];
    *writer = fds[1];
  } else if (stream == kSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    *shared = fds[0];
    *writer = fds[1];
  } else {
    *writer = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(*writer, 0);
    ASSERT_EQ(grantpt(*writer), 0);
    ASSERT_EQ(unlockpt(*writer), 0);
    *shared = open(ptsname(*writer), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(*shared, 0);
    termios modes;
    ASSERT_EQ(tcgetattr(*shared, &modes), 0);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(*shared, TCSANOW, &modes), 0);
  }
}

// Only a pipe's or a socket's bytes are gone once a library read them. A
// terminal that gave the reference up to a ^D gives the input next, and
// /dev/null is empty each time: naming one twice is no error.
TEST(EndToEnd, ADeviceIsReadAgain) {
  const std::string typed =
      "#####BEGIN x\nX\n#####END\n\x04#####INSERT x\n\x04";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool terminal;  // standard input: a terminal given |typed|, or /dev/null
    std::string out;
  } cases[] = {
      {"/dev/null twice", {"/dev/null", "/dev/null"}, false, ""},
      {"- /dev/stdin on /dev/null", {"-", "/dev/stdin"}, false, ""},
      {"/dev/stdin - on /dev/null", {"/dev/stdin", "-"}, false, ""},
      {"- /dev/stdin on a terminal", {"-", "/dev/stdin"}, true, "X\n"},
      {"/dev/stdin - on a terminal", {"/dev/stdin", "-"}, true, "X\n"},
      {"-L /dev/stdin on a terminal",
       {"-", "{ref}", "-L", "/dev/stdin"},
       true,
       "X\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::vector<std::string> args =
        Fill(c.args, {{"{ref}", dir.Write("ref", "")}});
    int in = -1;
    int writer = -1;
    if (c.terminal) {
      OpenStream(kTerminal, &in, &writer);
      ASSERT_EQ(write(writer, typed.data(), typed.size()),
                static_cast<ssize_t>(typed.size()))
          << c.name;
    } else {
      in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(in, 0) << c.name;
    PipedRun run(dir, args, in);
    close(in);
    Result r = run.Finish();
    if (writer >= 0) close(writer);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// A socket cannot be opened by a path, not even one of korvane's own
// descriptors' (/dev/stdin on a socket fails with ENXIO): naming standard
// input's socket again that way fails to open, as it always has, whether a
// library read the socket already or not. Only a FIFO, which opening would
// wait on, is asked about before it is opened.
TEST(EndToEnd, ASocketNamedAgainByAPathCannotBeOpened) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"-L /dev/stdin after the reference -",
       {"{in}", "-", "-L", "/dev/stdin"},
       "Cannot open reference file.\n"},
      {"-L /dev/fd/0 after the reference -",
       {"{in}", "-", "-L", "/dev/fd/0"},
       "Cannot open reference file.\n"},
      {"the input /dev/stdin after the reference -",
       {"/dev/stdin", "-"},
       "Cannot open input file.\n"},
      {"the input /dev/fd/0 after -L -",
       {"/dev/fd/0", "{ref}", "-L", "-"},
       "Cannot open input file.\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::vector<std::string> args =
        Fill(c.args, {{"{in}", dir.Write("input", "#####INSERT x\n")},
                      {"{ref}", dir.Write("reference", "")}});
    int in = -1;
    int writer = -1;
    OpenStream(kSocket, &in, &writer);
    const std::string text = "#####BEGIN x\nX\n#####END\n";
    ASSERT_EQ(write(writer, text.data(), text.size()),
              static_cast<ssize_t>(text.size()))
        << c.name;
    ASSERT_EQ(shutdown(writer, SHUT_WR), 0) << c.name;
    PipedRun run(dir, args, in);
    close(in);
    Result r = run.Finish();
    close(writer);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// O_NONBLOCK belongs to the open pipe, socket or terminal, which other
// processes share, and one of them may clear it again at any moment:
// between korvane's read or write that failed with EAGAIN and its look at
// the flag, say. The call failed only because the flag was set then, and
// korvane waits as for any blocking stream, rather than fail. The runs
// below are stopped at that moment while the flag is cleared.
TEST(EndToEnd, NonBlockingModeClearedMeanwhileIsWaitedFor) {
  TempDir dir;
  const std::string block = "#####BEGIN a\nA\n#####END\n";
  const std::string text = "plain\n#####INSERT a\n";
  const std::string lines = ShortLines(4 << 20);
  std::string ref = dir.Write("reference", block);
  std::string in = dir.Write("input", text);
  std::string long_in = dir.Write("long", lines + "#####INSERT a\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    Stream stream;      // standard input's
    bool output;        // whose flag is cleared: standard output's, a pipe
    std::string given;  // on standard input
    std::string out;
  } cases[] = {
      {"standard input, a pipe", {"-", ref}, kPipe, false, text, "plain\nA\n"},
      {"standard input, a socket",
       {"-", ref},
       kSocket,
       false,
       text,
       "plain\nA\n"},
      {"standard input, a terminal",
       {"-", ref},
       kTerminal,
       false,
       text + "\x04",
       "plain\nA\n"},
      {"the reference on standard input, a pipe",
       {in, "-"},
       kPipe,
       false,
       block,
       "plain\nA\n"},
      {"standard output, a pipe",
       {long_in, ref},
       kPipe,
       true,
       "",
       lines + "A\n"},
  };
  for (const auto& c : cases) {
    // korvane's standard input: |shared| is its end, |writer| the other.
    int shared = -1, writer = -1;
    ASSERT_NO_FATAL_FAILURE(OpenStream(c.stream, &shared, &writer)) << c.name;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const int cleared = c.output ? output[1] : shared;
    ASSERT_EQ(fcntl(cleared, F_SETFL, O_NONBLOCK), 0);
    int err = open(dir.Path("err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn(c.args, shared, output[1], err,
                      {.timeout_seconds = 30, .traced = true});
    close(err);
    const Traced traced =
        RunUntilReturn(pid, c.output ? SYS_writev : SYS_read, -EAGAIN);
    if (traced == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(traced, Traced::kReturned) << c.name;
    ASSERT_EQ(fcntl(cleared, F_SETFL, 0), 0);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    close(shared);
    close(output[1]);
    ASSERT_EQ(write(writer, c.given.data(), c.given.size()),
              static_cast<ssize_t>(c.given.size()));
    if (c.stream == kSocket) shutdown(writer, SHUT_WR);
    if (c.stream == kPipe) close(writer);
    const std::string out = ReadToEnd(output[0]);
    EXPECT_EQ(Wait(pid), 0) << c.name;
    if (c.stream != kPipe) close(writer);
    EXPECT_EQ(ReadFile(dir.Path("err")), "") << c.name;
    EXPECT_TRUE(out == c.out) << c.name << ": " << out.size() << " bytes";
  }
}

// A socket's owner may set a timeout on it; a read or write that times out
// fails with EAGAIN as a non-blocking one would, but on a blocking socket it
// is the owner's limit, and the run fails as cat does rather than wait. A
// socket left non-blocking too is waited for as a blocking one is: as long
// as its timeout, not for ever.
TEST(EndToEnd, SocketTimeoutsEndTheRun) {
  TempDir dir;
  const std::string block = "#####BEGIN a\nA\n#####END\n";
  std::string ref = dir.Write("reference", block);
  std::string in = dir.Write("input", ShortLines(16 << 20));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int option;  // set on the socket korvane reads or writes
    bool non_blocking;
    const char* err;
  } cases[] = {
      {"standard input times out",
       {"-", ref},
       SO_RCVTIMEO,
       false,
       "Cannot read input file.\n"},
      {"standard output times out",
       {in, ref},
       SO_SNDTIMEO,
       false,
       "Cannot write output.\n"},
      {"standard input, non-blocking, times out",
       {"-", ref},
       SO_RCVTIMEO,
       true,
       "Cannot read input file.\n"},
      {"standard output, non-blocking, times out",
       {in, ref},
       SO_SNDTIMEO,
       true,
       "Cannot write output.\n"},
  };
  for (const auto& c : cases) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const timeval timeout = {.tv_sec = 0, .tv_usec = 200 * 1000};
    ASSERT_EQ(
        setsockopt(sockets[0], SOL_SOCKET, c.option, &timeout, sizeof timeout),
        0);
    if (c.non_blocking) {
      ASSERT_EQ(fcntl(sockets[0], F_SETFL, O_NONBLOCK), 0) << c.name;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err = open(dir.Path("err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Nothing is ever written to or read from the other end, which stays
    // open.
    const bool reads = c.option == SO_RCVTIMEO;
    pid_t pid = Spawn(c.args, reads ? sockets[0] : null,
                      reads ? null : sockets[0], err, {.timeout_seconds = 30});
    close(sockets[0]);
    close(null);
    close(err);
    EXPECT_EQ(Wait(pid), 3) << c.name;
    EXPECT_EQ(ReadFile(dir.Path("err")), c.err) << c.name;
    close(sockets[1]);
  }
}

}  // namespace
}  // namespace korvane::testing
