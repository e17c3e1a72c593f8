#include "merge/expand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "merge/lines.h"
#include "merge/search.h"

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
bool WriteNotFound(std::string_view line, std::string_view id, Sink* out) {
  std::string_view end = LineEnd(line);
  std::string message = "#####ERROR: ID ";
  message += id;
  message += " not found.";
  message += end.empty() ? "\n" : end;
  // Flushed at once, so whoever watches the output sees the miss right away.
  return out->Write(message) && out->Flush();
}

// Bytes that are never zero-filled, aligned to pages when large: the kernel
// copies page-aligned reads fastest.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t size)
      : align_(size >= kPage * 4 ? kPage : 1), size_(RoundUp(size)) {
    data_.reset(Allocate(size_));
  }
  char* data() { return data_.get(); }
  size_t size() const { return size_; }

  /// Keeps [from, to) and makes room after it to read into. A short rest of
  /// a line moves to the front, ending on an alignment boundary, so reads
  /// stay aligned; a long line stays where it is, since moving it would cost
  /// more than aligning gains, and the buffer grows when it fills up.
  /// Returns how far the kept bytes moved.
  ptrdiff_t Keep(size_t from, size_t to) {
    size_t kept = to - from;
    size_t new_from = from;
    if (kept * 2 <= size_) {
      new_from = RoundUp(kept) - kept;
      memmove(data_.get() + new_from, data_.get() + from, kept);
    } else if (size_ - to < std::max<size_t>(size_ / 4, 1)) {
      size_t size = RoundUp(2 * size_);
      std::unique_ptr<char, Free> bigger(Allocate(size));
      new_from = 0;
      memcpy(bigger.get(), data_.get() + from, kept);
      data_ = std::move(bigger);
      size_ = size;
    }
    return static_cast<ptrdiff_t>(new_from) - static_cast<ptrdiff_t>(from);
  }

 private:
  static constexpr size_t kPage = 4096;
  struct Free {
    void operator()(char* p) const { free(p); }
  };
  size_t RoundUp(size_t n) const { return (n + align_ - 1) / align_ * align_; }
  char* Allocate(size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    size_t alignment = std::max(align_, sizeof(void*));
    void* p = aligned_alloc(alignment,
                            (size + alignment - 1) / alignment * alignment);
    // Running out of memory is beyond recovery here, as with std::vector.
    if (p == nullptr) abort();
    return static_cast<char*>(p);
  }

  size_t align_;
  size_t size_;
  std::unique_ptr<char, Free> data_;
};

}  // namespace

bool ExpandInput(Source* input, const BlockLibrary& library, Sink* out,
                 const MissingHandler& missing, std::string* err,
                 size_t buffer_size) {
  // The buffer holds [begin, end): bytes read but not yet passed on. Only the
  // last, incomplete line is ever kept across reads, since it may still turn
  // out to be a directive; everything before it is plain text or expanded.
  ReadBuffer buf(std::max<size_t>(buffer_size, 1));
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

  BatchedDirective batch[kBatch];

  auto write = [&](size_t from, size_t to) {
    if (out->Write({buf.data() + from, to - from})) return true;
    *err = "Cannot write output.";
    return false;
  };

  for (;;) {
    const char* b = buf.data();
    // Directive lines are taken in batches: each lookup reads memory in
    // three dependent steps, and fetching every step for the whole batch
    // before using any lets the cache misses overlap.
    for (;;) {
      size_t count = 0;
      while (count < kBatch) {
        if (directive == kNone) {
          const char* hit = Find(b + scan, end - scan, kInsertMarker);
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
      for (int stage = 1; stage < 3; ++stage) {
        for (size_t i = 0; i < count; ++i) {
          PrefetchLookup(library, batch[i].hash, stage);
        }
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
          *err = "Cannot write output.";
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

    if (missing) count_to(begin);
    ptrdiff_t moved = buf.Keep(begin, end);
    begin += moved;
    end += moved;
    scan += moved;
    counted = begin;
    if (directive != kNone) directive += moved;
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
