#include "merge/expand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "merge/lines.h"
#include "merge/search.h"
#include "merge/window.h"

namespace korvane {

namespace {

constexpr std::string_view kInsertMarker = "#####INSERT";
constexpr size_t kNone = static_cast<size_t>(-1);

// A directive line found but not yet expanded, [start, end) in the buffer.
struct BatchedDirective {
  size_t start;
  size_t end;
  std::string_view id;
  uint64_t hash;
};
constexpr size_t kBatch = 16;

// Writes the line that stands in place of a directive whose ID is missing.
// Every piece is a view into the input or a literal, never a temporary, so
// that a sink may keep the views rather than copy them.
bool WriteNotFound(std::string_view line, std::string_view id, Sink* out) {
  std::string_view end = LineEnd(line);
  // Flushed at once, so whoever watches the output sees the miss right away.
  return out->Write("#####ERROR: ID ") && out->Write(id) &&
         out->Write(" not found.") && out->Write(end.empty() ? "\n" : end) &&
         out->Flush();
}

}  // namespace

bool ExpandWindow(Window* window, const BlockLibrary& library, Sink* out,
                  const MissingHandler& missing, Error* error, size_t threads) {
  // The buffer holds [begin, end): bytes read but not yet passed on. Only the
  // last, incomplete line is ever kept across reads, since it may still turn
  // out to be a directive; everything before it is plain text or expanded.
  size_t begin = 0;
  size_t end = 0;
  size_t scan = 0;  // where the next search resumes: nothing before it matters
  // [begin, clean) holds no line feed: a long line is searched once.
  size_t clean = 0;
  // Start of a directive line not yet read to its end, or kNone.
  size_t directive = kNone;
  bool at_end = false;
  // Line feeds before |counted| number |lines_before|; kept up only for
  // |missing|, so that a plain merge never counts.
  size_t counted = 0;
  size_t lines_before = 0;
  auto count_to = [&](size_t to) {
    lines_before += static_cast<size_t>(
        std::count(window->data() + counted, window->data() + to, '\n'));
    counted = to;
  };

  BatchedDirective batch[kBatch];

  auto write = [&](size_t from, size_t to) {
    if (out->Write({window->data() + from, to - from})) return true;
    *error = out->failure();
    return false;
  };

  for (;;) {
    const char* b = window->data();
    // Directive lines are taken in batches: each lookup reads memory in
    // dependent steps, and fetching each step for the whole batch
    // before using any lets the cache misses overlap.
    for (;;) {
      size_t count = 0;
      while (count < kBatch) {
        if (directive == kNone) {
          const char* hit =
              FindInParallel(b + scan, end - scan, kInsertMarker, threads);
          if (hit == nullptr) break;
          size_t marker = static_cast<size_t>(hit - b);
          size_t floor = count == 0 ? begin : batch[count - 1].end;
          const void* newline = memrchr(b + floor, '\n', marker - floor);
          directive = newline == nullptr
                          ? floor
                          : static_cast<size_t>(
                                static_cast<const char*>(newline) - b + 1);
          scan = marker + kInsertMarker.size();
        }
        const void* newline = memchr(b + scan, '\n', end - scan);
        if (newline == nullptr && !at_end) {
          scan = end;
          break;
        }
        size_t line_end = newline == nullptr
                              ? end
                              : static_cast<size_t>(
                                    static_cast<const char*>(newline) - b + 1);
        std::string_view line(b + directive, line_end - directive);
        std::string_view id = SecondToken(WithoutLineEnd(line));
        uint64_t hash = FoldedHash(id);
        PrefetchLookup(library, hash, 0);
        batch[count++] = {directive, line_end, id, hash};
        scan = line_end;
        directive = kNone;
      }
      for (size_t i = 0; i < count; ++i) {
        PrefetchLookup(library, batch[i].hash, 1);
      }
      for (size_t i = 0; i < count; ++i) {
        const BatchedDirective& d = batch[i];
        if (!write(begin, d.start)) return false;
        std::optional<size_t> k = FindBlock(library, d.id, d.hash);
        if (!k && missing) {
          count_to(d.start);
          missing(lines_before + 1, d.id);
        }
        std::string_view line(b + d.start, d.end - d.start);
        if (!(k ? out->Write(library.texts[*k])
                : WriteNotFound(line, d.id, out))) {
          *error = out->failure();
          return false;
        }
        begin = d.end;
      }
      if (count < kBatch) break;
    }

    if (directive != kNone) {
      if (!write(begin, directive)) return false;
      begin = directive;
    } else if (at_end) {
      return write(begin, end);
    } else {
      // Only the bytes added since the last search can hold a line feed.
      const size_t from = std::max(begin, clean);
      const char* newline =
          FindLastInParallel(b + from, end - from, '\n', threads);
      clean = end;
      if (newline != nullptr) {
        size_t keep = static_cast<size_t>(newline - b + 1);
        if (!write(begin, keep)) return false;
        begin = keep;
      }
      // A marker may be cut by the end of what was read: search its tail again.
      scan = std::max(begin, end - std::min(end, kInsertMarker.size() - 1));
    }

    if (missing) count_to(begin);
    clean = std::max(clean, begin);
    ptrdiff_t moved = 0;
    size_t got = 0;
    if (!window->Advance(begin, end, &moved, &got)) {
      *error = Error::kInputUnreadable;
      return false;
    }
    begin += moved;
    end += moved;
    scan += moved;
    clean += moved;
    counted = begin;
    if (directive != kNone) directive += moved;
    if (got == 0) {
      at_end = true;
    } else {
      end += got;
    }
  }
}

bool ExpandInput(Source* input, const BlockLibrary& library, Sink* out,
                 const MissingHandler& missing, Error* error,
                 size_t buffer_size) {
  ReadWindow window(input, buffer_size);
  return ExpandWindow(&window, library, out, missing, error);
}

bool ExpandMapped(int fd, const BlockLibrary& library, Sink* out,
                  const MissingHandler& missing, Error* error,
                  size_t window_size, size_t threads, uint64_t end) {
  struct stat st;
  if (end == kSizeNow) {
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
      *error = Error::kInputUnreadable;
      return false;
    }
    end = static_cast<uint64_t>(st.st_size);
  }
  MappedWindow window(fd, window_size, end);
  CheckedSink checked(out, &window);
  if (!ExpandWindow(&window, library, &checked, missing, error, threads)) {
    return false;
  }
  if (!checked.Finish()) {
    *error = checked.failure();
    return false;
  }
  return true;
}

}  // namespace korvane
