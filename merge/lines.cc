#include "merge/lines.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvane {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// Eight bytes at a time, from wherever they lie. Only the word loops of a
// little-endian build use this and the next, so a big-endian one may not.
[[maybe_unused]] uint64_t Load8(const char* p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte of |x| that is zero, and of no other.
[[maybe_unused]] uint64_t ZeroBytes(uint64_t x) {
  return ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;
}

// One comparison and a bit test, where string_view's find_first_of would
// call memchr once a byte.
bool IsDelimiter(char c) {
  constexpr uint64_t kDelimiters =
      (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\n');
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kDelimiters >> u) & 1) != 0;
}

// Where the token at |p| ends: its first delimiter, or |end|. Eight bytes
// at a time: a delimiter is below '!', and the first byte below it in a
// word is found with no branch a byte. Such a byte that is no delimiter
// (a carriage return, say) is stepped over.
const char* TokenEnd(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      const uint64_t word = Load8(p);
      // The lowest byte flagged is the first below '!' (flags above it may
      // be false, from the borrow).
      const uint64_t below = (word - kOnes * '!') & ~word & kHigh;
      if (below == 0) {
        p += 8;
        continue;
      }
      const char* at = p + std::countr_zero(below) / 8;
      if (IsDelimiter(*at)) return at;
      p = at + 1;
    }
  }
  while (p < end && !IsDelimiter(*p)) ++p;
  return p;
}

}  // namespace

std::string_view LineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
  if (line.ends_with('\n')) return line.substr(line.size() - 1);
  return {};
}

std::string_view WithoutLineEnd(std::string_view line) {
  line.remove_suffix(LineEnd(line).size());
  return line;
}

std::string_view LeadingBlanks(std::string_view line) {
  size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time, with no branch a byte: indents are of any
    // length, which a byte loop's exit mispredicts.
    for (; line.size() - n >= 8; n += 8) {
      const uint64_t word = Load8(line.data() + n);
      const uint64_t blank =
          ZeroBytes(word ^ (kOnes * ' ')) | ZeroBytes(word ^ (kOnes * '\t'));
      const uint64_t other = ~blank & kHigh;
      if (other != 0) {
        return line.substr(
            0, n + static_cast<size_t>(std::countr_zero(other)) / 8);
      }
    }
  }
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

std::string_view SecondToken(std::string_view content, size_t in_first) {
  const char* p = content.data() + in_first;
  const char* end = content.data() + content.size();
  if (in_first == 0) {
    while (p < end && IsDelimiter(*p)) ++p;  // before the first token
  }
  p = TokenEnd(p, end);  // the first token
  while (p < end && IsDelimiter(*p)) ++p;
  const char* second = p;
  p = TokenEnd(p, end);
  return std::string_view(second, static_cast<size_t>(p - second));
}

IdAndLineFeed IdAfterMarker(const char* marker, const char* end) {
  const char* p = TokenEnd(marker + kInsertMarker.size(), end);
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* second = p;
  // The ID ends at its delimiter, empty where the line ends first; it ends
  // at a line feed with at most the line's "\r" in it, which the line
  // without its line end does not hold.
  const char* after = TokenEnd(p, end);
  const bool at_newline = after < end && *after == '\n';
  std::string_view id(second, static_cast<size_t>(after - second));
  if (at_newline && id.ends_with('\r')) id.remove_suffix(1);
  const char* newline =
      at_newline ? after
                 : static_cast<const char*>(
                       memchr(after, '\n', static_cast<size_t>(end - after)));
  return {id, newline};
}

}  // namespace korvane
