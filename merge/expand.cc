#include "merge/expand.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "merge/lines.h"

namespace korvane {

namespace {

constexpr std::string_view kInsertMarker = "#####INSERT";
constexpr size_t kNone = static_cast<size_t>(-1);

// Writes the line that stands in place of a directive whose ID is missing.
bool WriteNotFound(std::string_view line, std::string_view id, Sink* out) {
  std::string_view end = LineEnd(line);
  std::string message = "#####ERROR: ID ";
  message += id;
  message += " not found.";
  message += end.empty() ? "\n" : end;
  // Flushed at once, so whoever watches the output sees the miss right away.
  return out->Write(message) && out->Flush();
}

}  // namespace

bool ExpandInput(Source* input, const BlockLibrary& library, Sink* out,
                 const MissingHandler& missing, std::string* err,
                 size_t buffer_size) {
  // The buffer holds [begin, end): bytes read but not yet passed on. Only the
  // last, incomplete line is ever kept across reads, since it may still turn
  // out to be a directive; everything before it is plain text or expanded.
  std::vector<char> buf(std::max<size_t>(buffer_size, 1));
  size_t begin = 0;
  size_t end = 0;
  size_t scan = 0;  // where the next search resumes: nothing before it matters
  // Start of a directive line not yet read to its end, or kNone.
  size_t directive = kNone;
  bool at_end = false;
  // Line feeds before |counted| number |lines_before|; kept up only for
  // |missing|, so that a plain merge never counts.
  size_t counted = 0;
  size_t lines_before = 0;
  auto count_to = [&](size_t to) {
    lines_before += static_cast<size_t>(
        std::count(buf.data() + counted, buf.data() + to, '\n'));
    counted = to;
  };

  auto write = [&](size_t from, size_t to) {
    if (out->Write({buf.data() + from, to - from})) return true;
    *err = "Cannot write output.";
    return false;
  };

  for (;;) {
    const char* b = buf.data();
    for (;;) {
      if (directive == kNone) {
        const void* hit = memmem(b + scan, end - scan, kInsertMarker.data(),
                                 kInsertMarker.size());
        if (hit == nullptr) break;
        size_t marker = static_cast<size_t>(static_cast<const char*>(hit) - b);
        const void* newline = memrchr(b + begin, '\n', marker - begin);
        directive = newline == nullptr
                        ? begin
                        : static_cast<size_t>(
                              static_cast<const char*>(newline) - b + 1);
        scan = marker + kInsertMarker.size();
      }
      const void* newline = memchr(b + scan, '\n', end - scan);
      if (newline == nullptr && !at_end) {
        scan = end;
        break;
      }
      size_t line_end =
          newline == nullptr
              ? end
              : static_cast<size_t>(static_cast<const char*>(newline) - b + 1);
      if (!write(begin, directive)) return false;
      std::string_view line(b + directive, line_end - directive);
      std::string_view id = SecondToken(WithoutLineEnd(line));
      std::optional<size_t> k = FindBlock(library, id);
      if (!k && missing) {
        count_to(directive);
        missing(lines_before + 1, id);
      }
      if (!(k ? out->Write(library.texts[*k]) : WriteNotFound(line, id, out))) {
        *err = "Cannot write output.";
        return false;
      }
      begin = scan = line_end;
      directive = kNone;
    }

    if (directive != kNone) {
      if (!write(begin, directive)) return false;
      begin = directive;
    } else if (at_end) {
      return write(begin, end);
    } else {
      const void* newline = memrchr(b + begin, '\n', end - begin);
      if (newline != nullptr) {
        size_t keep =
            static_cast<size_t>(static_cast<const char*>(newline) - b + 1);
        if (!write(begin, keep)) return false;
        begin = keep;
      }
      // A marker may be cut by the end of what was read: search its tail again.
      scan = std::max(begin, end - std::min(end, kInsertMarker.size() - 1));
    }

    if (begin > 0) {
      if (missing) count_to(begin);
      counted = 0;
      memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      scan -= begin;
      if (directive != kNone) directive -= begin;
      begin = 0;
    }
    if (end == buf.size()) buf.resize(buf.size() * 2);
    size_t got = 0;
    if (!input->Read(buf.data() + end, buf.size() - end, &got)) {
      *err = "Cannot read input file.";
      return false;
    }
    if (got == 0) {
      at_end = true;
    } else {
      end += got;
    }
  }
}

}  // namespace korvane
