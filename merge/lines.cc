#include "merge/lines.h"

namespace korvane {

namespace {

// Spelled out: string_view's find_first_of would call memchr once a byte.
bool IsDelimiter(char c) { return c == ' ' || c == '\t' || c == '\n'; }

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

std::string_view SecondToken(std::string_view content) {
  const char* p = content.data();
  const char* end = p + content.size();
  while (p < end && IsDelimiter(*p)) ++p;   // before the first token
  while (p < end && !IsDelimiter(*p)) ++p;  // the first token
  while (p < end && IsDelimiter(*p)) ++p;
  const char* second = p;
  while (p < end && !IsDelimiter(*p)) ++p;
  return std::string_view(second, static_cast<size_t>(p - second));
}

}  // namespace korvane
