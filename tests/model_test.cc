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

TEST(ModelTest, EngineMatchesModelOnCorpus) {
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(KORVANE_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string diff;
    EXPECT_TRUE(MatchesModel(data.str(), &diff))
        << entry.path().filename() << ": " << diff;
    ++files;
  }
  EXPECT_GT(files, 0u) << "no corpus at " << KORVANE_FUZZ_CORPUS;
}

// The model itself follows the rules it stands for.
TEST(ModelTest, Rules) {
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

}  // namespace
}  // namespace korvane
