#include "merge/insert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(LeadingBlanksTest, EndsAtTheFirstByteThatIsNeitherSpaceNorTab) {
  // Every length of indent, against the eight-byte steps, ended by bytes
  // next to the blanks' values, or by the end of the line.
  for (size_t length = 0; length <= 20; ++length) {
    std::string blanks;
    for (size_t i = 0; i < length; ++i) blanks += " \t\t "[i % 4];
    for (const std::string& rest : std::vector<std::string>{
             "", "#####INSERT x\n", "\n", "\r\n", "\x08", "\x0b", "!", "\x80",
             "\x01 ", "\xa0", "\x89", "\x21", std::string(1, '\0') + " "}) {
      const std::string line = blanks + rest;
      EXPECT_EQ(LeadingBlanks(line), blanks)
          << "indent of " << length << " before \"" << rest << "\"";
      EXPECT_EQ(LeadingBlanks(line).data(), line.data());
    }
  }
}

}  // namespace
}  // namespace korvane
