#include "merge/reference.h"

#include <algorithm>
#include <new>

#include "merge/lines.h"
#include "merge/search.h"
#include "merge/threads.h"

namespace korvane {

namespace {

constexpr std::string_view kBeginMarker = "#####BEGIN";
constexpr std::string_view kEndMarker = "#####END";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A flaw as the reader meets it, before lines are counted.
struct Flaw {
  enum Kind { kStrayEnd, kEndsAtBegin, kEndsAtEnd } kind;
  size_t at;     // where the line the warning is about starts
  size_t begin;  // kEndsAtBegin: where the BEGIN line that ends it starts
  std::string_view id;
};

std::string Unclosed(std::string_view id, std::string_view where) {
  std::string message = "block '";
  message += id;
  message += "' has no END line; it ends ";
  message += where;
  return message;
}

// A stretch of the text that starts a line and ends where a BEGIN line or
// the text does: every block in it starts in it, so regions read apart.
struct Region {
  size_t from;
  size_t to;
  size_t first_block = 0;  // position in the library of its first block
  size_t blocks = 0;
  std::vector<Flaw> flaws;
};

// BEGIN lines in the region: each starts one block.
size_t CountBlocks(std::string_view text, const Region& r) {
  size_t blocks =
      text.substr(r.from, r.to - r.from).starts_with(kBeginMarker) ? 1 : 0;
  for (const char* p = text.data() + r.from;
       (p = Find(p, static_cast<size_t>(text.data() + r.to - p),
                 "\n#####BEGIN")) != nullptr;
       ++p) {
    ++blocks;
  }
  return blocks;
}

// Reads the blocks of |r| into |library| from r.first_block on; room for
// them is made beforehand.
void ReadRegion(std::string_view text, Region* r, BlockLibrary* library) {
  size_t block = r->first_block;
  auto add = [&](std::string_view id, std::string_view body) {
    library->ids[block] = id;
    library->texts[block] = body;
    ++block;
  };
  bool open = false;  // between a BEGIN line and its END line
  std::string_view open_id;
  size_t open_at = 0;  // where the open block's BEGIN line starts
  size_t body_start = 0;

  // Only lines that start with "#####" can be marker lines: jump from one
  // to the next rather than visiting every line.
  size_t pos = r->from;
  while (pos < r->to) {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with(kBeginMarker)) {
      size_t newline = rest.find('\n');
      std::string_view line = rest.substr(
          0, newline == std::string_view::npos ? newline : newline + 1);
      size_t next =
          newline == std::string_view::npos ? text.size() : pos + newline + 1;
      if (open) {
        add(open_id, text.substr(body_start, pos - body_start));
        r->flaws.push_back({Flaw::kEndsAtBegin, open_at, pos, open_id});
      }
      open = true;
      open_id = SecondToken(WithoutLineEnd(line));
      open_at = pos;
      body_start = next;
    } else if (rest.starts_with(kEndMarker)) {
      if (open) {
        add(open_id, text.substr(body_start, pos - body_start));
        open = false;
      } else {
        r->flaws.push_back({Flaw::kStrayEnd, pos, 0, {}});
      }
    }
    const char* hit = Find(text.data() + pos, r->to - pos, "\n#####");
    if (hit == nullptr) break;
    pos = static_cast<size_t>(hit - text.data()) + 1;
  }
  if (open) {
    add(open_id, text.substr(body_start, r->to - body_start));
    if (r->to < text.size()) {
      r->flaws.push_back({Flaw::kEndsAtBegin, open_at, r->to, open_id});
    } else {
      r->flaws.push_back({Flaw::kEndsAtEnd, open_at, 0, open_id});
    }
  }
}

// Cuts [from, text.size()) into up to |count| regions of similar size.
std::vector<Region> Cut(std::string_view text, size_t from, size_t count) {
  std::vector<Region> regions;
  size_t start = from;
  for (size_t i = 1; i <= count; ++i) {
    size_t end = text.size();
    if (i < count) {
      size_t nominal = from + (text.size() - from) / count * i;
      const char* hit = Find(text.data() + nominal - 1,
                             text.size() - nominal + 1, "\n#####BEGIN");
      end = hit == nullptr ? text.size()
                           : static_cast<size_t>(hit - text.data()) + 1;
      end = std::max(end, start);
    }
    regions.push_back({.from = start, .to = end, .flaws = {}});
    start = end;
  }
  return regions;
}

// Adds the warnings for the flaws that |regions| found in |text| to
// |*warnings|, in order, with their lines counted from |first|.
void TellFlaws(std::string_view text, size_t first,
               const std::vector<Region>& regions,
               std::vector<Warning>* warnings) {
  // Line numbers are only needed for warnings, so lines are counted only
  // then, onwards from where the last count stopped: flaws come in order.
  size_t counted = first;
  size_t lines_before = 0;
  auto line_at = [&](size_t offset) {
    lines_before += static_cast<size_t>(
        std::count(text.begin() + counted, text.begin() + offset, '\n'));
    counted = offset;
    return lines_before + 1;
  };
  for (const Region& r : regions) {
    for (const Flaw& flaw : r.flaws) {
      switch (flaw.kind) {
        case Flaw::kStrayEnd:
          warnings->push_back(
              {line_at(flaw.at), "END line outside any block is ignored"});
          break;
        case Flaw::kEndsAtBegin: {
          size_t line = line_at(flaw.at);
          warnings->push_back(
              {line,
               Unclosed(flaw.id, "at the BEGIN line on line " +
                                     std::to_string(line_at(flaw.begin)))});
          break;
        }
        case Flaw::kEndsAtEnd:
          warnings->push_back(
              {line_at(flaw.at), Unclosed(flaw.id, "at the end of the file")});
          break;
      }
    }
  }
}

}  // namespace

void LoadReference(std::string_view text, BlockLibrary* library,
                   std::vector<Warning>* warnings, const ReadPlan& plan) {
  // Files saved by some Windows editors start with a byte-order mark; it is
  // not part of the first line, which may well be a BEGIN line.
  const size_t first =
      text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  const size_t count = std::clamp<size_t>(
      (text.size() - first) / std::max<size_t>(plan.min_region, 1), 1,
      std::max<size_t>(plan.threads, 1));
  std::vector<Region> regions = Cut(text, first, count);

  // Blocks are counted first, so the library is sized once and each region
  // knows where its blocks go.
  RunInParallel(regions.size(), [&](size_t i) {
    regions[i].blocks = CountBlocks(text, regions[i]);
  });
  size_t blocks = library->ids.size();
  for (Region& r : regions) {
    r.first_block = blocks;
    blocks += r.blocks;
  }
  // Room for the blocks of the texts to come too, at this text's density
  // and a little more.
  const double per_byte =
      text.empty() ? 0
                   : static_cast<double>(blocks - library->ids.size()) /
                         static_cast<double>(text.size());
  try {
    ReserveBlocks(
        library,
        blocks + static_cast<size_t>(per_byte * 1.125 *
                                     static_cast<double>(plan.bytes_to_come)));
  } catch (const std::bad_alloc&) {
    // Only a guess: a small text thick with blocks, before large ones with
    // few, guesses far more blocks than they hold, and more than memory may.
    // Then this text's blocks alone get room, and each text to come makes
    // its own; what the guess may have taken goes back first.
    library->ids.shrink_to_fit();
    library->texts.shrink_to_fit();
    ReserveBlocks(library, blocks);
  }
  library->ids.resize(blocks);
  library->texts.resize(blocks);
  RunInParallel(regions.size(),
                [&](size_t i) { ReadRegion(text, &regions[i], library); });

  TellFlaws(text, first, regions, warnings);
}

}  // namespace korvane
