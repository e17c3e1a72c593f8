#include "tests/model.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace korvane::model {

namespace {

constexpr std::string_view kMarker = "#####INSERT";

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

// The spaces and tabs a line starts with.
std::string LeadingBlanks(const std::string& content) {
  return content.substr(0, content.find_first_not_of(" \t"));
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
  size_t file;
  size_t line;
};

// Reads the blocks of the library file |file|, whose bytes are |text|.
void ReadBlocks(std::string_view text, size_t file, std::vector<Block>* blocks,
                std::vector<ModelWarning>* warnings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<Block> open;
  size_t number = 0;
  for (const Line& line : SplitLines(text)) {
    ++number;
    if (StartsWith(line.content, "#####BEGIN")) {
      if (open) {
        blocks->push_back(*open);
        warnings->push_back(
            {open->line,
             "block '" + open->id +
                 "' has no END line; it ends at the BEGIN line on line " +
                 std::to_string(number),
             file});
      }
      open = Block{SecondWord(line.content), "", file, number};
    } else if (StartsWith(line.content, "#####END")) {
      if (open) {
        blocks->push_back(*open);
        open.reset();
      } else {
        warnings->push_back(
            {number, "END line outside any block is ignored", file});
      }
    } else if (open) {
      open->text += line.content;
      open->text += line.end;
    }
  }
  if (open) {
    blocks->push_back(*open);
    warnings->push_back({open->line,
                         "block '" + open->id +
                             "' has no END line; it ends at the end of the "
                             "file",
                         file});
  }
}

// Expands the input, and the blocks inserted into it, into |result|.
class Merger {
 public:
  Merger(const std::vector<Block>& blocks, const ModelOptions& options,
         ModelResult* result)
      : blocks_(blocks), options_(options), result_(result) {}

  void ExpandInput(std::string_view input) {
    size_t number = 0;
    for (const Line& line : SplitLines(input)) {
      ++number;
      if (line.content.find(kMarker) == std::string::npos) {
        Write(line, "");
      } else {
        Directive(line, "", {}, number);
      }
    }
  }

 private:
  // The first block whose ID is |id|, ASCII letters compared without case.
  std::optional<size_t> Find(const std::string& id) const {
    for (size_t k = 0; k < blocks_.size(); ++k) {
      if (Lower(blocks_[k].id) == Lower(id)) return k;
    }
    return std::nullopt;
  }

  // Writes a plain line of inserted text with |prefix|, unless it is only a
  // line end.
  void Write(const Line& line, const std::string& prefix) {
    if (!line.content.empty() || line.end.empty()) result_->output += prefix;
    result_->output += line.content;
    result_->output += line.end;
  }

  // Writes what stands for the directive |line|, inserted with |prefix|. It
  // is line |number| of the input, or, when |where| names a block's file,
  // of that file.
  void Directive(const Line& line, const std::string& prefix,
                 std::optional<size_t> where_file, size_t number) {
    const std::string id = SecondWord(line.content);
    const std::string own =
        options_.indent ? prefix + LeadingBlanks(line.content) : "";
    const std::string end = line.end.empty() ? "\n" : std::string(line.end);
    const std::optional<size_t> found = Find(id);
    if (!found) {
      result_->output += own + "#####ERROR: ID " + id + " not found." + end;
      if (!where_file) {
        result_->misses.push_back({number, id});
      } else if (missing_seen_.insert({*where_file, number}).second) {
        result_->reports.push_back(
            {ModelBlockReport::kMissing, *where_file, number, id, ""});
      }
      return;
    }
    auto active = std::find(stack_.begin(), stack_.end(), *found);
    if (active != stack_.end()) {
      result_->output +=
          own + "#####ERROR: ID " + id + " inserts itself." + end;
      Cycle(static_cast<size_t>(active - stack_.begin()),
            {*where_file, number});
      return;
    }
    result_->blocks[*found].used = true;
    if (where_file) entries_.push_back({*where_file, number});
    Insert(*found, own);
    if (where_file) entries_.pop_back();
  }

  // Reports the cycle that the directive at |closing| closes by inserting
  // stack_[from], unless the same directive lines formed it before.
  void Cycle(size_t from, std::pair<size_t, size_t> closing) {
    // entries_[i] inserted stack_[i + 1].
    std::set<std::pair<size_t, size_t>> lines(entries_.begin() + from,
                                              entries_.end());
    lines.insert(closing);
    if (!cycles_seen_.insert(lines).second) return;
    std::string chain;
    for (size_t i = from; i < stack_.size(); ++i) {
      chain += blocks_[stack_[i]].id + " -> ";
    }
    chain += blocks_[stack_[from]].id;
    result_->reports.push_back({ModelBlockReport::kCycle, closing.first,
                                closing.second, blocks_[stack_[from]].id,
                                chain});
  }

  // Writes block |k|, each line with |prefix| under --indent, and under
  // --nested with its own directives expanded.
  void Insert(size_t k, const std::string& prefix) {
    const Block& block = blocks_[k];
    stack_.push_back(k);
    size_t number = block.line;
    for (const Line& line : SplitLines(block.text)) {
      ++number;
      if (options_.nested && line.content.find(kMarker) != std::string::npos) {
        Directive(line, prefix, block.file, number);
      } else {
        Write(line, options_.indent ? prefix : "");
      }
    }
    stack_.pop_back();
  }

  const std::vector<Block>& blocks_;
  const ModelOptions& options_;
  ModelResult* result_;
  std::vector<size_t> stack_;  // the blocks being inserted
  // The (file, line) of the directive that inserted stack_[i + 1].
  std::vector<std::pair<size_t, size_t>> entries_;
  std::set<std::set<std::pair<size_t, size_t>>> cycles_seen_;
  std::set<std::pair<size_t, size_t>> missing_seen_;
};

}  // namespace

ModelResult Merge(std::string_view input,
                  const std::vector<std::string_view>& libraries,
                  const ModelOptions& options) {
  ModelResult result;
  std::vector<Block> blocks;
  for (size_t file = 0; file < libraries.size(); ++file) {
    ReadBlocks(libraries[file], file, &blocks, &result.warnings);
  }
  for (const Block& block : blocks) {
    size_t first = 0;
    while (Lower(blocks[first].id) != Lower(block.id)) ++first;
    result.blocks.push_back({block.id, block.file, block.line, first});
  }
  Merger(blocks, options, &result).ExpandInput(input);
  return result;
}

}  // namespace korvane::model
