#include "merge/gather.h"

#include <bit>
#include <cstring>

#include "merge/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

// Room CopyLine may store past what it copies.
constexpr size_t kOverrun = 16;

// Copies [p, end) up to and including its first line feed, or all of it
// when it has none, to |out|, and tells how many bytes that is. Sixteen
// bytes at a time, finding the line feed as it copies: it may store up to
// kOverrun - 1 bytes more, which |out| must have room for, but never reads
// past |end|.
size_t CopyLine(const char* p, const char* end, char* out) {
  size_t n = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - (p + n) >= 16; n += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
    if (mask != 0) return n + static_cast<size_t>(std::countr_zero(mask)) + 1;
  }
#endif
  const size_t left = static_cast<size_t>(end - (p + n));
  const void* found = memchr(p + n, '\n', left);
  const size_t rest =
      found == nullptr
          ? left
          : static_cast<size_t>(static_cast<const char*>(found) - (p + n)) + 1;
  memcpy(out + n, p + n, rest);
  return n + rest;
}

}  // namespace

GatherSink::GatherSink(size_t arena_size, size_t copy_below)
    // Left uninitialised: only the bytes written are ever read.
    : arena_(new char[arena_size]),
      arena_size_(arena_size),
      copy_below_(copy_below) {}

bool GatherSink::Write(std::string_view data) {
  if (data.empty()) return true;
  if (data.size() < copy_below_ && data.size() <= arena_size_ - used_) {
    char* at = arena_.get() + used_;
    memcpy(at, data.data(), data.size());
    Copied(at, data.size());
    return true;
  }
  pieces_.push_back(data);
  return true;
}

bool GatherSink::WriteIndented(std::string_view text, std::string_view blanks,
                               size_t* lines) {
  const char* p = text.data();
  const char* const end = p + text.size();
  char* const at = arena_.get() + used_;
  char* out = at;
  // A line at a time, while the arena holds the rest of the text with the
  // blanks and what CopyLine may overrun: a line is short, then, so it
  // would be copied too.
  while (p != end) {
    const size_t left = static_cast<size_t>(end - p);
    const size_t free = arena_size_ - used_ - static_cast<size_t>(out - at);
    if (left >= copy_below_ || blanks.size() + left + kOverrun > free) break;
    if (!OnlyALineEnd({p, left})) {
      memcpy(out, blanks.data(), blanks.size());
      out += blanks.size();
    }
    const size_t n = CopyLine(p, end, out);
    p += n;
    out += n;
    ++*lines;
  }
  if (out != at) Copied(at, static_cast<size_t>(out - at));
  return p == end ||
         Sink::WriteIndented({p, static_cast<size_t>(end - p)}, blanks, lines);
}

void GatherSink::Copied(char* at, size_t size) {
  used_ += size;
  if (pieces_.size() > unbroken_from_ &&
      pieces_.back().data() + pieces_.back().size() == at) {
    pieces_.back() = {pieces_.back().data(), pieces_.back().size() + size};
  } else {
    pieces_.push_back({at, size});
  }
}

bool GatherSink::Flush() {
  flushed_ = true;
  return true;
}

void GatherSink::Clear() {
  used_ = 0;
  pieces_.clear();
  unbroken_from_ = 0;
  flushed_ = false;
}

}  // namespace korvane
