#include "merge/lines.h"

#include <cstdint>

namespace korvane {

namespace {

// One comparison and a bit test, where string_view's find_first_of would
// call memchr once a byte.
bool IsDelimiter(char c) {
  constexpr uint64_t kDelimiters =
      (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\n');
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kDelimiters >> u) & 1) != 0;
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

std::string_view SecondToken(std::string_view content, size_t in_first) {
  const char* p = content.data() + in_first;
  const char* end = content.data() + content.size();
  if (in_first == 0) {
    while (p < end && IsDelimiter(*p)) ++p;  // before the first token
  }
  while (p < end && !IsDelimiter(*p)) ++p;  // the first token
  while (p < end && IsDelimiter(*p)) ++p;
  const char* second = p;
  while (p < end && !IsDelimiter(*p)) ++p;
  return std::string_view(second, static_cast<size_t>(p - second));
}

}  // namespace korvane
