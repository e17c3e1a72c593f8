#include "tests/model.h"

#include <optional>

namespace korvane::model {

namespace {

struct Line {
  std::string content;   // without the line end
  std::string_view end;  // "\n", "\r\n" or "" for a last line without LF
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line.content = std::string(text);
      text = {};
    } else {
      line.content = std::string(text.substr(0, newline));
      line.end = "\n";
      text.remove_prefix(newline + 1);
      if (!line.content.empty() && line.content.back() == '\r') {
        line.content.pop_back();
        line.end = "\r\n";
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Words(const std::string& content) {
  std::vector<std::string> words;
  std::string word;
  for (char c : content) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string SecondWord(const std::string& content) {
  std::vector<std::string> words = Words(content);
  return words.size() >= 2 ? words[1] : "";
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

struct Block {
  std::string id;
  std::string text;
};

}  // namespace

ModelResult Merge(std::string_view input, std::string_view reference) {
  ModelResult result;
  std::vector<ModelWarning>* warnings = &result.warnings;
  if (reference.starts_with("\xEF\xBB\xBF")) reference.remove_prefix(3);

  std::vector<Block> blocks;
  std::optional<Block> open;
  size_t open_line = 0;
  size_t number = 0;
  for (const Line& line : SplitLines(reference)) {
    ++number;
    if (StartsWith(line.content, "#####BEGIN")) {
      if (open) {
        blocks.push_back(*open);
        warnings->push_back(
            {open_line, "block '" + open->id +
                            "' has no END line; it ends at the BEGIN line on "
                            "line " +
                            std::to_string(number)});
      }
      open = Block{SecondWord(line.content), ""};
      open_line = number;
    } else if (StartsWith(line.content, "#####END")) {
      if (open) {
        blocks.push_back(*open);
        open.reset();
      } else {
        warnings->push_back({number, "END line outside any block is ignored"});
      }
    } else if (open) {
      open->text += line.content;
      open->text += line.end;
    }
  }
  if (open) {
    blocks.push_back(*open);
    warnings->push_back({open_line, "block '" + open->id +
                                        "' has no END line; it ends at the "
                                        "end of the file"});
  }

  std::string& output = result.output;
  size_t line_number = 0;
  for (const Line& line : SplitLines(input)) {
    ++line_number;
    if (line.content.find("#####INSERT") == std::string::npos) {
      output += line.content;
      output += line.end;
      continue;
    }
    std::string id = SecondWord(line.content);
    const Block* found = nullptr;
    for (const Block& block : blocks) {
      if (Lower(block.id) == Lower(id)) {
        found = &block;
        break;
      }
    }
    if (found) {
      output += found->text;
    } else {
      output += "#####ERROR: ID " + id + " not found.";
      output += line.end.empty() ? "\n" : line.end;
      result.misses.push_back({line_number, id});
    }
  }
  return result;
}

}  // namespace korvane::model
