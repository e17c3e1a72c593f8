#include "merge/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // Long tokens, read eight bytes at a time, with bytes below and above
      // the delimiters inside them.
      {"#####INSERT block-with-a-long-name trailing", "block-with-a-long-name"},
      {"#####INSERT abcdefg\rhijklmnop\x01qrs\x7f\x80\xff!xyz\tmore",
       "abcdefg\rhijklmnop\x01qrs\x7f\x80\xff!xyz"},
      {"#####INSERT 0123456789abcdef\n", "0123456789abcdef"},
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

TEST(LinesTest, SecondTokenEndsAtEachDelimiterAtEveryOffset) {
  for (const char delimiter : {' ', '\t', '\n'}) {
    for (size_t length = 1; length <= 20; ++length) {
      // Every length, against the eight-byte steps; the filler holds bytes
      // next to the delimiters' values.
      std::string id;
      for (size_t i = 0; i < length; ++i) id += "a\x1f!\r\x0b\x08"[i % 6];
      for (const std::string tail : {"", "x", "rest of the line"}) {
        const std::string content =
            "#####INSERT " + id + std::string(1, delimiter) + tail;
        EXPECT_EQ(SecondToken(content), id)
            << "length " << length << ", delimiter " << int{delimiter};
        EXPECT_EQ(
            SecondToken(content.substr(0, content.size() - tail.size() - 1)),
            id)
            << "length " << length << ", at the end";
      }
    }
  }
}

TEST(LinesTest, IdAfterMarkerIsTheSecondTokenOfTheLineWithoutItsEnd) {
  // Each line, alone, with the next line after it, and with its line feed
  // and all after it unread yet.
  const std::string lines[] = {
      "#####INSERT footer\n",
      "#####INSERT footer\r\n",
      "#####INSERT footer extra words\r\n",
      "#####INSERT\tfooter  \n",
      "#####INSERT\n",
      "#####INSERT\r\n",
      "#####INSERT \r\n",
      "#####INSERT   \n",
      "#####INSERT a\r\r\n",
      "#####INSERT a\r \r\n",
      "#####INSERT a\rb\n",
      "#####INSERTfooter x\n",
      "#####INSERTfooter\r\n",
      "#####INSERT \r",
      "#####INSERT a\r",
      "#####INSERT a\0b c\n"s,
      "#####INSERT block-with-a-long-name-0123456789\r\n",
      "#####INSERT 0123456789abcdef\n",
  };
  for (const std::string& line : lines) {
    for (const std::string& after : {""s, "#####INSERT next\n"s}) {
      const std::string text = line + after;
      const size_t newline = text.find('\n');
      const std::string_view whole = std::string_view(text).substr(
          0, newline == std::string::npos ? text.size() : newline + 1);
      const IdAndLineFeed found =
          IdAfterMarker(text.data(), text.data() + text.size());
      EXPECT_EQ(found.id, SecondToken(WithoutLineEnd(whole)))
          << "line: " << line;
      EXPECT_EQ(found.newline,
                newline == std::string::npos ? nullptr : text.data() + newline)
          << "line: " << line;
    }
    // Up to its line feed, not yet read: no line feed, and the ID so far.
    const size_t newline = line.find('\n');
    if (newline == std::string::npos) continue;
    const IdAndLineFeed open =
        IdAfterMarker(line.data(), line.data() + newline);
    EXPECT_EQ(open.newline, nullptr) << "line: " << line;
    EXPECT_EQ(open.id, SecondToken(line.substr(0, newline)))
        << "line: " << line;
  }
}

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
