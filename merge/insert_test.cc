#include "merge/insert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/library.h"

namespace korvane {
namespace {

// Counts what the cycle reports hold: a chunk keeps each one it is told
// until the thread that writes passes it on.
class CycleSizes : public Reports {
 public:
  void Missing(uint64_t, std::string_view) override {}
  void MissingInBlock(const char*, std::string_view) override {}
  void Cycle(const char*, const std::vector<size_t>& chain,
             const std::vector<const char*>& lines) override {
    ++reports;
    held += chain.size() + lines.size();
  }
  size_t reports = 0;
  size_t held = 0;  // block positions and lines, over every report
};

// Blocks c0 to c|depth - 1|, each inserting the next, the last of which
// inserts c0 again on each of its |closings| lines: every one closes a
// cycle as long as the chain.
std::string Chain(size_t depth, size_t closings) {
  std::string reference;
  for (size_t i = 0; i + 1 < depth; ++i) {
    reference += "#####BEGIN c" + std::to_string(i) + "\n#####INSERT c" +
                 std::to_string(i + 1) + "\n#####END\n";
  }
  reference += "#####BEGIN c" + std::to_string(depth - 1) + "\n";
  for (size_t i = 0; i < closings; ++i) reference += "#####INSERT c0\n";
  return reference + "#####END\n";
}

// What a budget holds back: the cycles met within it are reported, and
// each report, which may be as long as the stack is deep, counts against it
// as much as it holds, so that what a chunk keeps of them stays within the
// budget (and one report more), however deep the blocks nest. What is left
// then goes on from where it stopped, to the same output.
TEST(BlockWriterTest, CycleReportsCountAgainstTheBudget) {
  const struct {
    const char* name;
    size_t depth, closings;
    uint64_t budget;
  } cases[] = {
      {"a cycle of one, met often", 1, 200, 64},
      {"a cycle of two", 2, 200, 64},
      {"a long cycle, met often", 40, 200, 64},
      {"a long cycle, met often, a large budget", 40, 200, 1000},
      {"a cycle deeper than the stack's scan", 100, 50, 100},
  };
  for (const auto& c : cases) {
    Library library;
    library.LoadTexts({Chain(c.depth, c.closings)});
    library.FindNestedDirectives(1);
    const BlockLibrary& blocks = library.blocks();
    const ExpandSettings settings = {.nested = true};
    const FoundBlock first = {0, blocks.texts[0]};

    CycleSizes whole_reports;
    BlockWriter whole(blocks, settings, nullptr, &whole_reports);
    StringSink expected;
    ASSERT_EQ(whole.Write(first, "", &expected), BlockWriter::kDone) << c.name;

    CycleSizes reports;
    BlockWriter writer(blocks, settings, nullptr, &reports);
    StringSink out;
    const BlockWriter::Result result = writer.Write(first, "", &out, c.budget);
    EXPECT_EQ(result, BlockWriter::kOverBudget) << c.name;
    if (result != BlockWriter::kOverBudget) continue;
    EXPECT_LE(reports.held, c.budget + 2 * c.depth)
        << c.name << ": " << reports.reports << " reports";
    EXPECT_GT(reports.reports, 0u) << c.name;

    BlockWriter rest(blocks, settings, nullptr, &reports);
    EXPECT_EQ(rest.Resume(writer.TakeState(), &out), BlockWriter::kDone)
        << c.name;
    EXPECT_EQ(out.text, expected.text) << c.name;
    EXPECT_EQ(reports.reports, whole_reports.reports) << c.name;
  }
}

}  // namespace
}  // namespace korvane
