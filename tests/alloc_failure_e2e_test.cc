// korvane as a whole, its options, messages and output file, when memory
// runs out at any one of its allocations, or from one on: the run either
// does what it does with memory to spare, or fails with status 3 and
// "Cannot read reference file." or "Cannot read input file.", having
// written a prefix of its output, and leaving -o FILE as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/run_korvane.h"

namespace korvane::testing {
namespace {

constexpr char kReference[] =
    "#####BEGIN a\n"
    "alpha\n"
    "#####END\n"
    "#####BEGIN b\n"
    "  #####INSERT a\n"
    "#####END\n"
    "#####BEGIN loop\n"
    "#####INSERT knot\n"
    "#####END\n"
    "#####BEGIN knot\n"
    "#####INSERT loop\n"
    "#####END\n"
    "#####BEGIN unused\n"
    "never\n"
    "#####END\n"
    "#####BEGIN open\n";
constexpr char kLibrary[] =
    "#####BEGIN c\n"
    "from the library\n"
    "#####END\n"
    "#####BEGIN b\n"
    "shadowed\n"
    "#####END\n";
constexpr char kInput[] =
    "first\n"
    "  #####INSERT a\n"
    "#####INSERT b\n"
    "\t#####INSERT missing\n"
    "#####INSERT loop\n"
    "#####INSERT c\n"
    "last, without a line end";

struct Case {
  const char* name;
  std::vector<std::string> args;  // {in}, {ref}, {lib}, {file}, {dir}
  bool stdin_is_input = false;
  bool lists = false;  // --list: its output comes from the reference
};

const Case kCases[] = {
    {"to standard output", {"{in}", "{ref}"}},
    {"--strict", {"--strict", "{in}", "{ref}"}},
    {"--nested --indent --warn-unused -L",
     {"--nested", "--indent", "--warn-unused", "-L", "{lib}", "{in}", "{ref}"}},
    {"-o FILE", {"-o", "{file}", "--nested", "{in}", "{ref}"}},
    {"-o FILE --if-changed",
     {"-o", "{file}", "--if-changed", "--warn-unused", "{in}", "{ref}"}},
    {"-o FILE --depfile",
     {"-o", "{file}", "--depfile={dir}/deps", "{in}", "{ref}"}},
    {"-o FILE --depfile to a device",
     {"-o", "{file}", "--depfile=/dev/null", "{in}", "{ref}"}},
    {"--check", {"--check", "-o", "{file}", "{in}", "{ref}"}},
    {"--check --diff", {"--check", "--diff", "-o", "{file}", "{in}", "{ref}"}},
    {"--list", {"--list", "-L", "{lib}", "{ref}"}, false, true},
    {"the input from standard input", {"-", "{ref}"}, true},
};

// What a run left.
struct Outcome {
  Result result;
  std::string file;  // FILE after it
};

class AllocationFailureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_.Write("in", kInput);
    ref_ = dir_.Write("ref", kReference);
    lib_ = dir_.Write("lib", kLibrary);
  }

  // Runs |c| with the |fail_at|th allocation failing (0: none), and every
  // one after it where |then_on|; sets |*count| to how many there were, or
  // 0 where the run did not say.
  Outcome Run(const Case& c, uint64_t fail_at, bool then_on, uint64_t* count) {
    dir_.Write("file", "FILE as it was\n");
    unlink(dir_.Path("count").c_str());
    const std::vector<std::string> args =
        Fill(c.args, {{"{in}", in_},
                      {"{ref}", ref_},
                      {"{lib}", lib_},
                      {"{file}", dir_.Path("file")},
                      {"{dir}", dir_.Path(".")}});
    SpawnOptions options = {
        .timeout_seconds = 60,
        .environment = {{"KORVANE_FAIL_AT", std::to_string(fail_at)},
                        {"KORVANE_FAIL_FROM_THEN_ON", then_on ? "1" : "0"},
                        {"KORVANE_COUNT_FILE", dir_.Path("count")}}};
    Outcome o;
    o.result = RunKorvane(dir_, args, Output::kFile, false,
                          c.stdin_is_input ? in_ : "/dev/null", options);
    o.file = ReadFile(dir_.Path("file"));
    const std::string told = ReadFile(dir_.Path("count"));
    *count = told.empty() ? 0 : std::stoull(told);
    return o;
  }

  void FailEachIn(const Case& c, bool then_on) {
    uint64_t count = 0;
    const Outcome whole = Run(c, 0, false, &count);
    ASSERT_NE(count, 0u) << c.name << ": the run told no count";
#if defined(KORVANE_SANITIZED)
    // A sanitized run takes a tenth of a second to start.
    constexpr uint64_t kSample = 40;
#else
    constexpr uint64_t kSample = 200;
#endif
    // A few past the count: a run makes a few more where the numbers in
    // its names (its process ID) are longer, and the last ones, once FILE
    // is in place, are where the fault would be worst.
    const uint64_t step = std::max<uint64_t>(count / kSample, 1);
    const uint64_t last = count + 8;
    for (uint64_t n = 1; n <= last;
         n += n < kSample / 2 || n + step > count ? 1 : step) {
      uint64_t ignored = 0;
      const Outcome o = Run(c, n, then_on, &ignored);
      const std::string where = std::string(c.name) + ", allocation " +
                                std::to_string(n) + " of " +
                                std::to_string(count);
      const Result& r = o.result;
      if (r.status == whole.result.status && r.status != 3) {
        EXPECT_EQ(r.out, whole.result.out) << where;
        EXPECT_EQ(r.err, whole.result.err) << where;
        EXPECT_EQ(o.file, whole.file) << where;
      } else {
        EXPECT_EQ(r.status, 3) << where << "\n" << r.err;
        EXPECT_TRUE(
            r.err.ends_with("Cannot read reference file.\n") ||
            r.err.ends_with("Cannot read input file.\n") ||
            r.err.ends_with("korvane: cannot run diff (from diffutils) for "
                            "--diff\n"))
            << where << ": " << r.err;
        EXPECT_TRUE(whole.result.out.starts_with(r.out))
            << where << ": " << r.out;
        // Output comes once the reference is read: what fails after it is
        // the input's read, and says so, however little memory is left to
        // say it in. --list's output is the reference's.
        if (!r.out.empty() && !c.lists) {
          EXPECT_TRUE(r.err.ends_with("Cannot read input file.\n"))
              << where << ": " << r.err;
        }
        EXPECT_EQ(o.file, "FILE as it was\n")
            << where << ": status " << r.status << ", " << r.err;
      }
      if (HasFailure()) return;
    }
  }

  TempDir dir_;
  std::string in_, ref_, lib_;
};

TEST_F(AllocationFailureE2E, EachAllocation) {
  for (const Case& c : kCases) FailEachIn(c, false);
}

TEST_F(AllocationFailureE2E, EachAllocationAndAllAfterIt) {
  for (const Case& c : kCases) FailEachIn(c, true);
}

}  // namespace
}  // namespace korvane::testing
