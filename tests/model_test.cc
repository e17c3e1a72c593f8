// The engine agrees with the model on every file of the fuzzing corpus, which
// also holds the fuzzer's past findings as regression cases.

#include "tests/model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/differential.h"

namespace korvane {
namespace {

// Runs corpus files through both the engine and the model by way of MatchesModel, then pins the
// model itself with tables of small literal merges, since agreement alone would not show a mistake
// that both share. The tables go through model::Merge and compare the output text, plus the
// warning count or the block reports; a last merge checks how blocks are located, shadowed and
// marked used. Cases are independent, and their EXPECT checks let the rest run after a failure.
TEST(ModelTest, EngineMatchesModelOnCorpus) {
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(KORVANE_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    // An empty file inserts no characters and sets failbit on the stream, but str() still gives
    // "", so it is tested as empty input.
    data << in.rdbuf();
    std::string diff;
    EXPECT_TRUE(MatchesModel(data.str(), &diff))
        << entry.path().filename() << ": " << diff;
    ++files;
  }
  // Without this count, an empty folder would pass with nothing compared.
  EXPECT_GT(files, 0u) << "no corpus at " << KORVANE_FUZZ_CORPUS;
}

// The model itself follows the rules it stands for.
TEST(ModelTest, Rules) {
  // In the last case the marker is found mid-line, so the second word, "#####INSERT", is the ID
  // looked up, and the error line replaces the whole line, "y" included. The final "x" has no line
  // end because the unclosed block's text has none.
  struct {
    std::string reference, input, output;
    size_t warnings;
  } cases[] = {
      {"#####BEGIN A\nx\n#####END\n", "#####INSERT a\n", "x\n", 0},
      {"#####END\n#####BEGIN a\nx\n#####END\n", "#####INSERT a\n", "x\n", 1},
      {"", "#####INSERT a\r\n", "#####ERROR: ID a not found.\r\n", 0},
      {"#####BEGIN a\nx", "y #####INSERT a\n#####INSERT a",
       "#####ERROR: ID "
       "#####INSERT not "
       "found.\nx",
       1},
  };
  for (const auto& c : cases) {
    model::ModelResult result = model::Merge(c.input, c.reference);
    EXPECT_EQ(result.output, c.output) << c.input;
    EXPECT_EQ(result.warnings.size(), c.warnings) << c.reference;
  }
}

// The model's options, one behaviour a case.
TEST(ModelTest, Options) {
  using Report = model::ModelBlockReport;
  const std::string chain =
      "#####BEGIN a\n  #####INSERT b\n#####END\n"
      "#####BEGIN b\nB\n\t#####INSERT A\n#####END\n";
  struct {
    const char* name;
    std::vector<std::string> libraries;
    std::string input;
    model::ModelOptions options;
    // With both options on, the input's one blank and the two before "#####INSERT b" make the
    // three before "B"; the inner directive's own tab then follows them.
    std::string output;
    std::vector<Report> reports;
  } cases[] = {
      {"indent: blanks before each line but bare line ends",
       {"#####BEGIN a\nx\n\n \ny\r\n\r\n#####END\n"},
       " \t#####INSERT a\n",
       {.indent = true},
       " \tx\n\n \t \n \ty\r\n\r\n",
       {}},
      {"indent: a last line without a line end, and the not-found line",
       {"#####BEGIN a\nx"},
       "  #####INSERT a\n\t#####INSERT q\r\n",
       {.indent = true},
       "  x\t#####ERROR: ID q not found.\r\n",
       {}},
      {"without --nested a block's directives are text, indented or not",
       {chain},
       "\t#####INSERT a\n",
       {.indent = true},
       "\t  #####INSERT b\n",
       {}},
      {"nested: a cycle is cut, with its line, and reported once",
       {chain},
       "#####INSERT a\n#####INSERT a\n",
       {.nested = true},
       "B\n#####ERROR: ID A inserts itself.\nB\n#####ERROR: ID A inserts "
       "itself.\n",
       {{Report::kCycle, 0, 6, "a", "a -> b -> a"}}},
      {"nested and indented: the blanks add up",
       {chain},
       " #####INSERT a\n",
       {.indent = true, .nested = true},
       "   B\n   \t#####ERROR: ID A inserts itself.\n",
       {{Report::kCycle, 0, 6, "a", "a -> b -> a"}}},
      {"nested: the same cycle entered from its other block is the same",
       {chain},
       "#####INSERT b\n#####INSERT a\n",
       {.nested = true},
       "B\n#####ERROR: ID b inserts itself.\nB\n#####ERROR: ID A inserts "
       "itself.\n",
       {{Report::kCycle, 0, 2, "b", "b -> a -> b"}}},
      {"nested: a missing ID in a block, reported once a line",
       {"#####BEGIN a\n#####INSERT x\n#####END\n"},
       "#####INSERT a\n#####INSERT a\n",
       {.nested = true},
       "#####ERROR: ID x not found.\n#####ERROR: ID x not found.\n",
       {{Report::kMissing, 0, 2, "x", ""}}},
      {"libraries: the reference first, then each in turn",
       {"#####BEGIN a\nA\n#####END\n",
        "#####BEGIN A\nhidden\n#####END\n"
        "#####BEGIN b\nB1\n#####END\n",
        "#####BEGIN b\nB2\n#####END\n"},
       "#####INSERT a\n#####INSERT b\n",
       {},
       "A\nB1\n",
       {}},
  };
  for (const auto& c : cases) {
    // These views point into c.libraries, which must outlive the merge.
    const std::vector<std::string_view> libraries(c.libraries.begin(),
                                                  c.libraries.end());
    model::ModelResult result = model::Merge(c.input, libraries, c.options);
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_EQ(result.reports, c.reports) << c.name;
  }
  // Shadowed blocks and used ones.
  model::ModelResult result = model::Merge(
      "#####INSERT B\n", std::vector<std::string_view>{
                             "#####BEGIN a\n#####END\n",
                             "\n#####BEGIN A\n#####END\n#####BEGIN b\n"});
  // Fatal, because the lines below index up to blocks[2].
  ASSERT_EQ(result.blocks.size(), 3u);
  EXPECT_EQ(result.blocks[1].file, 1u);
  EXPECT_EQ(result.blocks[1].line, 2u);
  EXPECT_EQ(result.blocks[1].shadowed_by, 0u);
  EXPECT_FALSE(result.blocks[0].used);
  // Block b has no END line and no text, yet inserting it still marks it used.
  EXPECT_TRUE(result.blocks[2].used);
}

}  // namespace
}  // namespace korvane
