#include "merge/reference.h"

#include <algorithm>

#include "merge/lines.h"
#include "merge/search.h"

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
  const size_t first =
      text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;

  // Line numbers are only needed for warnings, so lines are counted only
  // then, onwards from where the last count stopped: warnings come in order.
  size_t counted = first;
  size_t lines_before = 0;
  auto line_at = [&](size_t offset) {
    lines_before += static_cast<size_t>(
        std::count(text.begin() + counted, text.begin() + offset, '\n'));
    counted = offset;
    return lines_before + 1;
  };

  // One quick pass counts the blocks, so the library is sized once.
  size_t blocks = text.substr(first).starts_with(kBeginMarker) ? 1 : 0;
  for (const char* p = text.data() + first;
       (p = Find(p, static_cast<size_t>(text.data() + text.size() - p),
                 "\n#####BEGIN")) != nullptr;
       ++p) {
    ++blocks;
  }
  ReserveBlocks(library, blocks);

  bool open = false;  // between a BEGIN line and its END line
  std::string_view open_id;
  size_t open_at = 0;  // where the open block's BEGIN line starts
  size_t body_start = 0;

  // Only lines that start with "#####" can be marker lines: jump from one
  // to the next rather than visiting every line.
  size_t pos = first;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with(kBeginMarker)) {
      size_t newline = rest.find('\n');
      std::string_view line = rest.substr(
          0, newline == std::string_view::npos ? newline : newline + 1);
      size_t next =
          newline == std::string_view::npos ? text.size() : pos + newline + 1;
      if (open) {
        AddBlock(library, open_id, text.substr(body_start, pos - body_start));
        size_t open_line = line_at(open_at);
        warnings->push_back(
            {open_line, Unclosed(open_id, "at the BEGIN line on line " +
                                              std::to_string(line_at(pos)))});
      }
      open = true;
      open_id = SecondToken(WithoutLineEnd(line));
      open_at = pos;
      body_start = next;
    } else if (rest.starts_with(kEndMarker)) {
      if (open) {
        AddBlock(library, open_id, text.substr(body_start, pos - body_start));
        open = false;
      } else {
        warnings->push_back(
            {line_at(pos), "END line outside any block is ignored"});
      }
    }
    const char* hit = Find(text.data() + pos, text.size() - pos, "\n#####");
    if (hit == nullptr) break;
    pos = static_cast<size_t>(hit - text.data()) + 1;
  }
  if (open) {
    AddBlock(library, open_id, text.substr(body_start));
    warnings->push_back(
        {line_at(open_at), Unclosed(open_id, "at the end of the file")});
  }
  IndexBlocks(library);
}

}  // namespace korvane
