// End-to-end tests of the options for builds and CI: --diff, --if-changed,
// --depfile, and --strict's hint for a directive that is not its line's
// first word.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

constexpr char kInput[] = "#####INSERT a\nx\n#####INSERT b\n";
constexpr char kMerged[] = "A\nx\n#####ERROR: ID b not found.\n";
constexpr char kReference[] = "#####BEGIN a\nA\n#####END\n";

// Line |i| of LongStretch: 64 bytes.
std::string StretchLine(int i) {
  const std::string line = "line " + std::to_string(i) + " ";
  return line + std::string(63 - line.size(), 'q') + "\n";
}

// 1600 lines: more than the merge of a mapped input writes from the file
// itself rather than from the mapping, in one piece.
std::string LongStretch() {
  std::string text;
  for (int i = 0; i < 1600; ++i) text += StretchLine(i);
  return text;
}

const Case kCases[] = {
    {.name = "--check --diff: the diff from FILE to the merge",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
     .file = "A\ny\n#####ERROR: ID b not found.\n",
     .out = "--- {out}\n+++ {out} (merged)\n@@ -1,3 +1,3 @@\n A\n-y\n+x\n"
            " #####ERROR: ID b not found.\n",
     .err = "{out} is out of date\n",
     .status = 5,
     .file_after = "A\ny\n#####ERROR: ID b not found.\n"},
    {.name = "--check --diff: nothing to show for a FILE up to date",
     .args = {"--diff", "--check", "-o", "{out}", "{in}", "{ref}"},
     .file = kMerged,
     .status = 0,
     .file_after = kMerged},
    {.name = "--check --diff: three lines of context",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
     .input = "1\n2\n3\n4\nx\n6\n7\n8\n9\n",
     .file = "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     .out = "--- {out}\n+++ {out} (merged)\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n"
            "-5\n+x\n 6\n 7\n 8\n",
     .err = "{out} is out of date\n",
     .status = 5,
     .file_after = "1\n2\n3\n4\n5\n6\n7\n8\n9\n"},
    {.name = "--check --diff: a missing FILE diffs against nothing",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
     .out = "--- {out}\n+++ {out} (merged)\n@@ -0,0 +1,3 @@\n+A\n+x\n"
            "+#####ERROR: ID b not found.\n",
     .err = "{out} is out of date\n",
     .status = 5},
    {.name = "--check --diff: a zero byte makes diff call them binary",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
     .input = std::string("a\0b\n", 4),
     .file = "x\n",
     .out = "Binary files {out} and {out} (merged) differ\n",
     .err = "{out} is out of date\n",
     .status = 5,
     .file_after = "x\n",
     // diff words that line in the language that the locale and LANGUAGE
     // ask for; the C locale has it in English whatever LANGUAGE says.
     .spawn = {.environment = {{"LC_ALL", "C"}}}},
    {.name = "--check --diff --strict: the diff, and status 4",
     .args = {"--check", "--diff", "--strict", "-o", "{out}", "{in}", "{ref}"},
     .file = "A\n",
     .out = "--- {out}\n+++ {out} (merged)\n@@ -1 +1,3 @@\n A\n+x\n"
            "+#####ERROR: ID b not found.\n",
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4,
     .file_after = "A\n"},
    {.name = "--check --diff: a merge that fails shows no diff",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{dir}/missing"},
     .file = "old\n",
     .err = "Cannot open reference file.\n",
     .status = 3,
     .file_after = "old\n"},
    {.name = "--check --diff: an input that cannot be opened shows no diff",
     .args = {"--check", "--diff", "-o", "{out}", "{dir}/missing", "{ref}"},
     .err = "Cannot open input file.\n",
     .status = 3},
    {.name = "--diff without --check",
     .args = {"--diff", "-o", "{out}", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --diff needs --check\n",
     .status = 2},
    {.name = "--if-changed: a FILE that differs is replaced",
     .args = {"--if-changed", "-o", "{out}", "{in}", "{ref}"},
     .file = "old\n",
     .file_after = kMerged},
    {.name = "--if-changed: a missing FILE is made",
     .args = {"-o", "{out}", "--if-changed", "{in}", "{ref}"},
     .file_after = kMerged},
    {.name = "--if-changed: a FILE that differs gets a long stretch whole",
     .args = {"--if-changed", "-o", "{out}", "{in}", "{ref}"},
     .input = LongStretch(),
     .file = "old\n",
     .file_after = LongStretch()},
    {.name = "--check --diff: a long stretch reaches diff whole",
     .args = {"--check", "--diff", "-o", "{out}", "{in}", "{ref}"},
     .input = LongStretch() + "new\n",
     .file = LongStretch() + "old\n",
     .out = "--- {out}\n+++ {out} (merged)\n@@ -1598,4 +1598,4 @@\n " +
            StretchLine(1597) + " " + StretchLine(1598) + " " +
            StretchLine(1599) + "-old\n+new\n",
     .err = "{out} is out of date\n",
     .status = 5,
     .file_after = LongStretch() + "old\n"},
    {.name = "--if-changed --strict: a strict failure leaves FILE",
     .args = {"--if-changed", "--strict", "-o", "{out}", "{in}", "{ref}"},
     .file = "old\n",
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4,
     .file_after = "old\n"},
    {.name = "--if-changed without -o",
     .args = {"--if-changed", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --if-changed needs -o FILE\n",
     .status = 2},
    {.name = "--depfile: FILE, the input and every library, escaped",
     .args = {"-o", "{out}", "--depfile={dir}/deps", "{in}", "{ref}", "-L",
              "{dir}/a b#c$d\\e", "-L", "{dir}/f\\ g"},
     .files = {{"a b#c$d\\e", ""}, {"f\\ g", ""}},
     .file_after = kMerged},
    {.name = "--depfile leaves standard input out",
     .args = {"-o", "{out}", "--depfile={dir}/deps", "-", "{ref}"},
     .stdin_text = kInput,
     .file_after = kMerged},
    {.name = "--depfile without -o",
     .args = {"--depfile={dir}/deps", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --depfile needs -o FILE\n",
     .status = 2},
    {.name = "--depfile with --check",
     .args = {"--check", "-o", "{out}", "--depfile={dir}/deps", "{in}",
              "{ref}"},
     .out = kUsage,
     .err = "korvane: --check writes nothing: drop --depfile\n",
     .status = 2},
    {.name = "--depfile that is FILE is a usage error",
     .args = {"-o", "{out}", "--depfile={out}", "{in}", "{ref}"},
     .file = "old\n",
     .out = kUsage,
     .err = "korvane: --depfile needs a file of its own, not FILE or a path "
            "read\n",
     .status = 2,
     .file_after = "old\n"},
    {.name = "--depfile that is a new FILE, by another name, is a usage error",
     .args = {"-o", "{out}", "--depfile={dir}/./FILE", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --depfile needs a file of its own, not FILE or a path "
            "read\n",
     .status = 2},
    {.name = "--depfile that is the input, by another name, is a usage error",
     .args = {"-o", "{out}", "--depfile={dir}/./input", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --depfile needs a file of its own, not FILE or a path "
            "read\n",
     .status = 2,
     .input_after = kInput},
    {.name = "--depfile that is a library is a usage error",
     .args = {"-o", "{out}", "--depfile={dir}/lib", "{in}", "{ref}", "-L",
              "{dir}/lib"},
     .files = {{"lib", "#####BEGIN b\nB\n#####END\n"}},
     .out = kUsage,
     .err = "korvane: --depfile needs a file of its own, not FILE or a path "
            "read\n",
     .status = 2},
    {.name = "--depfile /dev/null with -o /dev/null: a device replaces nothing",
     .args = {"-o", "/dev/null", "--depfile=/dev/null", "{in}", "{ref}"}},
    {.name = "--depfile /dev/null with /dev/null for the reference",
     .args = {"-o", "{out}", "--depfile=/dev/null", "{in}", "/dev/null"},
     .file_after = "#####ERROR: ID a not found.\nx\n"
                   "#####ERROR: ID b not found.\n"},
    {.name = "--depfile: a path read that ends in ':' is refused, and FILE "
             "stays",
     .args = {"-o", "{out}", "--depfile={dir}/deps", "{in}", "{ref}", "-L",
              "{dir}/lib:"},
     .file = "old\n",
     .files = {{"lib:", ""}},
     .err = "Cannot write {dir}/deps.\n",
     .status = 3,
     .file_after = "old\n"},
    // A device is written once FILE is in place, so FILE is the merge; but
    // the run must still say that DEPFILE was not written.
    {.name = "--depfile on a full device fails the run after FILE",
     .args = {"-o", "{out}", "--depfile=/dev/full", "{in}", "{ref}"},
     .file = "old\n",
     .err = "Cannot write /dev/full.\n",
     .status = 3,
     .file_after = kMerged},
    {.name = "--depfile in a folder that is not there: FILE stays",
     .args = {"-o", "{out}", "--depfile={dir}/missing/deps", "{in}", "{ref}"},
     .file = "old\n",
     .err = "Cannot write {dir}/missing/deps.\n",
     .status = 3,
     .file_after = "old\n"},
    {.name = "--depfile naming a folder, with a slash at its end: FILE stays",
     .args = {"-o", "{out}", "--depfile={dir}/", "{in}", "{ref}"},
     .file = "old\n",
     .err = "Cannot write {dir}/.\n",
     .status = 3,
     .file_after = "old\n"},
    {.name = "--if-changed --depfile in a folder that is not there: FILE stays",
     .args = {"--if-changed", "-o", "{out}", "--depfile={dir}/missing/deps",
              "{in}", "{ref}"},
     .file = "old\n",
     .err = "Cannot write {dir}/missing/deps.\n",
     .status = 3,
     .file_after = "old\n"},
    {.name = "--depfile='' is a usage error",
     .args = {"-o", "{out}", "--depfile=", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--depfile' needs a file name\n",
     .status = 2},
    {.name = "-o '' is a usage error",
     .args = {"-o", "", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '-o' needs a file name\n",
     .status = 2},
    {.name = "--output= is a usage error",
     .args = {"--output=", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--output' needs a file name\n",
     .status = 2},
    {.name = "--depfile '' names --depfile, not a byte of its number",
     .args = {"-o", "{out}", "--depfile", "", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--depfile' needs a file name\n",
     .status = 2},
    {.name = "--output '' names the option as written",
     .args = {"--output", "", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--output' needs a file name\n",
     .status = 2},
    {.name = "an abbreviation with '' names the abbreviation",
     .args = {"-o", "{out}", "--dep", "", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--dep' needs a file name\n",
     .status = 2},
    {.name = "-o '' after other short options names -o",
     .args = {"-Vo", "", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '-o' needs a file name\n",
     .status = 2},
    {.name = "--strict hints at a directive that is not the first word",
     .args = {"--strict", "{in}", "{ref}"},
     .input = "// #####INSERT a\n",
     .out = "#####ERROR: ID #####INSERT not found.\n",
     .err = "{in}:1: error: ID '#####INSERT' not found (the directive must "
            "be the line's first word)\n",
     .status = 4},
};

// Puts a diff of its own in |dir|/bin, which runs the real one and makes a
// file for the test to wait for, as it starts (|before|) or once it has
// ended. Sets |*path| to the PATH that the run must be given, and returns
// the name of that file.
std::string DiffThatTells(const TempDir& dir, bool before, std::string* path) {
  const std::string bin = dir.Path("bin");
  EXPECT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string script =
      before ? "#!/bin/sh\n: > \"$0.mark\"\nexec /usr/bin/diff \"$@\"\n"
             : "#!/bin/sh\n/usr/bin/diff \"$@\"\n: > \"$0.mark\"\n";
  const std::string diff = dir.Write("bin/diff", script);
  EXPECT_EQ(chmod(diff.c_str(), 0700), 0);
  *path = bin + ":/usr/bin:/bin";
  return diff + ".mark";
}

// Waits up to 30 seconds for |path| to be made; true once it is.
bool WaitForFile(const std::string& path) {
  for (int tries = 0; tries < 3000 && access(path.c_str(), F_OK) != 0;
       ++tries) {
    usleep(10000);
  }
  return access(path.c_str(), F_OK) == 0;
}

TEST(Build, Cases) {
  for (const Case& c : kCases) RunCase(c, kInput, kReference);
}

// The dependency file names FILE, then every path read but standard input,
// each escaped as make and ninja read them.
TEST(Build, DepfileEscapesAsMakeAndNinjaRead) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string odd = dir.Write("a b#c$d\\e", "");
  std::string backslashed = dir.Write("f\\ g", "");
  Result r =
      RunKorvane(dir, {"-o", dir.Path("FILE"), "--depfile", dir.Path("deps"),
                       in, ref, "-L", odd, "-L", backslashed});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string folder = dir.Path("");
  EXPECT_EQ(ReadFile(dir.Path("deps")), folder + "FILE: " + in + " " + ref +
                                            " " + folder + "a\\ b\\#c$$d\\e " +
                                            folder + "f\\\\\\ g\n");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
  // Standard input has no name that make could see change: "-" is left out.
  r = RunKorvane(
      dir, {"-o", dir.Path("FILE3"), "--depfile", dir.Path("deps3"), "-", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.Path("deps3")), folder + "FILE3: " + ref + "\n");
  // A name that no escape can carry fails, before FILE is made.
  std::string tail = dir.Write("tail\\", "");
  r = RunKorvane(dir, {"-o", dir.Path("FILE2"), "--depfile", dir.Path("deps2"),
                       in, ref, "-L", tail});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Cannot write " + dir.Path("deps2") + ".\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("deps2")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("FILE2")));
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// Links may lead FILE and DEPFILE to one file that is not there yet, which
// neither path names before the run: that is found before FILE is made, so
// nothing is written, and no make rule replaces the merge.
TEST(Build, DepfileThatIsFileThroughADanglingLink) {
  const struct {
    const char* name;
    const char* output;
    const char* depfile;
  } cases[] = {
      {"FILE through the link", "link", "target"},
      {"DEPFILE through the link", "target", "link"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    ASSERT_EQ(symlink("target", dir.Path("link").c_str()), 0);
    Result r = RunKorvane(dir, {"-o", dir.Path(c.output), "--depfile",
                                dir.Path(c.depfile), in, ref});
    EXPECT_EQ(r.err, "Cannot write " + dir.Path(c.depfile) + ".\n") << c.name;
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.Path("target"))) << c.name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
  }
}

// DEPFILE may have FILE's name in another folder (deps/page for
// out/page): it is a file of its own, and both are written.
TEST(Build, DepfileOfFilesNameInAnotherFolder) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  for (const char* folder : {"out", "deps"}) {
    ASSERT_EQ(mkdir(dir.Path(folder).c_str(), 0700), 0);
  }
  const std::string file = dir.Path("out/page");
  const std::string deps = dir.Path("deps/page");
  Result r = RunKorvane(dir, {"-o", file, "--depfile", deps, in, ref});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(file), kMerged);
  EXPECT_EQ(ReadFile(deps), file + ": " + in + " " + ref + "\n");
}

// Runs korvane on |args|, with |in| as its standard input, as |options|
// say, and expects DEPFILE to be refused before the run: the usage error,
// and every file of |texts| in |dir| as it was.
void ExpectDepfileRefused(const TempDir& dir,
                          const std::map<std::string, std::string>& texts,
                          const std::vector<std::string>& args, int in,
                          const SpawnOptions& options,
                          const std::string& name) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int out = open(dir.Path("stdout").c_str(), flags, 0644);
  int err = open(dir.Path("stderr").c_str(), flags, 0644);
  pid_t pid = Spawn(args, in, out, err, options);
  close(out);
  close(err);
  EXPECT_EQ(Wait(pid), 2) << name;
  EXPECT_EQ(ReadFile(dir.Path("stdout")), kUsage) << name;
  EXPECT_EQ(ReadFile(dir.Path("stderr")),
            "korvane: --depfile needs a file of its own, not FILE or a path "
            "read\n")
      << name;
  for (const auto& [file, text] : texts) {
    EXPECT_EQ(ReadFile(dir.Path(file)), text) << name << ": " << file;
  }
}

// A path "-" reads standard input, and DEPFILE may name that file too: as
// /dev/stdin, one of its other names under /dev and /proc, or its own
// path. Written directly there, on a standard input open for writing, the
// make rule would land in the input or a library. It is refused before the
// run, as any DEPFILE that is a path read is.
TEST(Build, DepfileThatIsTheFileStandardInputReads) {
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // the file standard input reads, and writes
  } cases[] = {
      {"the input as /dev/stdin",
       {"--depfile=/dev/stdin", "-", "{ref}"},
       "input"},
      {"the input as /dev/fd/0",
       {"--depfile=/dev/fd/0", "-", "{ref}"},
       "input"},
      {"the input as /proc/self/fd/0",
       {"--depfile=/proc/self/fd/0", "-", "{ref}"},
       "input"},
      {"the input through a link to /dev/stdin",
       {"--depfile={dir}/stdin", "-", "{ref}"},
       "input"},
      {"the input by its own name",
       {"--depfile={dir}/input", "-", "{ref}"},
       "input"},
      {"the reference as /dev/stdin",
       {"--depfile=/dev/stdin", "{in}", "-"},
       "reference"},
      {"a library as /dev/stdin",
       {"--depfile=/dev/stdin", "{in}", "{ref}", "-L", "-"},
       "library"},
  };
  // Without /proc, /dev/stdin and its like lead to no file, yet they still
  // name standard input's descriptor, which DEPFILE would be written to.
  for (bool without_proc : {false, true}) {
    SpawnOptions options;
    if (without_proc && !WithoutProc(&options)) continue;
    for (const auto& c : cases) {
      const std::string name =
          std::string(c.name) + (without_proc ? ", without /proc" : "");
      TempDir dir;
      std::map<std::string, std::string> texts = {
          {"input", kInput},
          {"reference", kReference},
          {"library", "#####BEGIN b\nB\n#####END\n"}};
      for (const auto& [file, text] : texts) dir.Write(file, text);
      ASSERT_EQ(symlink("/dev/stdin", dir.Path("stdin").c_str()), 0);
      std::vector<std::string> args = {"-o", dir.Path("FILE")};
      for (const std::string& a :
           Fill(c.args, {{"{in}", dir.Path("input")},
                         {"{ref}", dir.Path("reference")},
                         {"{dir}", dir.Folder()}})) {
        args.push_back(a);
      }
      int in = open(dir.Path(c.file).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(in, 0) << name;
      ExpectDepfileRefused(dir, texts, args, in, options, name);
      close(in);
      EXPECT_FALSE(std::filesystem::exists(dir.Path("FILE"))) << name;
    }
  }
}

// DEPFILE may name one of korvane's descriptors that is open on FILE or on
// a path read, as /dev/fd/N or /proc/self/fd/N: written directly there, the
// make rule would land in it. Without /proc the name leads to no file, yet
// korvane still writes the descriptor. It is refused before the run.
TEST(Build, DepfileThatNamesADescriptorOpenOnAPath) {
  struct {
    const char* name;
    const char* depfile;  // {fd}: the descriptor open on |file|
    std::vector<std::string> paths;
    const char* file;
  } cases[] = {
      {"the input as /dev/fd/N", "/dev/fd/{fd}", {"{in}", "{ref}"}, "input"},
      {"the reference as /proc/self/fd/N",
       "/proc/self/fd/{fd}",
       {"{in}", "{ref}"},
       "reference"},
      {"a library as /dev/fd/N",
       "/dev/fd/{fd}",
       {"{in}", "{ref}", "-L", "{lib}"},
       "library"},
      {"FILE as /dev/fd/N", "/dev/fd/{fd}", {"{in}", "{ref}"}, "FILE"},
  };
  for (bool without_proc : {false, true}) {
    SpawnOptions options;
    if (without_proc && !WithoutProc(&options)) continue;
    for (const auto& c : cases) {
      const std::string name =
          std::string(c.name) + (without_proc ? ", without /proc" : "");
      TempDir dir;
      std::map<std::string, std::string> texts = {
          {"input", kInput},
          {"reference", kReference},
          {"library", "#####BEGIN b\nB\n#####END\n"},
          {"FILE", "old\n"}};
      for (const auto& [file, text] : texts) dir.Write(file, text);
      // Left open across exec, for korvane to have it.
      int fd = open(dir.Path(c.file).c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << name;
      std::vector<std::string> args = {
          "-o", dir.Path("FILE"),
          "--depfile=" + Fill(c.depfile, {{"{fd}", std::to_string(fd)}})};
      for (const std::string& a :
           Fill(c.paths, {{"{in}", dir.Path("input")},
                          {"{ref}", dir.Path("reference")},
                          {"{lib}", dir.Path("library")}})) {
        args.push_back(a);
      }
      ExpectDepfileRefused(dir, texts, args, -1, options, name);
      close(fd);
    }
  }
}

// DEPFILE may name one of korvane's descriptors that is open only for
// reading: no text can ever be written there, which is known before FILE is
// replaced. The run fails as for any DEPFILE that cannot be filled, with
// FILE as it was: a FILE newer than its sources and with no rule beside it
// would not be made again.
TEST(Build, DepfileThatNamesADescriptorOpenOnlyForReading) {
  struct {
    const char* name;
    const char* opened;  // {dir}: the folder; what the descriptor reads
  } cases[] = {
      {"a regular file", "{dir}/deps"},
      {"/dev/null", "/dev/null"},
  };
  for (bool without_proc : {false, true}) {
    SpawnOptions options;
    if (without_proc && !WithoutProc(&options)) continue;
    for (const auto& c : cases) {
      const std::string name =
          std::string(c.name) + (without_proc ? ", without /proc" : "");
      TempDir dir;
      const std::string in = dir.Write("input", kInput);
      const std::string ref = dir.Write("reference", kReference);
      const std::string file = dir.Write("FILE", "old\n");
      dir.Write("deps", "old rule\n");
      // Left open across exec, for korvane to have it.
      int fd =
          open(Fill(c.opened, {{"{dir}", dir.Folder()}}).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << name;
      const std::string depfile = "/dev/fd/" + std::to_string(fd);
      Result r = RunKorvane(dir, {"-o", file, "--depfile", depfile, in, ref},
                            Output::kFile, false, "/dev/null", options);
      close(fd);
      EXPECT_EQ(r.err, "Cannot write " + depfile + ".\n") << name;
      EXPECT_EQ(r.status, 3) << name;
      EXPECT_EQ(ReadFile(file), "old\n") << name;
      EXPECT_EQ(ReadFile(dir.Path("deps")), "old rule\n") << name;
      EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << name;
    }
  }
}

// Another process may replace FILE while --check --diff runs: the verdict
// and the diff are both of the FILE that the check opened, never one of
// them of the FILE that has its name later. diff here replaces FILE as it
// starts, before it reads it.
TEST(Build, DiffOfAFileReplacedMeanwhileIsOfTheFileChecked) {
  const struct {
    const char* name;
    std::string before;  // FILE as the check opens it
    std::string after;   // what replaces it as diff starts
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"out of date, replaced by the merge", "old\n", kMerged,
       "--- {out}\n+++ {out} (merged)\n@@ -1 +1,3 @@\n-old\n+A\n+x\n"
       "+#####ERROR: ID b not found.\n",
       "{out} is out of date\n", 5},
      {"up to date, replaced by another text", kMerged, "other\n", "", "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", c.before);
    dir.Write("replacement", c.after);
    const std::string bin = dir.Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string diff = dir.Write(
        "bin/diff", "#!/bin/sh\ncp '" + dir.Path("replacement") + "' '" + file +
                        ".new' && mv -f '" + file + ".new' '" + file +
                        "' && exec /usr/bin/diff \"$@\"\n");
    ASSERT_EQ(chmod(diff.c_str(), 0700), 0);
    Result r = RunKorvane(dir, {"--check", "--diff", "-o", file, in, ref},
                          Output::kFile, false, "/dev/null",
                          {.timeout_seconds = 60,
                           .environment = {{"PATH", bin + ":/usr/bin:/bin"}}});
    EXPECT_EQ(r.out, Fill(c.out, {{"{out}", file}})) << c.name;
    EXPECT_EQ(r.err, Fill(c.err, {{"{out}", file}})) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(ReadFile(file), c.after) << c.name;
  }
}

// The diff goes to standard output, which may be the input's file. Where a
// merge to it would be refused, appended to it or written over its unread
// bytes, so is the diff, before anything is written: the input is never
// overwritten by it. Written past its end, the diff follows it.
TEST(Build, DiffToTheInputsFile) {
  struct {
    const char* name;
    int flags;
    bool at_end;
    bool from_stdin;
    bool refused;
  } cases[] = {
      {"opened for reading and writing", O_RDWR, false, false, true},
      {"appended to", O_WRONLY | O_APPEND, false, false, true},
      {"opened for reading and writing, read as standard input", O_RDWR, false,
       true, true},
      {"written past its end", O_WRONLY, true, false, false},
  };
  const std::string diff =
      "--- {out}\n+++ {out} (merged)\n@@ -1 +1,3 @@\n-old\n+A\n+x\n"
      "+#####ERROR: ID b not found.\n";
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    int out = open(in.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(out, 0) << c.name;
    if (c.at_end) lseek(out, 0, SEEK_END);
    int stdin_fd = c.from_stdin ? open(in.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int err = open(dir.Path("stderr").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid =
        Spawn({"--check", "--diff", "-o", file, c.from_stdin ? "-" : in, ref},
              stdin_fd, out, err);
    for (int fd : {out, stdin_fd, err}) {
      if (fd >= 0) close(fd);
    }
    const int status = Wait(pid);
    const std::string expected_diff = Fill(diff, {{"{out}", file}});
    if (c.refused) {
      EXPECT_EQ(status, 3) << c.name;
      EXPECT_EQ(ReadFile(dir.Path("stderr")),
                "korvane: " + std::string(c.from_stdin ? "-" : in) +
                    ": input file is output file\nCannot write output.\n")
          << c.name;
      EXPECT_EQ(ReadFile(in), kInput) << c.name;
    } else {
      EXPECT_EQ(status, 5) << c.name;
      EXPECT_EQ(ReadFile(dir.Path("stderr")), file + " is out of date\n")
          << c.name;
      EXPECT_EQ(ReadFile(in), kInput + expected_diff) << c.name;
    }
    EXPECT_EQ(ReadFile(file), "old\n") << c.name;
  }
}

// ':' would start a second rule and '%' in the target a pattern rule: both
// are escaped, and make and ninja read each name back whole.
TEST(Build, DepfileEscapesColonsAndATargetsPercent) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string colon = dir.Write("a:b%c", "");
  Result r = RunKorvane(dir, {"-o", dir.Path("F:1%"), "--depfile",
                              dir.Path("deps"), in, ref, "-L", colon});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string folder = dir.Path("");
  EXPECT_EQ(ReadFile(dir.Path("deps")), folder + "F\\:1\\%: " + in + " " + ref +
                                            " " + folder + "a\\:b%c\n");
  // A FILE that ends in ':' is written too: make and ninja both read "\:"
  // right before the rule's colon as a colon of the name.
  r = RunKorvane(
      dir, {"-o", dir.Path("G:"), "--depfile", dir.Path("deps3"), in, ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.Path("deps3")),
            folder + "G\\:: " + in + " " + ref + "\n");
  // Make and ninja halve a backslash before a target's '%' differently: no
  // escape carries it to both, and FILE is not made.
  r = RunKorvane(
      dir, {"-o", dir.Path("G\\%"), "--depfile", dir.Path("deps2"), in, ref});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Cannot write " + dir.Path("deps2") + ".\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("deps2")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("G\\%")));
}

// Starts korvane in |dir|, so that the names a test gives relative to it are
// the paths korvane is given.
SpawnOptions InFolder(const TempDir& dir) {
  return {.wrapper = {"/usr/bin/env", "-C", dir.Path("")}};
}

// Checks that the run |r| in |dir| could not write its DEPFILE, "deps", and
// so made neither it nor |file|; |name| is named in each failure.
void ExpectDepfileUnwritable(const TempDir& dir, const Result& r,
                             const std::string& file, const std::string& name) {
  EXPECT_EQ(r.status, 3) << name;
  EXPECT_EQ(r.err, "Cannot write deps.\n") << name;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("deps"))) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.Path(file))) << name;
}

// A name that make or ninja would misread, whatever escapes it, is not
// written: make runs what follows ';' on a rule's line as its recipe, so a
// library named "x;rm -rf ~" would become a command; it reads '[' as a
// wildcard, so "a[1].txt" would be "a1.txt", which exists here; and a
// leading '~' as a home folder. Ninja reads "\[" and "\~" as they stand,
// ends a name at a control byte, a quote, '&', '*', '?', '<', '>', '^' and
// '`', escaped or not (where "a'b" would be "a" and "b", and a change to
// "a'b" rebuild nothing), drops spaces at a name's ends, and keeps a
// backslash before "$$".
TEST(Build, DepfileRefusesNamesThatMakeOrNinjaMisreads) {
  const char* const kNames[] = {
      "x;touch PWNED", "a|b",  "a\tb", "a\\#b",  "a\\:b", "a[1].txt", "~x",
      "a'b",           "a\"b", "a&b",  "a*b",    "a?b",   "a<b",      "a>b",
      "a^b",           "a`b",  "a\rb", "a\x01b", "a\x7f", " lead",    "trail ",
      "a\\$b"};
  for (const char* name : kNames) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    dir.Write("a1.txt", "");
    dir.Write(name, "");
    // Names relative to the folder the run is in: a leading '~' is one only
    // there.
    const SpawnOptions in_folder = InFolder(dir);
    Result r = RunKorvane(
        dir, {"-o", "FILE", "--depfile", "deps", in, ref, "-L", name},
        Output::kFile, false, "/dev/null", in_folder);
    ExpectDepfileUnwritable(dir, r, "FILE", "library " + std::string(name));
    // As the target, too.
    r = RunKorvane(dir, {"-o", name, "--depfile", "deps", in, ref},
                   Output::kFile, false, "/dev/null", in_folder);
    EXPECT_EQ(r.status, 3) << "FILE " << name;
    EXPECT_FALSE(std::filesystem::exists(dir.Path("deps"))) << "FILE " << name;
    EXPECT_EQ(ReadFile(dir.Path(name)), "") << "FILE " << name;
  }
}

// Make reads a prerequisite with '(' past its first byte as an archive's
// members, up to the first one that ends in ')': "lib(1)" would be member
// "1" of "lib", and a change to the library itself would rebuild nothing.
// Those are refused; a '(' that make reads as it stands is written.
TEST(Build, DepfileRefusesNamesThatMakeReadsAsArchiveMembers) {
  const struct {
    const char* name;
    std::vector<std::string> libraries;
    const char* deps;  // the rule after "FILE: input reference"; null: refused
  } cases[] = {
      {"a member in one name", {"lib(1)"}, nullptr},
      {"a member in a name with a space", {"my lib(1)"}, nullptr},
      {"members across two names", {"a(b", "c)"}, nullptr},
      {"a group closed by a name of its own", {"z(", ")"}, nullptr},
      {"a group opened by a name with both", {"x(y)z", "w)"}, nullptr},
      {"a name with both, alone",
       {"notes (draft).txt"},
       " notes\\ (draft).txt"},
      {"a name that starts with '('", {"(s)"}, " (s)"},
      {"no name after it ends in ')'", {"w)", "a(b"}, " w) a(b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("input", kInput);
    dir.Write("reference", kReference);
    std::vector<std::string> args = {"-o",   "FILE",  "--depfile",
                                     "deps", "input", "reference"};
    for (const std::string& library : c.libraries) {
      dir.Write(library, "");
      args.insert(args.end(), {"-L", library});
    }
    const SpawnOptions in_folder = InFolder(dir);
    Result r =
        RunKorvane(dir, args, Output::kFile, false, "/dev/null", in_folder);
    if (c.deps == nullptr) {
      ExpectDepfileUnwritable(dir, r, "FILE", c.name);
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(ReadFile(dir.Path("deps")),
                "FILE: input reference" + std::string(c.deps) + "\n")
          << c.name;
    }
  }
}

// Make reads a rule's line as a variable's definition where '=' comes
// before its colon, or in its first prerequisites (past words such as
// "export"), escaped or not: FILE would get no prerequisite, and a name
// such as "x!=touch${IFS}PWNED" would have make run a command as it reads
// DEPFILE. Those are refused; a name with '=' later in the rule is written.
TEST(Build, DepfileRefusesNamesThatMakeReadsAsAVariable) {
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> paths;  // the paths read, made in the folder
    const char* deps;                // the rule after "FILE:"; null: refused
  } cases[] = {
      {"a command in the input's name",
       "FILE",
       {"x!=touch${IFS}PWNED", "reference"},
       nullptr},
      {"'=' in FILE", "o=ut", {"input", "reference"}, nullptr},
      {"'=' in the first name written", "FILE", {"-", "k=v"}, nullptr},
      {"'=' after \"export\"", "FILE", {"export", "a=b"}, nullptr},
      {"'=' after \"override private\"",
       "FILE",
       {"override", "private", "-L", "a:=b"},
       nullptr},
      {"'=' after \"define\"", "FILE", {"define", "a=b"}, nullptr},
      {"'=' after \"undefine\"", "FILE", {"undefine", "a=b"}, nullptr},
      {"'=' after \"unexport\"", "FILE", {"unexport", "a=b"}, nullptr},
      {"'=' after \"export\" past another name",
       "FILE",
       {"input", "export", "-L", "a=b"},
       " input export a=b"},
      {"'=' in a later name", "FILE", {"input", "a=b"}, " input a=b"},
      {"a command right after the first name",
       "FILE",
       {"input", "!=touch${IFS}PWNED"},
       nullptr},
      {"'=' starting the name after the first",
       "FILE",
       {"input", "=x"},
       nullptr},
      {"'+=' starting the name after the first",
       "FILE",
       {"input", "+=x"},
       nullptr},
      {"'=' starting the name after \"export\" and another",
       "FILE",
       {"export", "input", "-L", "=x"},
       nullptr},
      {"'=' starting a name past the second",
       "FILE",
       {"input", "reference", "-L", "=x"},
       " input reference =x"},
      {"'=' starting the name after one with a space",
       "FILE",
       {"in put", "=x"},
       " in\\ put =x"},
      {"\"export\" alone",
       "FILE",
       {"export", "reference"},
       " export reference"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-o", c.file, "--depfile", "deps"};
    for (const std::string& path : c.paths) {
      if (path != "-" && path != "-L") {
        dir.Write(path, path == c.paths[0] ? kInput : kReference);
      }
      args.push_back(path);
    }
    const std::string in = dir.Write("stdin", kInput);
    Result r = RunKorvane(dir, args, Output::kFile, false, in, InFolder(dir));
    if (c.deps == nullptr) {
      ExpectDepfileUnwritable(dir, r, c.file, c.name);
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(ReadFile(dir.Path("deps")),
                c.file + ":" + std::string(c.deps) + "\n")
          << c.name;
    }
  }
}

// A path that names one of korvane's own descriptors, standard input's
// above all, names no file that make or ninja could look at: they would
// find their own standard input there (a terminal, say, whose time moves
// on every key). It is left out, as "-" is, by any name and through a link.
TEST(Build, DepfileLeavesOutNamesOfOwnDescriptors) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // the paths read
    const char* deps;               // the rule after "FILE:"
  } cases[] = {
      {"/dev/stdin as the input", {"/dev/stdin", "reference"}, " reference"},
      {"/dev/fd/0 as the input", {"/dev/fd/0", "reference"}, " reference"},
      {"/proc/self/fd/0 as the input",
       {"/proc/self/fd/0", "reference"},
       " reference"},
      {"a link to /dev/stdin as the input",
       {"stdin", "reference"},
       " reference"},
      {"/dev/stdin as a library",
       {"input", "reference", "-L", "/dev/stdin"},
       " input reference"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("input", kInput);
    dir.Write("reference", kReference);
    ASSERT_EQ(symlink("/dev/stdin", dir.Path("stdin").c_str()), 0);
    std::vector<std::string> args = {"-o", "FILE", "--depfile", "deps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = RunKorvane(dir, args, Output::kFile, false, dir.Path("input"),
                          InFolder(dir));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ReadFile(dir.Path("deps")), "FILE:" + std::string(c.deps) + "\n")
        << c.name;
  }
}

// A FILE named "-" is that file, not diff's standard input, which is the
// merge: diffed with itself it would show nothing. Without /proc diff reads
// FILE by its name, which must then not be "-" either.
TEST(Build, DiffOfAFileNamedDash) {
  for (bool without_proc : {false, true}) {
    const char* name = without_proc ? "without /proc" : "with /proc";
    TempDir dir;
    SpawnOptions options;
    if (without_proc && !WithoutProc(&options)) continue;
    WrapAlso(&options, InFolder(dir).wrapper);
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    dir.Write("-", "A\n");
    Result r = RunKorvane(dir, {"--check", "--diff", "-o", "-", in, ref},
                          Output::kFile, false, "/dev/null", options);
    EXPECT_EQ(r.out,
              "--- -\n+++ - (merged)\n@@ -1 +1,3 @@\n A\n+x\n"
              "+#####ERROR: ID b not found.\n")
        << name;
    EXPECT_EQ(r.err, "- is out of date\n") << name;
    EXPECT_EQ(r.status, 5) << name;
    EXPECT_EQ(ReadFile(dir.Path("-")), "A\n") << name;
  }
}

// A reader of the diff that leaves early (korvane --diff | head) ends the
// run as it ends a plain merge: quietly, by SIGPIPE or, where that is
// ignored, with status 3, and not with diff's complaint of a broken pipe.
// So it does too where korvane's parent left SIGPIPE blocked, which diff
// would inherit, or SIGCHLD ignored, which would have diff reaped before
// korvane could learn how it ended, or the pipe non-blocking, which has
// diff's output go through korvane.
TEST(Build, DiffIntoAClosedPipeEndsTheRunQuietly) {
  TempDir dir;
  std::string ref = dir.Write("reference", "");
  std::string in = dir.Write("input", std::string(1 << 20, '\n'));
  std::string file = dir.Write("FILE", "");
  const struct {
    const char* name;
    bool ignore, block, non_blocking;
    int status;
  } sigpipes[] = {
      {"SIGPIPE fatal", false, false, false, 128 + SIGPIPE},
      {"SIGPIPE ignored", true, false, false, 3},
      {"SIGPIPE blocked", false, true, false, 3},
      {"SIGPIPE fatal, pipe non-blocking", false, false, true, 128 + SIGPIPE},
      {"SIGPIPE ignored, pipe non-blocking", true, false, true, 3}};
  for (bool ignore_sigchld : {false, true}) {
    for (const auto& sigpipe : sigpipes) {
      PipedRun run(dir, {"--check", "--diff", "-o", file, in, ref}, -1,
                   {.ignore_sigpipe = sigpipe.ignore,
                    .block_sigpipe = sigpipe.block,
                    .ignore_sigchld = ignore_sigchld,
                    .non_blocking_output = sigpipe.non_blocking,
                    .timeout_seconds = 60});
      const std::string where =
          std::string(sigpipe.name) +
          ", SIGCHLD ignored: " + std::to_string(ignore_sigchld);
      EXPECT_EQ(run.Read(1).size(), 1u) << where;
      run.CloseOutput();
      Result r = run.Finish();
      EXPECT_EQ(r.status, sigpipe.status) << where;
      EXPECT_EQ(r.err, "") << where;
    }
  }
}

// A parent may leave the pipe it reads the diff from in non-blocking mode,
// as it may a plain merge's (O_NONBLOCK belongs to the open pipe): the diff
// then waits for a slow reader too, rather than failing the check once the
// pipe is full. The diff is larger than a pipe holds, and is read only once
// the pipe is full.
TEST(Build, DiffIntoANonBlockingPipeIsWaitedFor) {
  TempDir dir;
  const size_t lines = 1 << 20;
  std::string ref = dir.Write("reference", "");
  std::string in = dir.Write("input", std::string(lines, '\n'));
  std::string file = dir.Write("FILE", "");
  std::string expected = "--- " + file + "\n+++ " + file + " (merged)\n" +
                         "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (size_t i = 0; i < lines; ++i) expected += "+\n";
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
  int err = open(dir.Path("err").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn({"--check", "--diff", "-o", file, in, ref}, -1, output[1],
                    err, {.timeout_seconds = 60});
  close(output[1]);
  close(err);
  EXPECT_TRUE(WaitUntilFull(output[0]))
      << "--check --diff into a non-blocking pipe";
  const std::string out = ReadToEnd(output[0]);
  EXPECT_EQ(Wait(pid), 5) << "--check --diff into a non-blocking pipe";
  EXPECT_EQ(ReadFile(dir.Path("err")), file + " is out of date\n")
      << "--check --diff into a non-blocking pipe";
  EXPECT_TRUE(out == expected)
      << "--check --diff into a non-blocking pipe: " << out.size() << " of "
      << expected.size() << " bytes";
}

// A diff that cannot be written out fails the check with status 3, whether
// diff writes it itself or, to a standard output left non-blocking, through
// korvane: a full device is no reader that went away, after which the run
// would end quietly. A diff larger than a pipe holds is still being written
// when the first write fails.
TEST(Build, DiffToAFullDeviceFailsTheCheck) {
  const struct {
    const char* name;
    size_t lines;
    bool non_blocking;
  } cases[] = {
      {"a short diff", 1, false},
      {"a diff larger than a pipe", 1 << 20, false},
      {"a short diff, output non-blocking", 1, true},
      {"a diff larger than a pipe, output non-blocking", 1 << 20, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string ref = dir.Write("reference", "");
    std::string in = dir.Write("input", std::string(c.lines, '\n'));
    std::string file = dir.Write("FILE", "");
    Result r = RunKorvane(
        dir, {"--check", "--diff", "-o", file, in, ref}, Output::kDevFull,
        false, "/dev/null",
        {.non_blocking_output = c.non_blocking, .timeout_seconds = 60});
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_TRUE(r.err.ends_with("korvane: diff failed for --diff\n"))
        << c.name << ": " << r.err;
  }
}

// Where standard output is non-blocking, the diff goes through korvane,
// whose copy of it must fit a small stack (RLIMIT_STACK): a run that
// crashed there would show no diff, and no status of its own.
TEST(Build, DiffIntoANonBlockingPipeUnderASmallStack) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need a larger stack";
#endif
  TempDir dir;
  std::string ref = dir.Write("reference", kReference);
  std::string in = dir.Write("input", kInput);
  std::string file = dir.Write("FILE", "old\n");
  const std::string expected = "--- " + file + "\n+++ " + file +
                               " (merged)\n@@ -1 +1,3 @@\n-old\n+A\n+x\n"
                               "+#####ERROR: ID b not found.\n";
  for (size_t kib : {32, 64}) {
    const std::string where = std::to_string(kib) + " KiB of stack";
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
    int err = open(dir.Path("err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn({"--check", "--diff", "-o", file, in, ref}, -1, output[1],
                      err, {.stack_limit = kib << 10, .timeout_seconds = 60});
    close(output[1]);
    close(err);
    const std::string out = ReadToEnd(output[0]);
    EXPECT_EQ(Wait(pid), 5) << where;
    EXPECT_EQ(ReadFile(dir.Path("err")), file + " is out of date\n") << where;
    EXPECT_EQ(out, expected) << where;
  }
}

// A process that shares the pipe the diff goes to may put it in
// non-blocking mode at any time, once diff has started too (O_NONBLOCK
// belongs to the open pipe): the diff waits for its reader all the same.
// The diff is larger than the pipe holds, and is read only once the pipe is
// full.
TEST(Build, DiffIntoAPipeMadeNonBlockingMeanwhileIsWaitedFor) {
  TempDir dir;
  const size_t lines = 1 << 18;
  std::string ref = dir.Write("reference", "");
  std::string file = dir.Write("FILE", "");
  std::string expected = "--- " + file + "\n+++ " + file + " (merged)\n" +
                         "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (size_t i = 0; i < lines; ++i) expected += "+\n";
  std::string path;
  const std::string started = DiffThatTells(dir, /*before=*/true, &path);
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  int err = open(dir.Path("err").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid =
      Spawn({"--check", "--diff", "-o", file, "-", ref}, input[0], output[1],
            err, {.timeout_seconds = 60, .environment = {{"PATH", path}}});
  close(input[0]);
  close(err);
  ASSERT_TRUE(WaitForFile(started));
  ASSERT_EQ(fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
  close(output[1]);
  const std::string merge(lines, '\n');
  ASSERT_EQ(write(input[1], merge.data(), merge.size()),
            static_cast<ssize_t>(merge.size()));
  close(input[1]);
  EXPECT_TRUE(WaitUntilFull(output[0]));
  const std::string out = ReadToEnd(output[0]);
  EXPECT_EQ(Wait(pid), 5);
  EXPECT_EQ(ReadFile(dir.Path("err")), file + " is out of date\n");
  EXPECT_TRUE(out == expected)
      << out.size() << " of " << expected.size() << " bytes";
}

// A diff that cannot be started, or that fails, fails the check with
// status 3, whatever the merge: not "out of date", which would have the
// caller trust a diff that was never made. SIGCHLD ignored by korvane's
// parent changes nothing.
TEST(Build, DiffThatFailsFailsTheCheck) {
  const struct {
    const char* name;
    const char* diff;  // the script found as diff; none: no diff at all
    std::string err;
  } cases[] = {
      {"no diff on PATH", nullptr,
       "korvane: cannot run diff (from diffutils) for --diff\n"},
      {"diff exits with status 2", "#!/bin/sh\nexit 2\n",
       "korvane: diff failed for --diff\n"},
      {"diff killed by a signal", "#!/bin/sh\nkill -TERM $$\n",
       "korvane: diff failed for --diff\n"},
  };
  for (const auto& c : cases) {
    for (bool ignore_sigchld : {false, true}) {
      TempDir dir;
      std::string in = dir.Write("input", kInput);
      std::string ref = dir.Write("reference", kReference);
      std::string file = dir.Write("FILE", "old\n");
      const std::string bin = dir.Path("bin");
      ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
      if (c.diff != nullptr) {
        const std::string diff = dir.Write("bin/diff", c.diff);
        ASSERT_EQ(chmod(diff.c_str(), 0700), 0);
      }
      Result r = RunKorvane(dir, {"--check", "--diff", "-o", file, in, ref},
                            Output::kFile, false, "/dev/null",
                            {.ignore_sigchld = ignore_sigchld,
                             .timeout_seconds = 60,
                             .environment = {{"PATH", bin}}});
      const std::string where = std::string(c.name) + ", SIGCHLD ignored: " +
                                std::to_string(ignore_sigchld);
      EXPECT_EQ(r.out, "") << where;
      EXPECT_EQ(r.err, c.err) << where;
      EXPECT_EQ(r.status, 3) << where;
      EXPECT_EQ(ReadFile(file), "old\n") << where;
    }
  }
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KORVANE_THREAD_SANITIZER 1
#endif

// ThreadSanitizer runs a signal's handler only once the thread that took
// the signal reaches a call it treats as blocking; a thread that waits for
// a lock never does, so a run sent a signal there may outlive it.
[[maybe_unused]] constexpr const char* kSignalsDeferred =
    "ThreadSanitizer may defer a signal's handler for as long as a thread "
    "waits for a lock";

// A run that a signal ends while it feeds diff ends diff with it: diff
// would otherwise take the end of its input for the end of the merge and
// print, after the run has gone, a diff to a merge cut short. So does the
// bus error of a mapped input cut short, which ends the run with a read
// error.
TEST(Build, DiffEndsWithARunEndedBySignal) {
#if defined(KORVANE_THREAD_SANITIZER)
  GTEST_SKIP() << kSignalsDeferred;
#endif
  const struct {
    int signal_number;
    int status;
    std::string err;
  } cases[] = {
      {SIGTERM, 128 + SIGTERM, ""},  {SIGINT, 128 + SIGINT, ""},
      {SIGHUP, 128 + SIGHUP, ""},    {SIGBUS, 3, "Cannot read input file.\n"},
      {SIGPWR, 128 + SIGPWR, ""},    {SIGIO, 128 + SIGIO, ""},
      {SIGRTMIN, 128 + SIGRTMIN, ""}};
  for (const auto& c : cases) {
    const int signal_number = c.signal_number;
    TempDir dir;
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "a\nb\nc\n");
    std::string path;
    const std::string started = DiffThatTells(dir, /*before=*/true, &path);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "a\nb\n", 4), 4);
    PipedRun run(dir, {"--check", "--diff", "-o", file, "-", ref}, fds[0],
                 {.timeout_seconds = 60, .environment = {{"PATH", path}}});
    close(fds[0]);
    ASSERT_TRUE(WaitForFile(started)) << strsignal(signal_number);
    kill(run.pid(), signal_number);
    // The rest of the input arrives only after the run has ended.
    Result r = run.Finish();
    close(fds[1]);
    EXPECT_EQ(r.status, c.status) << strsignal(signal_number);
    EXPECT_EQ(r.err, c.err) << strsignal(signal_number);
    EXPECT_EQ(r.out, "") << strsignal(signal_number);
  }
}

// The diff that a run ended by a signal started is ended with it, not left
// to finish on its own: here a script that runs diff and then marks that it
// went on. The test adopts the script once the run has gone, so that it can
// wait for it and see how it ended.
TEST(Build, DiffIsKilledWithARunEndedBySignal) {
#if defined(KORVANE_THREAD_SANITIZER)
  GTEST_SKIP() << kSignalsDeferred;
#endif
  const struct {
    int signal_number;
    int status;
  } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGBUS, 3}};
  for (const auto& c : cases) {
    const char* name = strsignal(c.signal_number);
    TempDir dir;
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "a\nb\nc\n");
    const std::string bin = dir.Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string diff =
        dir.Write("bin/diff",
                  "#!/bin/sh\necho $$ > \"$0.pid.new\" && "
                  "mv \"$0.pid.new\" \"$0.pid\"\n"
                  "/usr/bin/diff \"$@\"\n: > \"$0.after\"\n");
    ASSERT_EQ(chmod(diff.c_str(), 0700), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "a\nb\n", 4), 4);
    PipedRun run(dir, {"--check", "--diff", "-o", file, "-", ref}, fds[0],
                 {.timeout_seconds = 60,
                  .environment = {{"PATH", bin + ":/usr/bin:/bin"}}});
    close(fds[0]);
    ASSERT_TRUE(WaitForFile(diff + ".pid")) << name;
    const pid_t script = std::stoi(ReadFile(diff + ".pid"));
    kill(run.pid(), c.signal_number);
    Result r = run.Finish();
    close(fds[1]);
    EXPECT_EQ(r.status, c.status) << name;
    int status = 0;
    ASSERT_EQ(waitpid(script, &status, 0), script) << name;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << name << ": " << status;
    EXPECT_FALSE(std::filesystem::exists(diff + ".after")) << name;
  }
}

// diff tells at once that binary files differ, before the merge is whole,
// and ends. A signal that ends the run then leaves that line unprinted, as
// it would any diff of a merge cut short: diff's line waits in korvane's
// pipe until the merge is done.
TEST(Build, BinaryDiffEndsWithARunEndedBySignal) {
#if defined(KORVANE_THREAD_SANITIZER)
  GTEST_SKIP() << kSignalsDeferred;
#endif
  const struct {
    int signal_number;
    int status;
  } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}};
  for (const auto& c : cases) {
    const int signal_number = c.signal_number;
    TempDir dir;
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", std::string("a\0b\n", 4));
    std::string path;
    const std::string ended = DiffThatTells(dir, /*before=*/false, &path);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string first;
    while (first.size() < 60 * 1024) first += "x\n";
    ASSERT_EQ(write(fds[1], first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    PipedRun run(dir, {"--check", "--diff", "-o", file, "-", ref}, fds[0],
                 {.timeout_seconds = 60, .environment = {{"PATH", path}}});
    close(fds[0]);
    ASSERT_TRUE(WaitForFile(ended)) << strsignal(signal_number);
    kill(run.pid(), signal_number);
    Result r = run.Finish();
    close(fds[1]);
    EXPECT_EQ(r.status, c.status) << strsignal(signal_number);
    EXPECT_EQ(r.err, "") << strsignal(signal_number);
    EXPECT_EQ(r.out, "") << strsignal(signal_number);
  }
}

// --if-changed leaves a FILE that holds the merge as it was: the same
// inode, contents and modification time, so a build that re-checks its
// outputs (ninja's restat) skips what depends on it.
TEST(Build, IfChangedLeavesAnUpToDateFileAlone) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", kMerged);
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  Result r = RunKorvane(dir, {"--if-changed", "-o", file, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(ReadFile(file), kMerged);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
  // Without --if-changed the same run replaces it.
  r = RunKorvane(dir, {"-o", file, in, ref});
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// A FILE that another process removes, replaces or rewrites while the run
// compares it is not taken for up to date: --if-changed succeeds only with
// the merge under FILE's name, or fails. The input is a FIFO, so the change
// surely falls after the comparison began.
TEST(Build, IfChangedSeesAFileChangedDuringTheRun) {
  struct Change {
    const char* name;
    void (*make)(const std::string& dir, const std::string& file);
    int status;
    const char* err;
    std::optional<std::string> file_after;
  };
  const Change kChanges[] = {
      {"FILE removed",
       [](const std::string&, const std::string& file) {
         unlink(file.c_str());
       },
       0, "", kMerged},
      {"FILE replaced by rename",
       [](const std::string& dir, const std::string& file) {
         int fd = open((dir + "/other").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         ASSERT_EQ(write(fd, "other\n", 6), 6);
         close(fd);
         rename((dir + "/other").c_str(), file.c_str());
       },
       0, "", kMerged},
      {"FILE rewritten in place, same size",
       [](const std::string&, const std::string& file) {
         int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(pwrite(fd, "B", 1, 0), 1);
         close(fd);
       },
       0, "", kMerged},
      {"FILE's folder removed",
       [](const std::string& dir, const std::string& file) {
         unlink(file.c_str());
         rmdir(dir.c_str());
       },
       3, "Cannot write output.\n", std::nullopt},
  };
  for (const Change& change : kChanges) {
    TempDir dir;
    std::string ref = dir.Write("reference", kReference);
    std::string fifo = dir.Path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir.Path("out");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string file = folder + "/FILE";
    {
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(write(fd, kMerged, strlen(kMerged)), ssize_t(strlen(kMerged)));
      close(fd);
    }
    pid_t pid = StartRun(dir, {"--if-changed", "-o", file, fifo, ref},
                         {.timeout_seconds = 30});
    int writer = OpenFifoForWriting(fifo, pid);
    ASSERT_GE(writer, 0) << change.name;
    // The first line, which a FIFO's reader writes out, and so compares,
    // before it waits for more: its merge, one line too, is in the
    // temporary file in FILE's folder then.
    const std::string_view input = kInput;
    const size_t first = input.find('\n') + 1;
    const size_t merged = std::string_view(kMerged).find('\n') + 1;
    ASSERT_EQ(write(writer, input.data(), first), ssize_t(first));
    EXPECT_TRUE(WaitUntilWritten(pid, folder, static_cast<off_t>(merged)))
        << change.name;
    change.make(folder, file);
    const std::string_view rest = input.substr(first);
    ASSERT_EQ(write(writer, rest.data(), rest.size()), ssize_t(rest.size()));
    close(writer);
    EXPECT_EQ(Wait(pid), change.status) << change.name;
    EXPECT_EQ(ReadFile(dir.Path("stderr")), change.err) << change.name;
    if (change.file_after) {
      EXPECT_EQ(ReadFile(file), *change.file_after) << change.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << change.name;
    }
    if (std::filesystem::exists(folder)) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                              std::filesystem::directory_iterator()),
                change.file_after ? 1 : 0)
          << change.name << ": a temporary file was left";
    }
  }
}

// FILE's change time tells a rewrite in place, to the same size, from no
// change at all, even one within the second in which FILE was written:
// its fraction of a second counts too. The run is stopped as it reads
// FILE to compare it, which is then rewritten, as little as milliseconds
// after it was made.
TEST(Build, IfChangedSeesAFileRewrittenWithinTheSecond) {
  // A merge of a size that no other read of the run returns.
  const std::string input = "#####INSERT a\n" + std::string(200, 'x') + "\n";
  const std::string merged = "A\n" + std::string(200, 'x') + "\n";
  TempDir dir;
  std::string in = dir.Write("input", input);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", merged);
  pid_t pid =
      StartRun(dir, {"--if-changed", "-o", file, in, ref}, {.traced = true});
  const Traced stop = RunUntilReturnAccepted(pid, SYS_read, [&](int64_t value) {
    return value == int64_t(merged.size());
  });
  if (stop == Traced::kUntraceable) {
    GTEST_SKIP() << "korvane cannot be traced here";
  }
  ASSERT_EQ(stop, Traced::kReturned);
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "B", 1, 0), 1);
  close(fd);
  ptrace(PTRACE_DETACH, pid, nullptr, 0);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(ReadFile(dir.Path("stderr")), "");
  EXPECT_EQ(ReadFile(file), merged);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// --if-changed writes nothing where FILE already holds the merge, so a
// folder that can take no new file, or a disk or file size limit too small
// for one, fails only a run whose FILE differs: an up-to-date FILE is left
// as it was, and the run succeeds. A file size limit sends SIGXFSZ, whose
// default ends the process, to a write past it: that ends only a run whose
// FILE differs, as it ends one without --if-changed.
TEST(Build, IfChangedNeedsNoRoomForAnUpToDateFile) {
  std::string input, merged;
  for (int i = 0; i < 100'000; ++i) {
    input += "#####INSERT a\nx\n";
    merged += "A\nx\n";
  }
  enum class Limit { kFileSize, kFileSizeSignalled, kReadOnlyFolder };
  const struct {
    const char* name;
    Limit limit;
    std::string file;  // FILE before
    int status;
    const char* err;
  } kRuns[] = {
      {"a file size limit, FILE up to date", Limit::kFileSize, merged, 0, ""},
      {"a file size limit, FILE out of date", Limit::kFileSize, "old\n", 3,
       "Cannot write output.\n"},
      {"a file size limit with SIGXFSZ fatal, FILE up to date",
       Limit::kFileSizeSignalled, merged, 0, ""},
      {"a file size limit with SIGXFSZ fatal, FILE out of date",
       Limit::kFileSizeSignalled, "old\n", 128 + SIGXFSZ, ""},
      {"a read-only folder, FILE up to date", Limit::kReadOnlyFolder, merged, 0,
       ""},
      {"a read-only folder, FILE out of date", Limit::kReadOnlyFolder, "old\n",
       3, "Cannot write output.\n"},
  };
  for (const auto& run : kRuns) {
    TempDir dir;
    const std::string in = dir.Write("input", input);
    const std::string ref = dir.Write("reference", kReference);
    const std::string folder = dir.Path("out");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = dir.Write("out/FILE", run.file);
    for (const std::string& path : {in, ref, file}) {
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    SpawnOptions spawn;
    if (run.limit == Limit::kFileSize) {
      spawn.file_size_limit = 64 << 10;
    } else if (run.limit == Limit::kFileSizeSignalled) {
      spawn.wrapper = {"/usr/bin/prlimit", "--fsize=65536"};
    } else {
      // Root writes into any folder: nobody runs it then.
      ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
      if (geteuid() == 0) {
        if (!OthersMapped()) {
          std::cout << "skipped " << run.name << ": " << kOnlyRootMapped
                    << "\n";
          continue;
        }
        ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
        if (!RunAsNobody(dir, &spawn)) {
          std::cout << "skipped " << run.name << ": nobody cannot run korvane "
                    << "from here\n";
          continue;
        }
      }
    }
    struct stat before, after;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    Result r = RunKorvane(dir, {"--if-changed", "-o", file, in, ref},
                          Output::kFile, false, "/dev/null", spawn);
    EXPECT_EQ(r.status, run.status) << run.name << ": " << r.err;
    EXPECT_EQ(r.err, run.err) << run.name;
    ASSERT_EQ(stat(file.c_str(), &after), 0) << run.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << run.name;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << run.name;
    EXPECT_TRUE(ReadFile(file) == run.file) << run.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1)
        << run.name << ": a temporary file was left";
    chmod(folder.c_str(), 0755);
  }
}

}  // namespace
}  // namespace korvane::testing
