// Scale tests: inputs past 2 and 4 GiB, lines of hundreds of MiB, millions of
// blocks and directives, and every program in /usr/bin as an input. Files are
// made by generators and the output is compared as it streams, so the tests
// hold no whole file in memory. Each test skips when the disk lacks room, and
// one that holds much in memory when the machine lacks that: there the
// kernel would kill a run halfway rather than fail an allocation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/available_memory.h"
#include "tests/model.h"
#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1 << 30;

// Hands out a byte stream piece by piece; returns false once it has ended.
using Generator = std::function<bool(std::string* piece)>;

// The lines make(0) to make(count - 1), about a MiB at a time.
Generator Lines(uint64_t count, std::function<std::string(uint64_t)> make) {
  uint64_t next = 0;
  return [=](std::string* piece) mutable {
    if (next == count) return false;
    while (next < count && piece->size() < kMiB) *piece += make(next++);
    return true;
  };
}

Generator Repeat(const std::string& unit, uint64_t count) {
  return Lines(count, [unit](uint64_t) { return unit; });
}

Generator Once(const std::string& text) { return Repeat(text, 1); }

Generator Concat(std::vector<Generator> parts) {
  size_t current = 0;
  return [=](std::string* piece) mutable {
    while (current < parts.size()) {
      if (parts[current](piece)) return true;
      ++current;
    }
    return false;
  };
}

void WriteTo(const std::string& path, Generator generate) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  while (generate(&piece)) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.clear();
  }
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

#define SKIP_UNLESS_ROOM(dir, bytes)                                    \
  if (FreeBytes(dir.Path("")) < (bytes) + kGiB) {                       \
    GTEST_SKIP() << "needs " << ((bytes) + kGiB) / kGiB << " GiB free " \
                 << "in " << dir.Path("");                              \
  }

// |bytes| is the most memory that the test's runs and the test itself were
// seen to hold at once, with room to spare for what they may vary by.
#define SKIP_UNLESS_MEMORY(bytes)                                          \
  if (const uint64_t available = AvailableMemory(); available < (bytes)) { \
    GTEST_SKIP() << "needs " << (bytes) / kMiB << " MiB of memory, "       \
                 << available / kMiB << " MiB available";                  \
  }

// Runs korvane and compares its standard output, as it arrives, with what
// |expected| generates, and its standard error and status with |err| and
// |status|: by default, success without a message.
// Returns the most memory the run held, in KiB.
long ExpectOutput(const TempDir& dir, const std::vector<std::string>& args,
                  Generator expected, const std::string& err = "",
                  int status = 0, const SpawnOptions& options = {}) {
  PipedRun run(dir, args, -1, options);

  std::vector<char> buf(4 * kMiB);
  std::string want;
  size_t want_pos = 0;
  uint64_t offset = 0;
  std::string problem;
  auto next_wanted = [&] {
    want.clear();
    want_pos = 0;
    while (want.empty() && expected(&want)) {
    }
    return !want.empty();
  };
  for (ssize_t n; problem.empty() &&
                  (n = read(run.output(), buf.data(), buf.size())) > 0;) {
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      if (want_pos == want.size() && !next_wanted()) {
        problem = "more output than expected at byte " + std::to_string(offset);
        break;
      }
      size_t k = std::min(static_cast<size_t>(n) - i, want.size() - want_pos);
      if (memcmp(buf.data() + i, want.data() + want_pos, k) != 0) {
        size_t j = 0;
        while (buf[i + j] == want[want_pos + j]) ++j;
        problem = "output differs at byte " + std::to_string(offset + j);
        break;
      }
      i += k;
      want_pos += k;
      offset += k;
    }
  }
  if (problem.empty() && (want_pos < want.size() || next_wanted())) {
    problem = "output ends early, at byte " + std::to_string(offset);
  }
  if (!problem.empty()) kill(run.pid(), SIGKILL);
  Result r = run.Finish();
  EXPECT_EQ(problem, "");
  if (problem.empty()) {
    EXPECT_EQ(r.status, status);
  }
  EXPECT_EQ(r.err, err);
  return r.max_rss_kib;
}

std::string Line64(char c) { return std::string(63, c) + "\n"; }

// 3 GiB in, over 4 GiB out: no offset or length may wrap at 2^31 or 2^32.
TEST(Scale, InputPastTwoAndOutputPastFourGiB) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 3 * kGiB);
  std::string plain;
  for (int i = 0; i < 31; ++i) plain += Line64(static_cast<char>('a' + i % 26));
  std::string grow;
  for (int i = 0; i < 16; ++i) grow += Line64('G');
  const std::string unit_in = "#####INSERT grow\n" + plain;
  const std::string unit_out = grow + plain;
  const uint64_t units = 3 * kGiB / unit_in.size() + 1;
  const std::string tail_in = "#####INSERT missing\n#####INSERT Grow\nend";
  const std::string tail_out =
      "#####ERROR: ID missing not found.\n" + grow + "end";
  ASSERT_GT(units * unit_out.size(), uint64_t{1} << 32);

  std::string ref =
      dir.Write("reference", "#####BEGIN grow\n" + grow + "#####END\n");
  std::string in = dir.Path("input");
  WriteTo(in, Concat({Repeat(unit_in, units), Once(tail_in)}));
  ExpectOutput(dir, {in, ref},
               Concat({Repeat(unit_out, units), Once(tail_out)}));
}

// Over 2^32 lines: the line a missing ID is reported at must not wrap,
// whichever way the input is read.
TEST(Scale, MissingIdPastLineFourBillion) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 4400 * kMiB);
  const uint64_t lines = (uint64_t{1} << 32) + 10;
  const std::string blank(1 << 20, '\n');
  auto blank_lines = [&] {
    return Concat({Repeat(blank, lines / blank.size()),
                   Once(std::string(lines % blank.size(), '\n'))});
  };
  std::string in = dir.Path("input");
  WriteTo(in, Concat({blank_lines(), Once("#####INSERT nope\n")}));
  std::string ref = dir.Write("reference", "#####BEGIN a\nA\n#####END\n");
  const std::string line = std::to_string(lines + 1);
  const std::string not_found = ": error: ID 'nope' not found\n";
  auto expected = [&] {
    return Concat({blank_lines(), Once("#####ERROR: ID nope not found.\n")});
  };
  ExpectOutput(dir, {"--strict", in, ref}, expected(),
               in + ":" + line + not_found, 4);
  // From a pipe: the chunks that workers expand, or the window.
  ExpectOutput(dir, {"--strict", "-", ref}, expected(), "-:" + line + not_found,
               4, {.wrapper = {"/bin/sh", "-c", "cat \"$0\" | \"$@\"", in}});
}

// 300 MiB lines: plain, as a directive line, and inside a block.
TEST(Scale, LinesOfHundredsOfMiB) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 1300 * kMiB);
  SKIP_UNLESS_MEMORY(512 * kMiB);
  const uint64_t mibs = 300;
  auto run_of = [](char c, uint64_t n) {
    return Repeat(std::string(kMiB, c), n);
  };
  std::string ref = dir.Path("reference");
  WriteTo(ref, Concat({Once("#####BEGIN big\n"), run_of('b', mibs),
                       Once("\n#####END\n")}));
  std::string in = dir.Path("input");
  WriteTo(in, Concat({run_of('x', mibs), Once("\n#####INSERT big "),
                      run_of('y', mibs), Once("\n"), run_of('z', mibs),
                      Once(" #####INSERT big\nend\n")}));
  ExpectOutput(
      dir, {in, ref},
      Concat({run_of('x', mibs), Once("\n"), run_of('b', mibs),
              Once("\n#####ERROR: ID #####INSERT not found.\nend\n")}));
}

// 5 million blocks, each named once by 5 million directives in scattered
// order, in other letter case: lookups must not scan the library.
TEST(Scale, MillionsOfBlocksAndDirectives) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 512 * kMiB);
  SKIP_UNLESS_MEMORY(1024 * kMiB);
  constexpr uint64_t n = 5'000'000;
  auto scattered = [](uint64_t j) { return (j * 7919) % n; };
  std::string ref = dir.Path("reference");
  WriteTo(ref, Concat({Lines(n,
                             [](uint64_t i) {
                               std::string s = std::to_string(i);
                               return "#####BEGIN b" + s + "\nt" + s +
                                      "\n#####END\n";
                             }),
                       Once("#####BEGIN B0\nshadowed\n#####END\n")}));
  std::string in = dir.Path("input");
  WriteTo(in, Concat({Lines(n,
                            [&](uint64_t j) {
                              return "#####INSERT B" +
                                     std::to_string(scattered(j)) + "\n";
                            }),
                      Once("#####INSERT b5000000\n")}));
  ExpectOutput(dir, {in, ref},
               Concat({Lines(n,
                             [&](uint64_t j) {
                               std::string line = "t";
                               line += std::to_string(scattered(j));
                               line += '\n';
                               return line;
                             }),
                       Once("#####ERROR: ID b5000000 not found.\n")}));
}

// An ID of 600 MiB in a warning: its message, made with room for the
// escapes that its bytes could need, goes out whole, never an abort (where
// size_t is 32 bits wide, four bytes of room a byte is more than a string
// can hold). There a message that is copied on its way out may find no
// memory for it: a clean failure.
TEST(Scale, IdOfHundredsOfMiBInMessages) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 700 * kMiB);
  SKIP_UNLESS_MEMORY((sizeof(size_t) == 4 ? 3072 : 3584) * kMiB);
  const uint64_t mibs = 600;
  const std::string id_mib(kMiB, 'i');
  struct {
    const char* name;
    std::vector<std::string> options;
    std::string after_id;   // the reference's text after the ID
    std::string before_id;  // the message's, after "reference:4"
    std::string after_message_id;
    std::string out_of_memory;  // where size_t is 32 bits wide, or ""
  } cases[] = {
      {"unused",
       {"--warn-unused"},
       "\nI\n#####END\n",
       ": warning: block '",
       "' is never inserted\n",
       ""},
      {"no END line",
       {},
       "\nI\n",
       ": warning: block '",
       "' has no END line; it ends at the end of the file\n",
       "Cannot read reference file.\n"},
  };
  for (const auto& c : cases) {
    std::string ref = dir.Path("reference");
    WriteTo(ref, Concat({Once("#####BEGIN a\nA\n#####END\n#####BEGIN "),
                         Repeat(id_mib, mibs), Once(c.after_id)}));
    std::string in = dir.Write("input", "#####INSERT a\n");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {in, ref});
    Result r = RunKorvane(dir, args);
    if (sizeof(size_t) == 4 && !c.out_of_memory.empty() && r.status == 3) {
      EXPECT_EQ(r.err, c.out_of_memory) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "A\n") << c.name;
    const std::string head = ref + ":4" + c.before_id;
    const std::string& tail = c.after_message_id;
    const bool whole =
        r.err.size() == head.size() + mibs * kMiB + tail.size() &&
        r.err.starts_with(head) && r.err.ends_with(tail) &&
        std::all_of(r.err.begin() + static_cast<ptrdiff_t>(head.size()),
                    r.err.end() - static_cast<ptrdiff_t>(tail.size()),
                    [](char b) { return b == 'i'; });
    EXPECT_TRUE(whole) << c.name << ": " << r.err.size()
                       << " bytes on standard error, starting "
                       << r.err.substr(0, 200);
  }
}

// A block past 2 GiB, inserted whole: where size_t is 32 bits wide, more
// than one write may carry.
TEST(Scale, BlockPastTwoGiBIsWrittenWhole) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 2200 * kMiB);
  SKIP_UNLESS_MEMORY(2560 * kMiB);
  const uint64_t mibs = 2100;
  const std::string text_mib = std::string(kMiB - 1, 'b') + "\n";
  std::string ref = dir.Path("reference");
  WriteTo(ref, Concat({Once("#####BEGIN big\n"), Repeat(text_mib, mibs),
                       Once("#####END\n")}));
  std::string in = dir.Write("input", "a\n#####INSERT big\nz\n");
  ExpectOutput(dir, {in, ref},
               Concat({Once("a\n"), Repeat(text_mib, mibs), Once("z\n")}));
}

// --list of a block whose ID passes 2 GiB, more than a string can hold
// where size_t is 32 bits wide: its line goes out whole, never an abort.
TEST(Scale, ListsAnIdPastTwoGiB) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 2200 * kMiB);
  SKIP_UNLESS_MEMORY(2560 * kMiB);
  const uint64_t mibs = 2100;
  const std::string id_mib(kMiB, 'i');
  std::string ref = dir.Path("reference");
  WriteTo(ref, Concat({Once("#####BEGIN a\n#####END\n#####BEGIN "),
                       Repeat(id_mib, mibs), Once("\nI\n#####END\n")}));
  ExpectOutput(dir, {"--list", ref},
               Concat({Once(ref + ":1: a\n" + ref + ":3: "),
                       Repeat(id_mib, mibs), Once("\n")}));
}

// 48 million blocks: merged where memory holds them. Where size_t is 32 bits
// wide, their index is more than a vector can hold, which is memory running
// out like any other: a clean failure, never an abort. 64-bit runs hold
// about 6.2 GiB, 32-bit ones about 2.1 GiB before they fail.
TEST(Scale, TensOfMillionsOfBlocksMergeOrRunOutOfMemory) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 1500 * kMiB);
  constexpr uint64_t n = 48'000'000;
  std::string ref = dir.Path("reference");
  WriteTo(ref, Lines(n, [](uint64_t i) {
            return "#####BEGIN b" + std::to_string(i) + "\n#####END\n";
          }));
  std::string in = dir.Write("input", "#####INSERT b47999999\nx\n");
  // A machine with less memory than the runs were seen to hold would kill
  // them halfway: there a limit on their address space, well inside what
  // is available, makes memory run out as an allocation that fails.
  const uint64_t need = sizeof(size_t) == 4 ? 2688 * kMiB : 7 * kGiB;
  const uint64_t available = AvailableMemory();
  const SpawnOptions options = {
      .memory_limit =
          available < need ? static_cast<size_t>(available / 4 * 3) : 0};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{in, ref}, {"--nested", in, ref}}) {
    Result r =
        RunKorvane(dir, args, Output::kFile, false, "/dev/null", options);
    if (sizeof(size_t) == 4 || r.status != 0) {
      EXPECT_EQ(r.status, 3) << args[0];
      EXPECT_EQ(r.err, "Cannot read reference file.\n") << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    } else {
      EXPECT_EQ(r.out, "x\n") << args[0];
      EXPECT_EQ(r.err, "") << args[0];
    }
  }
}

// An input of 4 GiB and more is cut into chunks from its start, as far as
// size_t reaches, before the window takes the rest: the lines before a line
// too long to hold then go out even when memory runs out for that line. The
// input is sparse: two lines, then 4.5 GiB of zeros with no line feed.
TEST(Scale, InputPastFourGiBIsChunkedFromItsStart) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 64 * kMiB);
  std::string ref = dir.Write("reference", "#####BEGIN a\nblock\n#####END\n");
  std::string in = dir.Write("input", "head\n#####INSERT a\n");
  std::filesystem::resize_file(in, 4 * kGiB + kGiB / 2);
  Result r = RunKorvane(dir, {in, ref}, Output::kFile, false, "/dev/null",
                        {.memory_limit = 1536 * kMiB});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Cannot read input file.\n");
  EXPECT_EQ(r.out, "head\nblock\n");
}

// Plain lines enough that the input is read in chunks by worker threads.
Generator Padding() { return Repeat(Line64('p'), 2 * kMiB / 64); }

// --nested streams: a block that inserts another ten times, nine levels
// deep, writes 10^9 lines, in chunks and in one window, with the memory of
// a few chunks.
TEST(Scale, NestedBlocksWriteAGigalineInFlatMemory) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 64 * kMiB);
  std::string reference;
  for (int level = 0; level < 9; ++level) {
    reference += "#####BEGIN l" + std::to_string(level) + "\n";
    for (int i = 0; i < 10; ++i) {
      reference += "#####INSERT l" + std::to_string(level + 1) + "\n";
    }
    reference += "#####END\n";
  }
  reference += "#####BEGIN l9\nx\n#####END\n";
  std::string ref = dir.Write("reference", reference);
  std::string lines;
  for (int i = 0; i < 100'000; ++i) lines += "x\n";
  for (bool chunked : {true, false}) {
    std::string in = dir.Path("input");
    WriteTo(in, chunked ? Concat({Padding(), Once("#####INSERT l0\n")})
                        : Once("#####INSERT l0\n"));
    long peak =
        ExpectOutput(dir, {"--nested", in, ref},
                     chunked ? Concat({Padding(), Repeat(lines, 10'000)})
                             : Repeat(lines, 10'000));
    EXPECT_LT(peak, 64 * 1024) << (chunked ? "in chunks" : "in one window");
  }
}

// --nested past 2^32 writes: 257 * 256^3 one-byte lines, each its own
// write, from one directive. No count of writes a block makes may wrap where
// size_t is 32 bits wide, in chunks (where the writer finishes the block)
// and in one window.
TEST(Scale, NestedBlockPastFourBillionWrites) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 64 * kMiB);
  const char* names[] = {"a", "b", "c", "d", "e"};
  std::string reference;
  for (int level = 0; level < 4; ++level) {
    reference += std::string("#####BEGIN ") + names[level] + "\n";
    for (int i = 0; i < (level == 0 ? 257 : 256); ++i) {
      reference += std::string("#####INSERT ") + names[level + 1] + "\n";
    }
    reference += "#####END\n";
  }
  reference += "#####BEGIN e\n\n#####END\n";
  std::string ref = dir.Write("reference", reference);
  // 257 * 2^24 line feeds, a MiB at a time.
  const std::string mib(kMiB, '\n');
  for (bool chunked : {true, false}) {
    std::string in = dir.Path("input");
    WriteTo(in, chunked ? Concat({Padding(), Once("#####INSERT a\n")})
                        : Once("#####INSERT a\n"));
    ExpectOutput(dir, {"--nested", in, ref},
                 chunked ? Concat({Padding(), Repeat(mib, 257 * 16)})
                         : Repeat(mib, 257 * 16));
  }
}

// A chain of a million blocks, each inserting the next, takes no call
// stack: it is written from a stack of korvane's own.
TEST(Scale, NestedChainOfAMillionBlocks) {
  TempDir dir;
  SKIP_UNLESS_ROOM(dir, 256 * kMiB);
  constexpr uint64_t n = 1'000'000;
  std::string ref = dir.Path("reference");
  WriteTo(ref, Concat({Lines(n - 1,
                             [](uint64_t i) {
                               return "#####BEGIN c" + std::to_string(i) +
                                      "\n#####INSERT c" +
                                      std::to_string(i + 1) + "\n#####END\n";
                             }),
                       Once("#####BEGIN c999999\nend\n#####END\n")}));
  for (bool chunked : {true, false}) {
    std::string in = dir.Path("input");
    WriteTo(in, chunked ? Concat({Padding(), Once("#####INSERT c0\n")})
                        : Once("#####INSERT c0\n"));
    ExpectOutput(dir, {"--nested", in, ref},
                 chunked ? Concat({Padding(), Once("end\n")}) : Once("end\n"));
  }
}

// Real binaries hold every byte value and odd line lengths; with an empty
// reference each must come out as it went in.
TEST(Scale, EveryFileInUsrBinPassesThrough) {
  TempDir dir;
  std::string ref = dir.Write("reference", "");
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(entry.path(), ec)) continue;
    if (access(entry.path().c_str(), R_OK) != 0) continue;
    std::string path = entry.path().string();
    std::string text = ReadFile(path);
    std::string expected = text;
    if (text.find("#####INSERT") != std::string::npos) {
      expected = model::Merge(text, "").output;
    }
    Result r = RunKorvane(dir, {path, ref});
    EXPECT_EQ(r.status, 0) << path;
    EXPECT_EQ(r.err, "") << path;
    EXPECT_TRUE(r.out == expected) << path << ": output differs";
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace korvane::testing
