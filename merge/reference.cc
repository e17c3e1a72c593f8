#include "merge/reference.h"

#include "merge/lines.h"

namespace korvane {

namespace {

constexpr std::string_view kBeginMarker = "#####BEGIN";
constexpr std::string_view kEndMarker = "#####END";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string Unclosed(std::string_view id, std::string_view where) {
  std::string message = "block '";
  message += id;
  message += "' has no END line; it ends ";
  message += where;
  return message;
}

}  // namespace

void LoadReference(std::string_view text, BlockLibrary* library,
                   std::vector<Warning>* warnings) {
  // Files saved by some Windows editors start with a byte-order mark; it is
  // not part of the first line, which may well be a BEGIN line.
  size_t pos = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  size_t line_number = 0;

  bool open = false;  // between a BEGIN line and its END line
  std::string_view open_id;
  size_t open_line = 0;
  size_t body_start = 0;

  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(pos, next - pos);
    ++line_number;
    if (line.starts_with(kBeginMarker)) {
      if (open) {
        AddBlock(library, open_id, text.substr(body_start, pos - body_start));
        warnings->push_back(
            {open_line, Unclosed(open_id, "at the BEGIN line on line " +
                                              std::to_string(line_number))});
      }
      open = true;
      open_id = SecondToken(WithoutLineEnd(line));
      open_line = line_number;
      body_start = next;
    } else if (line.starts_with(kEndMarker)) {
      if (open) {
        AddBlock(library, open_id, text.substr(body_start, pos - body_start));
        open = false;
      } else {
        warnings->push_back(
            {line_number, "END line outside any block is ignored"});
      }
    }
    pos = next;
  }
  if (open) {
    AddBlock(library, open_id, text.substr(body_start));
    warnings->push_back(
        {open_line, Unclosed(open_id, "at the end of the file")});
  }
}

}  // namespace korvane
