#include "merge/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

TEST(LinesTest, LineEnd) {
  struct {
    std::string line, end;
  } cases[] = {
      {"abc\n", "\n"}, {"abc\r\n", "\r\n"}, {"abc", ""}, {"abc\r", ""},
      {"\n", "\n"},    {"a\rb\n", "\n"},    {"", ""},    {"\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineEnd(c.line), c.end) << "line: " << c.line;
    EXPECT_EQ(WithoutLineEnd(c.line).size() + c.end.size(), c.line.size());
  }
}

TEST(LinesTest, SecondToken) {
  struct {
    std::string content, token;
  } cases[] = {
      {"#####INSERT footer", "footer"},
      {"#####INSERT footer extra words", "footer"},
      {"  \t#####INSERT\t\tfooter  ", "footer"},
      {"#####INSERT", ""},
      {"#####INSERT   ", ""},
      {"", ""},
      {"see #####INSERT x", "#####INSERT"},
      {"glued#####INSERT x", "x"},
      {"#####INSERT a\rb", "a\rb"},
      {"#####INSERT a\fb c", "a\fb"},
      {"#####INSERT a\0b c"s, "a\0b"s},
      {"#####BEGINNER x", "x"},
      {"#####INSERTfooter x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondToken(c.content), c.token) << "content: " << c.content;
    // A caller that knows the line starts with the marker says so.
    if (c.content.starts_with(kInsertMarker)) {
      EXPECT_EQ(SecondToken(c.content, kInsertMarker.size()), c.token)
          << "content: " << c.content;
    }
  }
}

}  // namespace
}  // namespace korvane
