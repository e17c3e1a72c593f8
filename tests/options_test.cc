// End-to-end tests of the options: -o, --strict, --check, '-', --help,
// --version and the usage errors.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

constexpr char kInput[] = "#####INSERT a\nx\n#####INSERT b\n";
constexpr char kMerged[] = "A\nx\n#####ERROR: ID b not found.\n";
constexpr char kReference[] = "#####BEGIN a\nA\n#####END\n";
constexpr char kFlawed[] = "#####END\n#####BEGIN a\nA\n#####END\n";

// The command that runs what follows it with the umask |mask| ("022").
std::vector<std::string> WithUmask(const char* mask) {
  return {"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", mask};
}

const Case kCases[] = {
    {.name = "-o writes FILE and nothing else",
     .args = {"-o", "{out}", "{in}", "{ref}"},
     .status = 0,
     .file_after = kMerged},
    {.name = "--output= after the paths replaces FILE",
     .args = {"{in}", "{ref}", "--output={out}"},
     .file = "old\n",
     .status = 0,
     .file_after = kMerged},
    {.name = "-o leaves FILE untouched when the run fails",
     .args = {"-o", "{out}", "{in}", "{dir}/missing"},
     .file = "old\n",
     .err = "Cannot open reference file.\n",
     .status = 3,
     .file_after = "old\n"},
    {.name = "-o creates no FILE when the run fails",
     .args = {"-o", "{out}", "{dir}/missing", "{ref}"},
     .err = "Cannot open input file.\n",
     .status = 3},
    {.name = "-o FILE may be the input itself",
     .args = {"-o", "{in}", "{in}", "{ref}"},
     .status = 0,
     .input_after = kMerged},
    {.name = "-o FILE may be the reference itself",
     .args = {"{in}", "{ref}", "-o", "{ref}"},
     .status = 0,
     .reference_after = kMerged},
    {.name = "-o in a folder that does not exist",
     .args = {"-o", "{dir}/no/such/file", "{in}", "{ref}"},
     .err = "Cannot write output.\n",
     .status = 3},
    {.name = "-o to a full device",
     .args = {"-o", "/dev/full", "{in}", "{ref}"},
     .err = "Cannot write output.\n",
     .status = 3},
    {.name = "--strict fails on a missing ID and still writes everything",
     .args = {"--strict", "{in}", "{ref}"},
     .out = kMerged,
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4},
    {.name = "--strict turns reference warnings into errors",
     .args = {"{in}", "{ref}", "--strict"},
     .input = "#####INSERT a\n",
     .reference = kFlawed,
     .out = "A\n",
     .err = "{ref}:1: error: END line outside any block is ignored\n",
     .status = 4},
    {.name = "--strict with -o leaves FILE untouched",
     .args = {"--strict", "-o", "{out}", "{in}", "{ref}"},
     .file = "old\n",
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4,
     .file_after = "old\n"},
    {.name = "--strict passes a clean merge",
     .args = {"--strict", "{in}", "{ref}"},
     .input = "#####INSERT A\n",
     .out = "A\n",
     .status = 0},
    {.name = "--check: FILE up to date",
     .args = {"--check", "-o", "{out}", "{in}", "{ref}"},
     .file = kMerged,
     .status = 0,
     .file_after = kMerged},
    {.name = "--check: FILE out of date",
     .args = {"--check", "-o", "{out}", "{in}", "{ref}"},
     .file = std::string(kMerged) + "more\n",
     .err = "{out} is out of date\n",
     .status = 5,
     .file_after = std::string(kMerged) + "more\n"},
    {.name = "--check: a missing FILE is out of date",
     .args = {"--check", "-o", "{out}", "{in}", "{ref}"},
     .input = "",
     .err = "{out} is out of date\n",
     .status = 5},
    // The input is a file, not a folder: no FILE can be in it (ENOTDIR).
    {.name = "--check: a FILE in a folder that is a file is out of date",
     .args = {"--check", "-o", "{in}/FILE", "{in}", "{ref}"},
     .err = "{in}/FILE is out of date\n",
     .status = 5},
    // Its own memory's file, whose first page is never mapped: read, it
    // fails (EIO), which is no verdict on FILE.
    {.name = "--check: a FILE that cannot be read is no out-of-date FILE",
     .args = {"--check", "-o", "/proc/self/mem", "{in}", "{ref}"},
     .err = "Cannot read /proc/self/mem.\n",
     .status = 3},
    {.name = "--check: FILE's control bytes are escaped in its message",
     .args = {"--check", "-o", "{dir}/a\x1b!", "{in}", "{ref}"},
     .err = "{dir}/a\\x1b! is out of date\n",
     .status = 5},
    {.name = "--check --strict: a strict failure wins",
     .args = {"--check", "--strict", "-o", "{out}", "{in}", "{ref}"},
     .file = kMerged,
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4,
     .file_after = kMerged},
    {.name = "--check: a merge failure is a failure",
     .args = {"--check", "-o", "{out}", "{in}", "{dir}/missing"},
     .file = kMerged,
     .err = "Cannot open reference file.\n",
     .status = 3,
     .file_after = kMerged},
    {.name = "--check needs -o",
     .args = {"--check", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: --check needs -o FILE, the file to check\n",
     .status = 2},
    {.name = "- as the input",
     .args = {"-", "{ref}"},
     .stdin_text = kInput,
     .out = kMerged,
     .status = 0},
    {.name = "- as the reference",
     .args = {"{in}", "-"},
     .stdin_text = kFlawed,
     .out = kMerged,
     .err = "-:1: warning: END line outside any block is ignored\n",
     .status = 0},
    {.name = "- for both",
     .args = {"-", "-"},
     .out = kUsage,
     .err = "korvane: standard input ('-') can be the input or the reference, "
            "not both\n",
     .status = 2},
    {.name = "-- ends the options",
     .args = {"{in}", "--", "--strict", "{ref}"},
     .out = kUsage,
     .status = 2},
    {.name = "-- before the paths",
     .args = {"--", "{in}", "{ref}"},
     .out = kMerged,
     .status = 0},
    {.name = "options do not count as paths",
     .args = {"--strict", "{in}"},
     .out = kUsage,
     .status = 2},
    {.name = "-V",
     .args = {"-V"},
     .out = "korvane " KORVANE_VERSION "\nLicense: MIT\n",
     .status = 0},
    {.name = "--version",
     .args = {"--version", "{in}"},
     .out = "korvane " KORVANE_VERSION "\nLicense: MIT\n",
     .status = 0},
    {.name = "unknown long option",
     .args = {"--frobnicate", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: unknown option '--frobnicate'\n",
     .status = 2},
    {.name = "unknown short option",
     .args = {"{in}", "-q", "{ref}"},
     .out = kUsage,
     .err = "korvane: unknown option '-q'\n",
     .status = 2},
    {.name = "unknown short option with letters after it, after a long option",
     .args = {"--strict", "-qV", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: unknown option '-q'\n",
     .status = 2},
    {.name = "unknown short option with letters after it, after --output=",
     .args = {"--output={out}", "-qh", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: unknown option '-q'\n",
     .status = 2},
    {.name = "-o without its argument",
     .args = {"{in}", "{ref}", "-o"},
     .out = kUsage,
     .err = "korvane: option '-o' needs an argument\n",
     .status = 2},
    {.name = "--output without its argument",
     .args = {"{in}", "{ref}", "--output"},
     .out = kUsage,
     .err = "korvane: option '--output' needs an argument\n",
     .status = 2},
    {.name = "options after the paths even with POSIXLY_CORRECT set",
     .args = {"{in}", "{ref}", "--strict"},
     .out = kMerged,
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4,
     .spawn = {.environment = {{"POSIXLY_CORRECT", "1"}}}},
    {.name = "-o /dev/stdout writes standard output as it stands",
     .args = {"-o", "/dev/stdout", "{in}", "{ref}"},
     .out = kMerged,
     .status = 0},
    {.name = "-o /dev/fd/1 likewise",
     .args = {"{in}", "{ref}", "--output=/dev/fd/1"},
     .out = kMerged,
     .status = 0},
    // A FILE that cannot be written fails the run before the reference is
    // read: a folder, which cannot be opened for writing, and a new FILE
    // where no file can be made (/proc, even for root).
    {.name = "-o a folder fails before the reference is read",
     .args = {"-o", "{dir}", "{in}", "{dir}/missing"},
     .err = "Cannot write output.\n",
     .status = 3},
    // A slash at its end makes FILE a folder's name, even a folder's own:
    // nothing can be renamed over it.
    {.name = "-o a folder named with a slash at its end fails before the "
             "reference is read",
     .args = {"-o", "{dir}/", "{in}", "{dir}/missing"},
     .err = "Cannot write output.\n",
     .status = 3},
    {.name = "-o where no file can be made fails before the reference is read",
     .args = {"-o", "/proc/korvane-FILE", "{in}", "{dir}/missing"},
     .err = "Cannot write output.\n",
     .status = 3},
    {.name = "-o /proc/self/fd/2 writes standard error",
     .args = {"-o", "/proc/self/fd/2", "{in}", "{ref}"},
     .err = kMerged,
     .status = 0},
    {.name = "-o a descriptor that is not open",
     .args = {"-o", "/dev/fd/9", "{in}", "{ref}"},
     .err = "Cannot write output.\n",
     .status = 3},
    {.name = "messages show the control bytes of IDs and paths escaped",
     .args = {"--strict", "{in}", "{ref}"},
     .input = "#####INSERT \x1b]0;title\a\n",
     .out = "#####ERROR: ID \x1b]0;title\a not found.\n",
     .err = "{in}:1: error: ID '\\x1b]0;title\\x07' not found\n",
     .status = 4},
    // The first and the last byte escaped, and those just past them not.
    {.name = "messages escape bytes 0x1f and 0x7f, not '~' or 0x80",
     .args = {"--strict", "{in}", "{ref}"},
     .input = "#####INSERT \x1f~\x7f\x80\n",
     .out = "#####ERROR: ID \x1f~\x7f\x80 not found.\n",
     .err = "{in}:1: error: ID '\\x1f~\\x7f\x80' not found\n",
     .status = 4},
    {.name = "an abbreviation of two options",
     .args = {"--d", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--d' is ambiguous\n",
     .status = 2},
    {.name = "an abbreviation of two options, with a value",
     .args = {"--i=x", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--i' is ambiguous\n",
     .status = 2},
    {.name = "an abbreviation of one option",
     .args = {"--ind", "{in}", "{ref}", "--str"},
     .out = kMerged,
     .err = "{in}:3: error: ID 'b' not found\n",
     .status = 4},
    {.name = "an argument to a flag",
     .args = {"--strict=yes", "{in}", "{ref}"},
     .out = kUsage,
     .err = "korvane: option '--strict' takes no argument\n",
     .status = 2},
};

TEST(Options, Cases) {
  for (const Case& c : kCases) RunCase(c, kInput, kReference);
}

TEST(Options, HelpShowsTheUsageLineThenTheOptions) {
  TempDir dir;
  // Help wins over the version, even one asked for first.
  for (const std::vector<std::string>& flag :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--version", "-h"}}) {
    Result r = RunKorvane(dir, flag);
    EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
    for (const char* option :
         {"--output=FILE", "--library=FILE", "--indent", "--nested", "--strict",
          "--check", "--diff", "--if-changed", "--depfile=DEPFILE", "--list",
          "--warn-unused", "--help", "--version"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // The statuses as the runs give them, which scripts test for.
    EXPECT_NE(r.out.find("status 4 on a missing ID"), std::string::npos);
    EXPECT_NE(r.out.find("status 0 when FILE is up\n"
                         "                      to date, 5 when it is not\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Exit status: 0 merged, 1 cannot start, 2 usage "
                         "error, 3 a file cannot be\nopened, read or written, "
                         "4 strict failure, 5 FILE out of date.\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Help and the version that cannot be written fail as a merge does, rather
// than claim success.
TEST(Options, HelpAndVersionToAFullDiskFail) {
  TempDir dir;
  for (const char* flag : {"-h", "--help", "-V", "--version"}) {
    Result r = RunKorvane(dir, {flag}, Output::kDevFull);
    EXPECT_EQ(r.err, "Cannot write output.\n") << flag;
    EXPECT_EQ(r.status, 3) << flag;
  }
}

TEST(Options, OutputKeepsPermissionBitsAndFollowsLinks) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string target = dir.Write("target", "old\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::string link = dir.Path("link");
  ASSERT_EQ(symlink("target", link.c_str()), 0);

  Result r = RunKorvane(dir, {"-o", link, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "target");
  EXPECT_EQ(ReadFile(target), kMerged);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

TEST(Options, NewOutputFileGetsTheUsualMode) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Path("new");
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(RunKorvane(dir, {"-o", file, in, ref}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Killed halfway through a merge, a run leaves FILE as it was, and no
// temporary file. The input is a FIFO, so the run is surely halfway.
TEST(Options, KilledRunLeavesOutputFileAsItWas) {
  TempDir dir;
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", "old\n");
  std::string fifo = dir.Path("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = Spawn({"-o", file, fifo, ref}, null, null, 2);
  close(null);
  int writer = OpenFifoForWriting(fifo, pid);
  ASSERT_GE(writer, 0);
  std::string half;
  while (half.size() < (8u << 20)) half += "a line of plain text\n";
  for (std::string_view rest = half; !rest.empty();) {
    ssize_t n = write(writer, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(n);
  }
  // The FIFO holds far less than was written, so korvane has read most of
  // it: once half is in the temporary file, it is killed.
  EXPECT_TRUE(
      WaitUntilWritten(pid, dir.Folder(), static_cast<off_t>(half.size() / 2)));
  kill(pid, SIGKILL);
  close(writer);
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);
  EXPECT_EQ(ReadFile(file), "old\n");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// A FILE that names one of the process's descriptors is written as that
// descriptor stands, as shells and tee write it: into a pipe, and appended
// to a file opened for appending, whose earlier lines stay.
TEST(Options, OutputToOwnDescriptorIsWrittenAsItStands) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  Result piped = PipedRun(dir, {"-o", "/dev/stdout", in, ref}).Finish();
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, kMerged);

  std::string log = dir.Write("log", "earlier line\n");
  int appending = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  pid_t pid = Spawn({"-o", "/dev/stdout", in, ref}, -1, appending, 2);
  close(appending);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(ReadFile(log), std::string("earlier line\n") + kMerged);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// A loop of symbolic links fails as a shell's redirection fails, and the
// links stay.
TEST(Options, OutputThroughALoopOfLinksFails) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string loop = dir.Path("loop");
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  std::string a = dir.Path("a"), b = dir.Path("b");
  ASSERT_EQ(symlink("b", a.c_str()), 0);
  ASSERT_EQ(symlink("a", b.c_str()), 0);
  for (const std::string& path : {loop, a}) {
    Result r = RunKorvane(dir, {"-o", path, in, ref});
    EXPECT_EQ(r.err, "Cannot write output.\n") << path;
    EXPECT_EQ(r.status, 3) << path;
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << path;
  }
  EXPECT_EQ(std::filesystem::read_symlink(loop), "loop");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// A chain of symbolic links is followed link by link to the file it ends
// at, as open() follows it; the links stay. No longer than half the
// kernel's limit of 40: while other processes change the folders, the
// kernel now and then refuses a chain of 39 with ELOOP (a walk of a path
// that it starts again counts the links again), and korvane, which asks
// the kernel about each link, fails then as a shell's redirection would.
TEST(Options, OutputThroughAChainOfLinks) {
  for (int links : {2, 20}) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string target = dir.Write("target", "old\n");
    // link0 -> link1 -> ... -> target, the odd ones by absolute paths.
    for (int i = 0; i < links; ++i) {
      const std::string next = i + 1 == links ? std::string("target")
                                              : "link" + std::to_string(i + 1);
      const std::string text = i % 2 == 1 ? dir.Path(next) : next;
      ASSERT_EQ(
          symlink(text.c_str(), dir.Path("link" + std::to_string(i)).c_str()),
          0);
    }
    Result r = RunKorvane(dir, {"-o", dir.Path("link0"), in, ref});
    EXPECT_EQ(r.status, 0) << links << " links: " << r.err;
    EXPECT_EQ(ReadFile(target), kMerged) << links << " links";
    for (int i = 0; i < links; ++i) {
      EXPECT_TRUE(
          std::filesystem::is_symlink(dir.Path("link" + std::to_string(i))))
          << links << " links: link" << i;
    }
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << links << " links";
  }
}

// A symbolic link that the kernel would not follow is not followed either:
// korvane reads links itself, to replace the file they lead to, and must
// not reach further than opening them would (as fs.protected_symlinks
// keeps a link in a sticky folder from its other users). Made where no
// link is followed, a folder mounted nosymfollow in a mount namespace of
// the run's own, the run fails as a shell's redirection does, and FILE
// and the link stay.
TEST(Options, OutputThroughALinkThatIsNotFollowedFails) {
  if (geteuid() != 0 ||
      system("unshare -m sh -c 'mount --bind /tmp /tmp && "
             "mount -o remount,bind,nosymfollow /tmp' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root, unshare -m and mounts with nosymfollow";
  }
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string target = dir.Write("target", "old\n");
  const std::string link = dir.Path("link");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  const SpawnOptions nosymfollow = {
      .wrapper = {"/usr/bin/unshare", "-m", "sh", "-c",
                  "mount --bind \"$0\" \"$0\" && "
                  "mount -o remount,bind,nosymfollow \"$0\" && exec \"$@\"",
                  dir.Path("")}};
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--if-changed"}}) {
    std::vector<std::string> args = options;
    for (const std::string& arg : {std::string("-o"), link, in, ref}) {
      args.push_back(arg);
    }
    Result r =
        RunKorvane(dir, args, Output::kFile, false, "/dev/null", nosymfollow);
    EXPECT_EQ(r.err, "Cannot write output.\n") << args[0];
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(ReadFile(target), "old\n") << args[0];
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << args[0];
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << args[0];
  }
}

// The link that is judged is the one that is read: another process that
// may write the link's folder (a sticky /tmp) can swap the link for a file,
// or remove it, between korvane's reading of it and the kernel's answer on
// following it, and so have it followed where the kernel would refuse.
// Each run, in a folder mounted nosymfollow, is stopped as the link's text
// is read, the link is removed, and the run let go: it still fails, with
// the file the link named untouched.
TEST(Options, OutputThroughALinkSwappedOnceReadIsNotFollowed) {
  if (geteuid() != 0 ||
      system("unshare -m sh -c 'mount --bind /tmp /tmp && "
             "mount -o remount,bind,nosymfollow /tmp' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root, unshare -m and mounts with nosymfollow";
  }
  struct {
    const char* name;
    const char* replacement;  // what takes the link's name; null: nothing
  } cases[] = {
      {"removed", nullptr},
      {"replaced by a file", "a file\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string target = dir.Write("target", "old\n");
    const std::string link = dir.Path("link");
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    const SpawnOptions traced = {
        .wrapper = {"/usr/bin/unshare", "-m", "sh", "-c",
                    "mount --bind \"$0\" \"$0\" && "
                    "mount -o remount,bind,nosymfollow \"$0\" && "
                    "exec \"$@\"",
                    dir.Path("")},
        .traced = true};
    const std::string err_path = dir.Path("stderr");
    pid_t pid = StartRun(dir, {"-o", link, in, ref}, traced);
    const Traced stop = RunUntilReturn(pid, SYS_readlinkat, 6);
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(stop, Traced::kReturned) << c.name;
    ASSERT_EQ(unlink(link.c_str()), 0) << c.name;
    if (c.replacement != nullptr) dir.Write("link", c.replacement);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), 3) << c.name;
    EXPECT_EQ(ReadFile(err_path), "Cannot write output.\n") << c.name;
    EXPECT_EQ(ReadFile(target), "old\n") << c.name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
  }
}

// fs.protected_symlinks keeps a link in a sticky folder that all may
// write from being followed by a user who owns neither it nor the folder
// (one planted in /tmp for root to write through), and korvane, which
// reads links itself, keeps the same rule. Without /proc it cannot read
// the setting and takes it for on, as every distribution sets it, so the
// runs here are made without /proc: the rule is korvane's, whatever this
// system's setting. Root owns each folder unless the case says otherwise;
// nobody owns the link and the file it names.
TEST(Options, OutputThroughALinkInAStickyFolderKeepsTheKernelsRule) {
  SpawnOptions without_proc;
  if (!WithoutProc(&without_proc)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    bool as_nobody;  // who runs korvane: nobody, or root
    bool followed;
  } cases[] = {
      {"another's link in a sticky folder all may write", 01777, 0, false,
       false},
      {"the user's own link there", 01777, 0, true, true},
      {"a link of the folder's owner", 01777, kNobody, false, true},
      {"a sticky folder that only its group may write", 01775, 0, false, true},
      {"a folder all may write, not sticky", 0777, 0, false, true},
  };
  for (const auto& c : cases) {
    SpawnOptions spawn = without_proc;
    if (c.as_nobody) WrapAlso(&spawn, AsNobody());
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0755), 0);
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    ASSERT_EQ(chmod(ref.c_str(), 0644), 0);
    const std::string folder = dir.Path("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string target = dir.Write("shared/target", "old\n");
    const std::string link = folder + "/link";
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    Result r = RunKorvane(dir, {"-o", link, in, ref}, Output::kFile, false,
                          "/dev/null", spawn);
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(ReadFile(target), kMerged) << c.name;
    } else {
      EXPECT_EQ(r.err, "Cannot write output.\n") << c.name;
      EXPECT_EQ(r.status, 3) << c.name;
      EXPECT_EQ(ReadFile(target), "old\n") << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".korvane-"))
          << c.name << ": " << e.path();
    }
  }
}

// --check with a FILE that is not a regular file, a FIFO above all, has
// nothing to compare with: it fails at once rather than wait for a writer.
TEST(Options, CheckOfAFifoFailsAtOnce) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string fifo = dir.Path("FILE");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {fifo, std::string("/dev/null")}) {
    Result r = RunKorvane(dir, {"--check", "-o", file, in, ref}, Output::kFile,
                          false, "/dev/null", {.timeout_seconds = 30});
    EXPECT_EQ(r.out, "") << file;
    EXPECT_EQ(r.err, "korvane: " + file + ": not a regular file\nCannot read " +
                         file + ".\n")
        << file;
    EXPECT_EQ(r.status, 3) << file;
  }
}

// Where the filesystem cannot make an unnamed temporary file, the one that
// -o writes has a hidden name. The signals that end a run remove it before
// they end it (the bus-error handler's own exit too), and FILE stays as it
// was. The run is made to lack O_TMPFILE's companion, /proc, in a mount
// namespace of its own.
TEST(Options, SignalsRemoveTheNamedTemporaryFile) {
  SpawnOptions without_proc;
  if (!WithoutProc(&without_proc)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  struct {
    int signal_number;
    int status;
    std::string err;
  } cases[] = {
      {SIGINT, 128 + SIGINT, ""},
      {SIGTERM, 128 + SIGTERM, ""},
      {SIGHUP, 128 + SIGHUP, ""},
      {SIGPIPE, 128 + SIGPIPE, ""},
      {SIGQUIT, 128 + SIGQUIT, ""},
      {SIGXFSZ, 128 + SIGXFSZ, ""},
      {SIGALRM, 128 + SIGALRM, ""},
      {SIGUSR1, 128 + SIGUSR1, ""},
      {SIGABRT, 128 + SIGABRT, ""},
      {SIGBUS, 3, "Cannot read input file.\n"},
      // The real-time signals, first to last.
      {SIGRTMIN, 128 + SIGRTMIN, ""},
      {SIGRTMAX, 128 + SIGRTMAX, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    std::string fifo = dir.Path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string err_path = dir.Path("stderr");
    pid_t pid = StartRun(dir, {"-o", file, fifo, ref}, without_proc);
    int writer = OpenFifoForWriting(fifo, pid);
    ASSERT_GE(writer, 0);
    // More than the FIFO holds: once written, korvane is reading its input,
    // so its output file is open.
    const std::string half(1 << 20, 'h');
    for (std::string_view rest = half; !rest.empty();) {
      ssize_t n = write(writer, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(n);
    }
    EXPECT_EQ(Leftovers(dir).size(), 1u) << "signal " << c.signal_number;
    kill(pid, c.signal_number);
    EXPECT_EQ(Wait(pid), c.status) << "signal " << c.signal_number;
    close(writer);
    EXPECT_EQ(ReadFile(err_path), c.err) << "signal " << c.signal_number;
    EXPECT_EQ(ReadFile(file), "old\n") << "signal " << c.signal_number;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>())
        << "signal " << c.signal_number;
  }
}

// With --depfile, DEPFILE's temporary file is filled before FILE is
// replaced, so that a DEPFILE that cannot be written leaves FILE as it was.
// Where both have hidden names, a signal that comes between removes both.
// The run is stopped where FILE's text has been synced, right before its
// rename, without /proc as above.
TEST(Options, SignalsRemoveBothNamedTemporaryFiles) {
  SpawnOptions options = {.timeout_seconds = 30, .traced = true};
  if (!WithoutProc(&options)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", "old\n");
  std::string err_path = dir.Path("stderr");
  pid_t pid = StartRun(
      dir, {"-o", file, "--depfile", dir.Path("deps"), in, ref}, options);
  const Traced traced = RunUntilReturn(pid, SYS_fsync, 0);
  if (traced == Traced::kUntraceable) {
    GTEST_SKIP() << "korvane cannot be traced here";
  }
  ASSERT_EQ(traced, Traced::kReturned);
  EXPECT_EQ(Leftovers(dir).size(), 2u);
  kill(pid, SIGTERM);
  ptrace(PTRACE_DETACH, pid, nullptr, 0);
  EXPECT_EQ(Wait(pid), 128 + SIGTERM);
  EXPECT_EQ(ReadFile(err_path), "");
  EXPECT_EQ(ReadFile(file), "old\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("deps")));
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// Whether the descriptor |value| that the run |pid| was given by a call
// names a temporary file of korvane's.
bool OpensTemporaryFile(pid_t pid, int64_t value) {
  if (value < 0) return false;
  const std::string fd =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(value);
  char target[PATH_MAX];
  const ssize_t n = readlink(fd.c_str(), target, sizeof target);
  return n > 0 &&
         std::string_view(target, static_cast<size_t>(n)).find("/.korvane-") !=
             std::string_view::npos;
}

bool Succeeds(pid_t, int64_t value) { return value == 0; }

// Sets |*options| to start a traced run, in a mount namespace without /proc
// if |without_proc|, where its temporary file has a name from the start.
// False where that cannot be had.
bool TracedRun(bool without_proc, SpawnOptions* options) {
  *options = {.traced = true};
  return !without_proc || WithoutProc(options);
}

// A signal may come at any instant, even the one right after the temporary
// file gets its name: before the unnamed file is linked for the rename, or
// as a named one is made where there is no /proc. It still removes the
// name. Each run is stopped as that call returns, sent SIGTERM, and let go.
TEST(Options, SignalAsTheTemporaryFileIsNamedRemovesIt) {
  struct {
    const char* name;
    bool without_proc;
    uint64_t call;
    bool (*named)(pid_t, int64_t);
  } cases[] = {
      {"linked for the rename", false, SYS_linkat, Succeeds},
      {"made with its name, without /proc", true, SYS_openat,
       OpensTemporaryFile},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    if (!TracedRun(c.without_proc, &options)) continue;
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = Spawn({"-o", file, in, ref}, null, null, null, options);
    close(null);
    const Traced stop = RunUntilReturnAccepted(
        pid, c.call, [&](int64_t value) { return c.named(pid, value); });
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    // A filesystem without unnamed files names it from the start, and
    // nothing is linked: the other case covers that.
    if (stop == Traced::kEnded && !c.without_proc) continue;
    ASSERT_EQ(stop, Traced::kReturned) << c.name;
    EXPECT_EQ(Leftovers(dir).size(), 1u) << c.name;
    kill(pid, SIGTERM);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), 128 + SIGTERM) << c.name;
    EXPECT_EQ(ReadFile(file), "old\n") << c.name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
  }
}

// The named temporary file that is to replace FILE is made for its user
// alone, whatever the umask would let through: until it has FILE's mode,
// a group or others whom FILE shuts out could open it, and read the merge
// through that descriptor once it is written. Each run, without /proc, is
// stopped as the file is made.
TEST(Options, NamedTemporaryFileIsMadeForItsUserAlone) {
  SpawnOptions traced;
  if (!TracedRun(true, &traced)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  for (const char* mask : {"022", "0"}) {
    SpawnOptions options = traced;
    WrapAlso(&options, WithUmask(mask));
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = Spawn({"-o", file, in, ref}, null, null, null, options);
    close(null);
    const Traced stop = RunUntilReturnAccepted(
        pid, SYS_openat,
        [&](int64_t value) { return OpensTemporaryFile(pid, value); });
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(stop, Traced::kReturned) << "umask " << mask;
    const std::vector<std::string> temporary = Leftovers(dir);
    ASSERT_EQ(temporary.size(), 1u) << "umask " << mask;
    struct stat st;
    ASSERT_EQ(stat(dir.Path(temporary[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u)
        << "umask " << mask << ": " << std::oct << (st.st_mode & 07777);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), 0) << "umask " << mask;
    EXPECT_EQ(ReadFile(file), kMerged) << "umask " << mask;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << "umask " << mask;
  }
}

#if defined(SYS_renameat)
constexpr uint64_t kRenameCall = SYS_renameat;
#else
constexpr uint64_t kRenameCall = SYS_renameat2;
#endif

// Once the temporary file is renamed over FILE, or removed by a run that
// fails, its name is free, and another run may take it at once: one whose
// process has the same number in another PID namespace, on a folder that
// both share. A signal right after the rename or the removal ends the run
// with FILE in place or as it was, and removes nothing: not that run's
// file; nor does a run that goes on to its end. Each run is stopped as that
// call returns; a file of the temporary name is made, and the run is sent
// SIGTERM, or not, and let go.
TEST(Options, SignalOnceTheTemporaryNameIsFreeRemovesNothing) {
  const struct {
    const char* name;
    bool without_proc;
    std::vector<std::string> args;
    uint64_t call;
    const char* file_after;
    bool signalled = true;  // sent SIGTERM; else let run on to its end
  } cases[] = {
      {"named for the rename",
       false,
       {"-o", "{out}", "{in}", "{ref}"},
       kRenameCall,
       kMerged},
      {"renamed, and run on to its end",
       false,
       {"-o", "{out}", "{in}", "{ref}"},
       kRenameCall,
       kMerged,
       false},
      {"renamed, and run on to its end, without /proc",
       true,
       {"-o", "{out}", "{in}", "{ref}"},
       kRenameCall,
       kMerged,
       false},
      {"named from the start, without /proc",
       true,
       {"-o", "{out}", "{in}", "{ref}"},
       kRenameCall,
       kMerged},
      {"removed after a strict failure, without /proc",
       true,
       {"--strict", "-o", "{out}", "{in}", "{ref}"},
       SYS_unlinkat,
       "old\n"},
      {"removed after a DEPFILE that cannot be written, without /proc",
       true,
       {"-o", "{out}", "--depfile={dir}/missing/deps", "{in}", "{ref}"},
       SYS_unlinkat,
       "old\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    if (!TracedRun(c.without_proc, &options)) continue;
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    const std::vector<std::string> args =
        Fill(c.args, {{"{out}", file},
                      {"{in}", in},
                      {"{ref}", ref},
                      {"{dir}", dir.Folder()}});
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = Spawn(args, null, null, null, options);
    close(null);
    const Traced stop = RunUntilReturn(pid, c.call, 0);
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(stop, Traced::kReturned) << c.name;
    ASSERT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
    const std::string other = ".korvane-" + std::to_string(pid) + "-0";
    dir.Write(other, "another run's\n");
    if (c.signalled) kill(pid, SIGTERM);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), c.signalled ? 128 + SIGTERM : 0) << c.name;
    EXPECT_EQ(ReadFile(file), c.file_after) << c.name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>({other})) << c.name;
  }
}

#if defined(SYS_fchown32)
constexpr uint64_t kFchownCall = SYS_fchown32;
#else
constexpr uint64_t kFchownCall = SYS_fchown;
#endif

// Another process may remove FILE while korvane copies its owner, mode and
// attributes to the file that is to replace it (a clean that races with a
// build, a tool that writes FILE by removing and making it anew). FILE is
// then a new one: the run makes it, with the mode of any new file, rather
// than fail. Each run is stopped once FILE's owner is given to the
// temporary file, which only a FILE that exists has.
TEST(Options, OutputFileRemovedAsItIsPreparedIsMadeAnew) {
  const mode_t mask = umask(0);
  umask(mask);
  for (bool without_proc : {false, true}) {
    const char* name = without_proc ? "without /proc" : "with /proc";
    SpawnOptions options;
    if (!TracedRun(without_proc, &options)) continue;
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    pid_t pid = StartRun(dir, {"-o", file, in, ref}, options);
    const Traced stop =
        RunUntilReturnAccepted(pid, kFchownCall, [](int64_t) { return true; });
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(stop, Traced::kReturned) << name;
    ASSERT_EQ(unlink(file.c_str()), 0) << name;
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), 0) << name;
    EXPECT_EQ(ReadFile(dir.Path("stderr")), "") << name;
    EXPECT_EQ(ReadFile(file), kMerged) << name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << name;
  }
}

// Another process may put a folder where FILE was after the merge is
// written but before it is renamed over FILE, which then cannot be done:
// the run fails, as any other write of the output does, rather than claim
// FILE holds the merge, and leaves no temporary file. Each run is stopped
// once the merge is synced to disk, right before the rename.
TEST(Options, OutputFileThatBecomesAFolderBeforeTheRenameFails) {
  for (bool without_proc : {false, true}) {
    const char* name = without_proc ? "without /proc" : "with /proc";
    SpawnOptions options;
    if (!TracedRun(without_proc, &options)) continue;
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    pid_t pid = StartRun(dir, {"-o", file, in, ref}, options);
    const Traced stop = RunUntilReturn(pid, SYS_fsync, 0);
    if (stop == Traced::kUntraceable) {
      GTEST_SKIP() << "korvane cannot be traced here";
    }
    ASSERT_EQ(stop, Traced::kReturned) << name;
    ASSERT_EQ(unlink(file.c_str()), 0) << name;
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0) << name;
    dir.Write("FILE/kept", "kept\n");
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(Wait(pid), 3) << name;
    EXPECT_EQ(ReadFile(dir.Path("stderr")), "Cannot write output.\n") << name;
    EXPECT_EQ(ReadFile(dir.Path("FILE/kept")), "kept\n") << name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << name;
  }
}

// The tests that give files to other users skip only where those users do
// not exist here; a chown that fails for another reason, such as root's
// lacking CAP_CHOWN, must fail them rather than pass for that.
TEST(Options, OnlyUnmappedUsersSkipTheTestsThatGiveFilesAway) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
  const struct {
    const char* name;
    bool without_chown;  // CAP_CHOWN dropped first
    bool mapped;         // what OthersMapped says then
  } cases[] = {
      {"root", false, true},
      {"root without CAP_CHOWN", true, true},
  };
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << c.name;
    if (pid == 0) {
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
      if (c.without_chown && (syscall(SYS_capget, &header, data) != 0 ||
                              (data[0].effective &= ~(1u << CAP_CHOWN),
                               syscall(SYS_capset, &header, data) != 0))) {
        _exit(2);
      }
      _exit(OthersMapped() ? 1 : 0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << c.name;
    EXPECT_EQ(WEXITSTATUS(status) == 1, c.mapped) << c.name;
  }
}

// A replaced FILE keeps its owner and group as well as its permission
// bits, where korvane may give them (as root): each its own, also where
// the owner's number and the group's differ.
TEST(Options, OutputKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"nobody's file in nobody's group", kNobody, kNobody},
      {"nobody's file in another group", kNobody, 4242},
      {"another's file in nobody's group", 4243, kNobody},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0) << c.name;
    ASSERT_EQ(chmod(file.c_str(), 0640), 0) << c.name;
    Result r = RunKorvane(dir, {"-o", file, in, ref});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_gid, c.group) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(ReadFile(file), kMerged) << c.name;
  }
}

// A user who may not give FILE's owner to the file that replaces it (FILE
// is another user's, in a folder that both may write) may still give it
// FILE's group, when the user is in it: the group bits are then still for
// FILE's group, not for the user's own. The run is made as nobody, in one
// more group, which FILE has; root owns FILE.
TEST(Options, OutputKeepsItsGroupWhereOnlyThatMayBeGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may make another's file";
  constexpr gid_t kGroup = 4242;
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
  SpawnOptions as_user;
  if (!RunAsNobody(dir, &as_user, std::to_string(kGroup))) {
    GTEST_SKIP() << "nobody cannot run korvane from here";
  }
  const struct {
    const char* name;
    mode_t mode;
  } kFiles[] = {
      {"a file for its group to read", 0640},
      {"a file for its group to write", 0664},
  };
  for (const auto& c : kFiles) {
    std::string file = dir.Write("FILE", "old\n");
    ASSERT_EQ(chown(file.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                          "/dev/null", as_user);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ReadFile(file), kMerged) << c.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << c.name;
    EXPECT_EQ(st.st_gid, kGroup) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

// An access ACL in the kernel's xattr form: a version, then a tag, the
// permissions and an ID for each entry, ID-less entries first.
std::string Acl(mode_t user, uint32_t named_user, mode_t named, mode_t group,
                mode_t mask, mode_t other) {
  constexpr uint32_t kNoId = 0xffffffff;
  std::string acl;
  auto put = [&acl](uint32_t v, size_t size) {
    for (size_t i = 0; i < size; ++i) acl += static_cast<char>(v >> (8 * i));
  };
  auto entry = [&put](uint16_t tag, mode_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  put(2, 4);
  entry(0x01, user, kNoId);
  entry(0x02, named, named_user);
  entry(0x04, group, kNoId);
  entry(0x10, mask, kNoId);
  entry(0x20, other, kNoId);
  return acl;
}

// The extended attribute |name| of |path|, or nullopt when it has none.
std::optional<std::string> Attribute(const std::string& path,
                                     const char* name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

bool SetAttribute(const std::string& path, const char* name,
                  const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// A replaced FILE keeps its ACL and its extended attributes: who may read
// it, and how it is labelled, stay as they were.
TEST(Options, OutputKeepsItsAclAndAttributes) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", "old\n");
  // Owner rw, user 1234 r, owning group nothing, mask r: the group bits
  // are the mask's, and show more than the group may.
  const std::string acl = Acl(6, 1234, 4, 0, 4, 0);
  if (!SetAttribute(file, "user.origin", "templates/a") ||
      !SetAttribute(file, kAccessAcl, acl)) {
    GTEST_SKIP() << "the filesystem keeps no ACLs or user attributes: "
                 << strerror(errno);
  }
  const std::optional<std::string> before = Attribute(file, kAccessAcl);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const mode_t mode = st.st_mode & 07777;

  Result r = RunKorvane(dir, {"-o", file, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file), kMerged);
  EXPECT_EQ(Attribute(file, "user.origin"), "templates/a");
  EXPECT_EQ(Attribute(file, kAccessAcl), before);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
}

// A folder's default ACL is for new files: a FILE replaced in it keeps
// having none, and a new one gets it as any new file would.
TEST(Options, OutputInAFolderWithADefaultAcl) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string file = dir.Write("FILE", "old\n");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  if (!SetAttribute(dir.Path(""), "system.posix_acl_default",
                    Acl(7, 1234, 7, 5, 7, 0))) {
    GTEST_SKIP() << "the filesystem keeps no ACLs: " << strerror(errno);
  }
  Result r = RunKorvane(dir, {"-o", file, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Attribute(file, kAccessAcl), std::nullopt);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::string fresh = dir.Path("new");
  ASSERT_EQ(RunKorvane(dir, {"-o", fresh, in, ref}).status, 0);
  EXPECT_NE(Attribute(fresh, kAccessAcl), std::nullopt);
}

// File capabilities were granted to the old contents: the new ones do not
// get them, as any write to the file would have dropped them. An empty
// merge writes nothing, so the kernel drops nothing: korvane must not copy
// them itself.
TEST(Options, OutputDropsFileCapabilities) {
  const struct {
    const char* name;
    const char* input;
    const char* merged;
  } cases[] = {
      {"a merge", kInput, kMerged},
      {"an empty merge", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string in = dir.Write("input", c.input);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    // Version 2, effective, with CAP_NET_BIND_SERVICE (10) permitted.
    std::string caps(20, '\0');
    caps[0] = 1;
    caps[3] = 2;
    caps[5] = 1 << (10 - 8);
    if (!SetAttribute(file, "security.capability", caps)) {
      GTEST_SKIP() << "cannot give a file capabilities: " << strerror(errno);
    }
    Result r = RunKorvane(dir, {"-o", file, in, ref});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ReadFile(file), c.merged) << c.name;
    EXPECT_EQ(Attribute(file, "security.capability"), std::nullopt) << c.name;
  }
}

// A FILE that its owner may read but not write keeps its attributes too,
// though its mode, given to the new file, would deny the owner setting
// them. Root may set them whatever the mode, so the run is made as nobody.
TEST(Options, ReadOnlyOutputKeepsItsAttributes) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  SpawnOptions as_user;
  if (geteuid() == 0) {
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
    if (!RunAsNobody(dir, &as_user)) {
      GTEST_SKIP() << "nobody cannot run korvane from here";
    }
  }
  for (mode_t mode : {0444, 0400, 0555}) {
    std::string file = dir.Write("FILE", "old\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
    if (!SetAttribute(file, "user.origin", "templates/a")) {
      GTEST_SKIP() << "the filesystem keeps no user attributes: "
                   << strerror(errno);
    }
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                          "/dev/null", as_user);
    EXPECT_EQ(r.status, 0) << std::oct << mode << ": " << r.err;
    EXPECT_EQ(ReadFile(file), kMerged) << std::oct << mode;
    EXPECT_EQ(Attribute(file, "user.origin"), "templates/a")
        << std::oct << mode;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

// An extended attribute that this user may read but not set (one in the
// security namespace, which only an administrator may set) cannot be kept,
// as the owner cannot be: the run still replaces FILE, and keeps the
// attributes it may set. Root may set them all, so the run is made as
// nobody, who owns FILE.
TEST(Options, OutputKeepsTheAttributesItMaySet) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may set such an attribute";
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
  ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
  SpawnOptions as_user;
  if (!RunAsNobody(dir, &as_user)) {
    GTEST_SKIP() << "nobody cannot run korvane from here";
  }
  std::string file = dir.Write("FILE", "old\n");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  if (!SetAttribute(file, "user.origin", "templates/a") ||
      !SetAttribute(file, "security.korvane-test", "label")) {
    GTEST_SKIP() << "the filesystem keeps no such attributes: "
                 << strerror(errno);
  }
  Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                        "/dev/null", as_user);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file), kMerged);
  EXPECT_EQ(Attribute(file, "user.origin"), "templates/a");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
}

// A umask that denies the owner writing does not narrow the file that
// replaces FILE before it has FILE's attributes: it would deny the owner
// setting them. Root may set them whatever the mode, so the run is made as
// nobody.
TEST(Options, OutputKeepsItsAttributesUnderANarrowUmask) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  SpawnOptions as_user;
  if (geteuid() == 0) {
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
    if (!RunAsNobody(dir, &as_user)) {
      GTEST_SKIP() << "nobody cannot run korvane from here";
    }
  }
  for (const char* mask : {"0277", "0777"}) {
    std::string file = dir.Write("FILE", "old\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
    if (!SetAttribute(file, "user.origin", "templates/a")) {
      GTEST_SKIP() << "the filesystem keeps no user attributes: "
                   << strerror(errno);
    }
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    SpawnOptions spawn = as_user;
    WrapAlso(&spawn, WithUmask(mask));
    Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                          "/dev/null", spawn);
    EXPECT_EQ(r.status, 0) << "umask " << mask << ": " << r.err;
    EXPECT_EQ(ReadFile(file), kMerged) << "umask " << mask;
    EXPECT_EQ(Attribute(file, "user.origin"), "templates/a")
        << "umask " << mask;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

// A FILE with its set-user-ID or set-group-ID bit keeps it, as it keeps
// its other permission bits, though the kernel clears them on any write by
// a process that is not root. Root keeps them whatever it writes, so the
// run is made as nobody, who owns FILE.
TEST(Options, SetIdOutputKeepsItsMode) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  SpawnOptions as_user;
  if (geteuid() == 0) {
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
    if (!RunAsNobody(dir, &as_user)) {
      GTEST_SKIP() << "nobody cannot run korvane from here";
    }
  }
  const mode_t kModes[] = {04755, 02755, 06750, 04700};
  for (mode_t mode : kModes) {
    std::string file = dir.Write("FILE", "old\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                          "/dev/null", as_user);
    EXPECT_EQ(r.status, 0) << std::oct << mode << ": " << r.err;
    EXPECT_EQ(ReadFile(file), kMerged) << std::oct << mode;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << std::oct << mode;
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

// A set-ID bit grants whoever runs FILE the rights of its owner or group.
// A user who may not give FILE's owner (or group) to the file that
// replaces it would grant their own instead, which FILE never did: that
// bit is dropped, as the kernel drops it when a file's owner changes. The
// run is made as nobody, in one more group; root owns FILE, in a folder
// that both may write.
TEST(Options, SetIdOutputGrantsNoOtherOwnersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may make another's file";
  constexpr gid_t kGroup = 4242;  // nobody's other group
  constexpr gid_t kOther = 4243;  // a group nobody is not in
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
  SpawnOptions as_user;
  if (!RunAsNobody(dir, &as_user, std::to_string(kGroup))) {
    GTEST_SKIP() << "nobody cannot run korvane from here";
  }
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t merged;  // the mode of FILE once replaced
  } cases[] = {
      {"root's set-user-ID file", 0, kGroup, 04755, 0755},
      {"root's file, set-group-ID for a group kept", 0, kGroup, 02755, 02755},
      {"root's file with both bits", 0, kGroup, 06755, 02755},
      {"set-group-ID for a group not kept", 0, kOther, 02755, 0755},
      {"set-group-ID without group execution", 0, kOther, 02744, 02744},
      {"nobody's own file with both bits", kNobody, kGroup, 06755, 06755},
  };
  for (const auto& c : cases) {
    std::string file = dir.Write("FILE", "old\n");
    ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    Result r = RunKorvane(dir, {"-o", file, in, ref}, Output::kFile, false,
                          "/dev/null", as_user);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ReadFile(file), kMerged) << c.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.merged)
        << c.name << ": " << std::oct << (st.st_mode & 07777);
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

// The set-ID bits that a run gives FILE again after its writes are never
// given to what another user wrote: a named temporary file (no /proc here)
// may be written by FILE's owner, to whom root gives it, or by the group
// or others where FILE's mode lets them, and such a write clears the bits. Each
// run reads its input from a FIFO, so that the other user writes while the
// temporary file is being filled.
TEST(Options, SetIdOutputWrittenByAnotherUserLosesItsBits) {
  SpawnOptions options;
  if (!WithoutProc(&options)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  struct {
    const char* name;
    bool as_nobody;  // who runs korvane: nobody, or root
    mode_t mode;     // FILE's, owned by nobody:nogroup
    uid_t writer;
    gid_t writer_group;  // nogroup, or one of the writer's own: others
    mode_t mode_after;
  } cases[] = {
      {"root replaces a set-group-ID FILE of nobody's", false, 02755, kNobody,
       kNobody, 0755},
      {"nobody's own set-user-ID FILE that the group writes", true, 04775, 1,
       kNobody, 0775},
      {"nobody's own set-user-ID FILE that others write", true, 04757, 1, 1,
       0757},
  };
  for (const auto& c : cases) {
    SpawnOptions spawn = options;
    if (c.as_nobody) WrapAlso(&spawn, AsNobody());
    TempDir dir;
    if (!OthersMapped()) GTEST_SKIP() << kOnlyRootMapped;
    ASSERT_EQ(chown(dir.Path("").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0755), 0);
    std::string ref = dir.Write("reference", kReference);
    std::string file = dir.Write("FILE", "old\n");
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string fifo = dir.Path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Whatever the umask: the run may be nobody's, who must read it.
    ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = Spawn({"-o", file, fifo, ref}, null, null, null, spawn);
    close(null);
    int input = OpenFifoForWriting(fifo, pid);
    ASSERT_GE(input, 0) << c.name;
    const std::vector<std::string> temporary = Leftovers(dir);
    ASSERT_EQ(temporary.size(), 1u) << c.name;
    const std::string path = dir.Path(temporary[0]);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const gid_t group = c.writer_group;
      int fd = -1;
      if (setgroups(1, &group) == 0 && setgid(c.writer) == 0 &&
          setuid(c.writer) == 0) {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      }
      _exit(fd >= 0 && pwrite(fd, "written by another\n", 19, 4096) == 19 ? 0
                                                                          : 1);
    }
    EXPECT_EQ(Wait(writer), 0) << c.name;
    ASSERT_EQ(write(input, kInput, strlen(kInput)),
              static_cast<ssize_t>(strlen(kInput)));
    close(input);
    EXPECT_EQ(Wait(pid), 0) << c.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after) << c.name;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>()) << c.name;
  }
}

// A new FILE in a folder with a default ACL gets the ACL and mode that any
// new file there gets, as a shell's redirection makes it: the default ACL,
// not the umask, says what the group and others may do.
TEST(Options, NewOutputInAFolderWithADefaultAclIsMadeAsAnyNewFile) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  // Others may do nothing, the group read, user 1234 everything.
  if (!SetAttribute(dir.Path(""), "system.posix_acl_default",
                    Acl(7, 1234, 7, 4, 7, 0))) {
    GTEST_SKIP() << "the filesystem keeps no ACLs: " << strerror(errno);
  }
  std::string shell = dir.Path("shell");
  int fd = open(shell.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string file = dir.Path("new");
  Result r = RunKorvane(dir, {"-o", file, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Attribute(file, kAccessAcl), Attribute(shell, kAccessAcl));
  struct stat made, expected;
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  ASSERT_EQ(stat(shell.c_str(), &expected), 0);
  EXPECT_EQ(made.st_mode & 07777, expected.st_mode & 07777);
}

// Makes folders in |dir|, each in the last, until their path, which ends
// in a slash, is within 200 bytes of PATH_MAX; "" where one cannot be made.
std::string DeepFolder(const TempDir& dir) {
  std::string folder = dir.Path("");
  while (folder.size() < PATH_MAX - 200) {
    folder += std::string(100, 'd') + "/";
    if (mkdir(folder.c_str(), 0700) != 0) return "";
  }
  return folder;
}

// A FILE whose path is longer than PATH_MAX, in a folder whose path is
// not, is replaced as well as created: korvane reaches it, and reads its
// attributes, through its folder. Only a descriptor of the folder can
// reach it, so the test reads and removes it through one.
TEST(Options, OutputWithAPathLongerThanPathMax) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  const std::string folder = DeepFolder(dir);
  ASSERT_FALSE(folder.empty());
  const std::string name(250, 'f');
  const std::string file = folder + name;
  ASSERT_GT(file.size(), size_t{PATH_MAX});
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  auto contents = [&] {
    std::string text;
    int fd = openat(at, name.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[256];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    return text;
  };
  for (const char* run : {"creates FILE", "replaces FILE"}) {
    Result r = RunKorvane(dir, {"-o", file, in, ref});
    EXPECT_EQ(r.status, 0) << run << ": " << r.err;
    EXPECT_EQ(contents(), kMerged) << run;
  }
  unlinkat(at, name.c_str(), 0);
  close(at);
}

// --check and --if-changed read a FILE whose path is longer than PATH_MAX
// as -o replaces it, through its folder: an up-to-date FILE is up to date,
// and left as it was.
TEST(Options, CheckAndIfChangedWithAPathLongerThanPathMax) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  const std::string folder = DeepFolder(dir);
  ASSERT_FALSE(folder.empty());
  const std::string name(250, 'f');
  const std::string file = folder + name;
  ASSERT_GT(file.size(), size_t{PATH_MAX});
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string before;
    int status;
    std::string err;
    bool kept;  // the same inode after
  } kRuns[] = {
      {"--check, FILE up to date", {"--check"}, kMerged, 0, "", true},
      {"--check, FILE out of date",
       {"--check"},
       "old\n",
       5,
       file + " is out of date\n",
       true},
      {"--if-changed, FILE up to date", {"--if-changed"}, kMerged, 0, "", true},
      {"--if-changed, FILE out of date",
       {"--if-changed"},
       "old\n",
       0,
       "",
       false},
  };
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (const auto& run : kRuns) {
    unlinkat(at, name.c_str(), 0);
    int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, run.before.data(), run.before.size()),
              ssize_t(run.before.size()));
    close(fd);
    struct stat before, after;
    ASSERT_EQ(fstatat(at, name.c_str(), &before, 0), 0);
    std::vector<std::string> args = run.options;
    for (const std::string& arg : {std::string("-o"), file, in, ref}) {
      args.push_back(arg);
    }
    Result r = RunKorvane(dir, args);
    EXPECT_EQ(r.status, run.status) << run.name;
    EXPECT_EQ(r.err, run.err) << run.name;
    ASSERT_EQ(fstatat(at, name.c_str(), &after, 0), 0) << run.name;
    EXPECT_EQ(after.st_ino == before.st_ino, run.kept) << run.name;
  }
  unlinkat(at, name.c_str(), 0);
  close(at);
}

// A path of PATH_MAX bytes that ends in a slash names a folder whose own
// path is shorter: --check cannot read it, as it cannot read any folder,
// rather than take it for a missing FILE.
TEST(Options, CheckOfAFolderWithAPathOfPathMax) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string folder = DeepFolder(dir);
  ASSERT_FALSE(folder.empty());
  folder += std::string(PATH_MAX - 1 - folder.size(), 'e');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/";
  ASSERT_EQ(file.size(), size_t{PATH_MAX});
  Result r = RunKorvane(dir, {"--check", "-o", file, in, ref});
  EXPECT_EQ(r.err, "Cannot read " + file + ".\n");
  EXPECT_EQ(r.status, 3);
}

// Without /proc, where FILE's attributes cannot be read through its
// folder's descriptor, a FILE whose path is longer than PATH_MAX is still
// replaced, and keeps its mode and extended attributes.
TEST(Options, OutputWithAPathLongerThanPathMaxWithoutProc) {
  SpawnOptions without_proc;
  if (!WithoutProc(&without_proc)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  const std::string folder = DeepFolder(dir);
  ASSERT_FALSE(folder.empty());
  const std::string name(250, 'f');
  ASSERT_GT((folder + name).size(), size_t{PATH_MAX});
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0640), 0);  // the mode to keep, whatever the umask
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  const bool attributes =
      fsetxattr(fd, "user.origin", "templates/a", 11, 0) == 0;
  close(fd);
  Result r = RunKorvane(dir, {"-o", folder + name, in, ref}, Output::kFile,
                        false, "/dev/null", without_proc);
  EXPECT_EQ(r.status, 0) << r.err;
  fd = openat(at, name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char text[256];
  const ssize_t n = read(fd, text, sizeof text);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), kMerged);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (attributes) {
    char value[64];
    const ssize_t got = fgetxattr(fd, "user.origin", value, sizeof value);
    EXPECT_EQ(std::string(value, got > 0 ? static_cast<size_t>(got) : 0),
              "templates/a");
  }
  close(fd);
  unlinkat(at, name.c_str(), 0);
  close(at);
}

// Without /proc, FILE's attributes are read by its path where that is
// shorter than PATH_MAX, and through FILE itself from PATH_MAX on, which
// its path no longer reaches: a FILE of either length is replaced, and
// keeps its mode.
TEST(Options, OutputWithAPathOfAboutPathMaxWithoutProc) {
  SpawnOptions without_proc;
  if (!WithoutProc(&without_proc)) {
    GTEST_SKIP() << "needs root and unshare -m, and no sanitizers";
  }
  for (size_t size : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
    TempDir dir;
    std::string in = dir.Write("input", kInput);
    std::string ref = dir.Write("reference", kReference);
    const std::string folder = DeepFolder(dir);
    ASSERT_FALSE(folder.empty());
    const std::string name(size - folder.size(), 'f');
    int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);  // the mode to keep, whatever the umask
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    close(fd);
    Result r = RunKorvane(dir, {"-o", folder + name, in, ref}, Output::kFile,
                          false, "/dev/null", without_proc);
    EXPECT_EQ(r.status, 0) << size << ": " << r.err;
    fd = openat(at, name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char text[256];
    const ssize_t n = read(fd, text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), kMerged)
        << size;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << size;
    close(fd);
    unlinkat(at, name.c_str(), 0);
    close(at);
  }
}

// A FILE whose path is longer than PATH_MAX and that is a symbolic link is
// followed as a shorter one is: the file it points to is replaced, and the
// link stays. Only a descriptor of the folder can reach them.
TEST(Options, OutputThroughALinkWithAPathLongerThanPathMax) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  const std::string folder = DeepFolder(dir);
  ASSERT_FALSE(folder.empty());
  const std::string link(250, 'l');
  ASSERT_GT((folder + link).size(), size_t{PATH_MAX});
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  int fd = openat(at, "target", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  close(fd);
  ASSERT_EQ(symlinkat("target", at, link.c_str()), 0);
  Result r = RunKorvane(dir, {"-o", folder + link, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(fstatat(at, link.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(folder + "target"), kMerged);
  unlinkat(at, link.c_str(), 0);
  unlinkat(at, "target", 0);
  close(at);
}

// A FILE whose path is long, though shorter than PATH_MAX, is written as a
// shell's redirection writes it: korvane works relative to its folder, so
// the temporary file's longer name is no trouble.
TEST(Options, OutputWithALongPath) {
  TempDir dir;
  std::string in = dir.Write("input", kInput);
  std::string ref = dir.Write("reference", kReference);
  std::string folder = dir.Path("");
  while (folder.size() < 3800) {
    folder += std::string(200, 'd') + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  const std::string file = folder + std::string(4000 - folder.size(), 'f');
  Result r = RunKorvane(dir, {"-o", file, in, ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file), kMerged);
}

}  // namespace
}  // namespace korvane::testing
