// Memory that runs out at any one allocation of a merge, in any thread: the
// merge then either succeeds with its whole output or fails with an Error,
// and what it wrote is a prefix of the whole output. Never an abort, a
// crash, a leak or a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "merge/expand.h"
#include "merge/library.h"
#include "merge/merge.h"
#include "tests/failing_allocator.h"

namespace korvane {
namespace {

using failing::Counted;
using failing::Fails;

// What the messages of a run would say, made as the front end makes them:
// strings built as the merge tells, so that they need memory too.
class Told : public MergeListener, public Reports {
 public:
  explicit Told(std::vector<std::string>* told) : told_(told) {}
  // MergeListener's and Reports' Missing alike.
  void Missing(uint64_t line, std::string_view id) override {
    told_->push_back("missing " + std::to_string(line) + " " + std::string(id));
  }
  void Flaw(std::string_view path, const Warning& w) override {
    told_->push_back("flaw " + std::string(path) + ":" +
                     std::to_string(w.line));
  }
  void Loaded(size_t blocks) override {
    told_->push_back("loaded " + std::to_string(blocks));
  }
  void MissingInBlock(Place place, std::string_view id) override {
    told_->push_back("missing in block " + std::to_string(place.line) + " " +
                     std::string(id));
  }
  void MissingInBlock(const char*, std::string_view id) override {
    told_->push_back("missing in block " + std::string(id));
  }
  void Cycle(Place place, std::string_view id,
             std::string_view chain) override {
    told_->push_back("cycle " + std::to_string(place.line) + " " +
                     std::string(id) + " " + std::string(chain));
  }
  void Cycle(const char*, const std::vector<size_t>& chain,
             const std::vector<const char*>&) override {
    told_->push_back("cycle of " + std::to_string(chain.size()));
  }
  // As the front end does, the lines of a batch in one string: there may
  // be a great many.
  void Blocks(std::span<const BlockInfo> blocks) override {
    std::string lines;
    for (const BlockInfo& b : blocks) {
      lines += "block ";
      lines += b.id;
      lines += ' ';
      lines += std::to_string(b.place.line);
      if (b.used) lines += " used";
      if (b.shadowed) {
        lines += " shadowed at ";
        lines += std::to_string(b.found.line);
      }
      lines += '\n';
    }
    told_->push_back(std::move(lines));
  }

 private:
  std::vector<std::string>* told_;
};

enum class Input { kFile, kPipe };

struct Case {
  std::string name;
  std::string input;
  /// Empty: kReference, with kFirstLibrary and kSecondLibrary after it.
  std::string reference = {};
  Input kind = Input::kFile;
  ExpandSettings expand = {};
  bool find_unused = false;
  bool report_missing = false;
  /// Null: through MergeBlocks, with the plan it picks. Else through
  /// ExpandInput with this plan, which the other tests use too.
  const InputPlan* plan = nullptr;
  /// Allocations failed in turn, at most: a sample of them where there are
  /// more.
  uint64_t sample = 400;
};

// What a merge did.
struct Result {
  bool ok = false;
  Error error = Error::kNone;
  std::string output;
  std::vector<std::string> told;
};

constexpr std::string_view kReference =
    "#####BEGIN a\n"
    "alpha 1\n"
    "alpha 2\n"
    "#####END\n"
    "#####BEGIN b\n"
    "  #####INSERT a\n"
    "beta\n"
    "#####END\n"
    "#####BEGIN loop\n"
    "#####INSERT knot\n"
    "#####END\n"
    "#####BEGIN knot\n"
    " #####INSERT loop\n"
    " #####INSERT nowhere\n"
    "#####END\n"
    "#####BEGIN a\n"
    "shadowed\n"
    "#####END\n"
    "#####BEGIN unused\n"
    "never inserted\n"
    "#####END\n"
    "#####BEGIN open\n"
    "never ended\n";
constexpr std::string_view kFirstLibrary =
    "#####BEGIN c\n"
    "from a library\n"
    "#####END\n"
    "#####BEGIN b\n"
    "shadowed too\n"
    "#####END\n";
constexpr std::string_view kSecondLibrary =
    "#####BEGIN d\n"
    "  #####INSERT c\n"
    "#####END\n";

// |count| lines of plain text and directives of every kind.
std::string Lines(size_t count) {
  static constexpr std::string_view kKinds[] = {
      "  #####INSERT a\n",       "#####INSERT b\n",
      "\t#####INSERT missing\n", "#####INSERT loop\n",
      "x #####INSERT d y\n",     "#####INSERT c\n",
      "#####INSERT\n",           "#####INSERT missing too\n"};
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += "plain line " + std::to_string(i) + "\n";
    if (i % 3 == 0) text += kKinds[(i / 3) % std::size(kKinds)];
  }
  return text;
}

// Lines, then a line of |length| bytes, then lines, the last without a
// line feed.
std::string WithLongLine(size_t before, size_t length, size_t after) {
  return Lines(before) + std::string(length, 'L') + "\n" + Lines(after) +
         "#####INSERT a";
}

// Small chunks, each read in a few pieces, and three workers from the first
// chunk on: every boundary and every thread on short texts.
constexpr InputPlan kThreePlan = {.read_size = 64,
                                  .window_size = 4096,
                                  .chunk_size = 256,
                                  .min_chunks = 4,
                                  .max_line = 512,
                                  .workers = 3,
                                  .first_workers = 3,
                                  .chunk_writes = 4};
// As kThreePlan, where a chunk leaves most of what it rewrites to the
// writer.
constexpr InputPlan kDeferringPlan = [] {
  InputPlan plan = kThreePlan;
  plan.chunk_writes = 1;
  return plan;
}();
// No workers: a stream read straight into a window that must grow.
constexpr InputPlan kNoWorkers = {.read_size = 64, .max_line = 512};

constexpr ExpandSettings kIndent = {.indent = true};
constexpr ExpandSettings kNested = {.nested = true};
constexpr ExpandSettings kBoth = {.indent = true, .nested = true};

// A reference of |count| blocks, enough for threads to read and index it,
// some inserting others; then a second block of the first ID.
std::string ManyBlocks(size_t count) {
  std::string text;
  for (size_t k = 0; k < count; ++k) {
    const std::string id = std::to_string(k);
    text += "#####BEGIN " + id + "\n";
    if (k % 1000 == 1) text += "  #####INSERT " + std::to_string(k / 2) + "\n";
    text += "text of " + id + "\n#####END\n";
  }
  return text + "#####BEGIN 0\nshadowed\n#####END\n";
}

std::vector<Case> Cases() {
  return {
      {.name = "a small file, through one mapped window", .input = Lines(40)},
      {.name = "--indent", .input = Lines(40), .expand = kIndent},
      {.name = "--nested, with a cycle and a missing ID in a block",
       .input = Lines(40),
       .expand = kBoth},
      {.name = "--warn-unused", .input = Lines(40), .find_unused = true},
      {.name = "missing IDs told", .input = Lines(40), .report_missing = true},
      {.name = "a stream",
       .input = Lines(40),
       .kind = Input::kPipe,
       .expand = kNested,
       .report_missing = true},
      {.name = "a stream with a line longer than a read",
       .input = WithLongLine(10, 300 * 1024, 10),
       .kind = Input::kPipe,
       .expand = kIndent},
      {.name = "a library of 70000 blocks, read and indexed by threads",
       .input = Lines(40) + "#####INSERT 1\n#####INSERT 69001\n",
       .reference = ManyBlocks(70 * 1000),
       .expand = kBoth,
       .find_unused = true,
       .sample = 100},
      {.name = "a file of several chunks, with the workers MergeBlocks picks",
       .input = Lines(70 * 1000),
       .expand = kIndent,
       .find_unused = true},
      {.name = "chunks of 256 bytes, three workers, a long line",
       .input = WithLongLine(150, 2000, 30),
       .expand = kBoth,
       .find_unused = true,
       .report_missing = true,
       .plan = &kThreePlan},
      {.name = "chunks that leave their blocks to the writer",
       .input = Lines(150),
       .expand = kBoth,
       .report_missing = true,
       .plan = &kDeferringPlan},
      {.name = "a stream in chunks, three workers, a long line",
       .input = WithLongLine(150, 2000, 30),
       .kind = Input::kPipe,
       .expand = kBoth,
       .find_unused = true,
       .report_missing = true,
       .plan = &kThreePlan},
      {.name = "a stream read 64 bytes at a time, a long line",
       .input = WithLongLine(20, 2000, 20),
       .kind = Input::kPipe,
       .expand = kBoth,
       .report_missing = true,
       .plan = &kNoWorkers},
  };
}

// Merges with a plan of the test's through ExpandInput, after reading the
// library as MergeBlocks does, and failing as it does when memory runs out.
bool MergeWithPlan(const Case& c, const std::vector<std::string>& paths, int fd,
                   Sink* out, Told* told, Error* error) {
  Library library;
  if (!library.Load(paths, 4, error)) return false;
  try {
    if (c.expand.nested) library.FindNestedDirectives(4);
    UsedBlocks used(library.blocks().ids.size());
    ReportEachOnce reports(told);
    const Expansion expansion = {.library = &library.blocks(),
                                 .settings = c.expand,
                                 .reports = &reports,
                                 .report_missing = c.report_missing,
                                 .used = c.find_unused ? &used : nullptr,
                                 .plan = *c.plan};
    return ExpandInput(fd, expansion, out, error);
  } catch (const std::bad_alloc&) {
    *error = Error::kInputUnreadable;
    return false;
  }
}

// Writes |*rest| to |fd|, or, where |fd| does not block, what it takes
// without waiting, and removes what was written from |*rest|; false on an
// error other than a full pipe.
bool WriteWhatFits(int fd, std::string_view* rest) {
  while (!rest->empty()) {
    const ssize_t n = write(fd, rest->data(), rest->size());
    if (n < 0) return errno == EAGAIN;
    rest->remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A pipe that gives |text| whole and then its end, to be read by the merge;
// -1 if it cannot be made. The pipe is enlarged to hold |text|, and filled
// before the merge reads. Where it cannot be (a user past the system's
// limit on pipe memory, which is shared with every other process of that
// user), |*feeder| writes the rest as the merge reads: a plain write of
// more than the pipe holds, with no reader yet, would wait for ever. The
// feeder is started here, before allocations are counted, and ends once
// the pipe is read to its end or its reading end is closed.
int FilledPipe(std::string_view text, std::thread* feeder) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(ends[0], F_SETFL, 0);
  std::string_view rest = text;
  if (!WriteWhatFits(ends[1], &rest)) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (rest.empty()) {
    close(ends[1]);
    return ends[0];
  }
  fcntl(ends[1], F_SETFL, 0);
  *feeder = std::thread([fd = ends[1], rest] {
    // A merge that failed stops reading, and the pipe is closed: EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string_view left = rest;
    WriteWhatFits(fd, &left);
    close(fd);
  });
  return ends[0];
}

std::string ReadBack(int fd) {
  std::string text;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Told in a failure, in place of the case's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The case's name as a test's: letters and digits.
std::string TestName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  bool word = false;
  for (char ch : info.param.name) {
    const bool alnum = isalnum(static_cast<unsigned char>(ch)) != 0;
    if (alnum) name += word ? ch : static_cast<char>(toupper(ch));
    word = alnum;
  }
  return name;
}

class AllocationFailure : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
           "/korvane-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    paths_ = {Write("reference", kReference), Write("first", kFirstLibrary),
              Write("second", kSecondLibrary)};
    default_paths_ = paths_;
  }
  void TearDown() override {
    for (const std::string& path : written_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }

  std::string Write(const std::string& name, std::string_view text) {
    const std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(fd);
    written_.push_back(path);
    return path;
  }

  // Writes the files of case |c|, and returns its input's path.
  std::string Prepare(const Case& c) {
    paths_ = default_paths_;
    if (!c.reference.empty()) paths_ = {Write("large", c.reference)};
    return Write("input", c.input);
  }

  // Runs case |c| once, counting |counted| allocations from the start of
  // the merge and failing the |fail_at|th (none for 0); sets |*count| to
  // how many there were.
  Result Run(const Case& c, const std::string& input_path, Counted counted,
             uint64_t fail_at, uint64_t* count, Fails fails = Fails::kOne) {
    Result result;
    int out_fd = memfd_create("output", MFD_CLOEXEC);
    EXPECT_GE(out_fd, 0);
    int pipe_fd = -1, saved_stdin = -1;
    std::thread feeder;
    if (c.kind == Input::kPipe) {
      pipe_fd = FilledPipe(c.input, &feeder);
      EXPECT_GE(pipe_fd, 0);
      if (c.plan == nullptr) {
        saved_stdin = dup(STDIN_FILENO);
        dup2(pipe_fd, STDIN_FILENO);
      }
    }
    int file_fd = -1;
    if (c.plan != nullptr && c.kind == Input::kFile) {
      file_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(file_fd, 0);
    }
    Told told(&result.told);
    MergeSettings settings = {.expand = c.expand,
                              .libraries = {paths_.begin() + 1, paths_.end()},
                              .find_unused = c.find_unused,
                              .report_missing = c.report_missing,
                              .listener = &told};
    const std::vector<std::string> paths = paths_;
    const char* input = c.kind == Input::kPipe ? "-" : input_path.c_str();
    {
      FdSink out(out_fd);
      failing::StartCounting(counted, fail_at, fails);
      try {
        result.ok =
            c.plan == nullptr
                ? MergeBlocks(input, paths_[0].c_str(), &out, settings,
                              &result.error)
                : MergeWithPlan(c, paths, file_fd >= 0 ? file_fd : pipe_fd,
                                &out, &told, &result.error);
      } catch (const std::bad_alloc&) {
        failing::StopCounting();
        ADD_FAILURE() << c.name << ": bad_alloc left the merge, at allocation "
                      << fail_at;
      }
      *count = failing::StopCounting();
      // As the front end does, on failure too: what was merged stays.
      out.Flush();
    }
    result.output = ReadBack(out_fd);
    close(out_fd);
    if (saved_stdin >= 0) {
      dup2(saved_stdin, STDIN_FILENO);
      close(saved_stdin);
    }
    if (pipe_fd >= 0) close(pipe_fd);
    if (feeder.joinable()) feeder.join();
    if (file_fd >= 0) close(file_fd);
    return result;
  }

  // Fails each of the allocations that |counted| names in turn, or a
  // sample of them where they are many, and checks each run against the
  // whole one.
  void FailEachIn(const Case& c, Counted counted, Fails fails) {
    const std::string input_path = Prepare(c);
    uint64_t count = 0;
    const Result whole = Run(c, input_path, counted, 0, &count);
    ASSERT_TRUE(whole.ok) << c.name;
    // Of every thread: the first ones all, then evenly spread, since every
    // path allocates early and a long run mostly does again what it did
    // before. Of the engine's threads: all.
    const uint64_t sample =
        counted == Counted::kAll ? c.sample : UINT64_MAX - 1;
    const uint64_t first = sample / 2;
    const uint64_t step =
        count <= sample ? 1 : (count - first) / (sample - first);
    for (uint64_t n = 1; n <= count;
         n += n < first ? 1 : std::max<uint64_t>(step, 1)) {
      uint64_t ignored = 0;
      const Result r = Run(c, input_path, counted, n, &ignored, fails);
      const std::string where = c.name + ", allocation " + std::to_string(n) +
                                " of " + std::to_string(count);
      if (r.ok) {
        EXPECT_EQ(r.error, Error::kNone) << where;
        EXPECT_EQ(r.output, whole.output) << where;
        EXPECT_EQ(r.told, whole.told) << where;
      } else {
        EXPECT_TRUE(r.error == Error::kReferenceUnreadable ||
                    r.error == Error::kInputUnreadable)
            << where << ": error " << static_cast<int>(r.error);
        EXPECT_TRUE(whole.output.starts_with(r.output))
            << where << ": wrote " << r.output.size() << " bytes, of "
            << whole.output.size();
        // What was told before the failure, as the whole run told it.
        EXPECT_TRUE(
            r.told.size() <= whole.told.size() &&
            std::equal(r.told.begin(), r.told.end(), whole.told.begin()))
            << where << ": told " << r.told.size() << " of "
            << whole.told.size();
        if (r.error == Error::kReferenceUnreadable) {
          EXPECT_EQ(r.output, "") << where;
        }
      }
      if (HasFailure()) return;
    }
  }

  std::string dir_;
  std::vector<std::string> paths_;  // the reference, then the libraries
  std::vector<std::string> default_paths_;
  std::vector<std::string> written_;
};

TEST_P(AllocationFailure, EachAllocationOfAnyThread) {
  FailEachIn(GetParam(), Counted::kAll, Fails::kOne);
}

TEST_P(AllocationFailure, EachAllocationOfTheEnginesThreads) {
  FailEachIn(GetParam(), Counted::kOtherThreads, Fails::kOne);
}

// Memory that stays short once it ran out: what the merge does about the
// failure must not need any.
TEST_P(AllocationFailure, EachAllocationAndAllAfterIt) {
  FailEachIn(GetParam(), Counted::kAll, Fails::kFromThenOn);
}

// Threads that cannot start, from the first one on or from a later one:
// the threads that did start and the calling one do all the work, and the
// merge succeeds as it would with all of them.
TEST_P(AllocationFailure, ThreadsThatCannotStart) {
  const Case& c = GetParam();
  const std::string input_path = Prepare(c);
  uint64_t count = 0;
  const Result all = Run(c, input_path, Counted::kAll, 0, &count);
  ASSERT_TRUE(all.ok) << c.name;
  for (uint64_t starts : {0, 1, 2, 3, 5, 8}) {
    failing::FailThreadStartsAfter(starts);
    const Result fewer = Run(c, input_path, Counted::kAll, 0, &count);
    failing::FailThreadStartsAfter(UINT64_MAX);
    const std::string where =
        c.name + ", " + std::to_string(starts) + " threads started";
    EXPECT_TRUE(fewer.ok) << where;
    EXPECT_EQ(fewer.output, all.output) << where;
    EXPECT_EQ(fewer.told, all.told) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Merges, AllocationFailure,
                         ::testing::ValuesIn(Cases()), TestName);

}  // namespace
}  // namespace korvane
