#include "merge/lines.h"

namespace korvane {

namespace {
constexpr std::string_view kDelimiters = " \t\n";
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
  size_t first = content.find_first_not_of(kDelimiters);
  if (first == std::string_view::npos) return {};
  size_t gap = content.find_first_of(kDelimiters, first);
  if (gap == std::string_view::npos) return {};
  size_t second = content.find_first_not_of(kDelimiters, gap);
  if (second == std::string_view::npos) return {};
  size_t after = content.find_first_of(kDelimiters, second);
  if (after == std::string_view::npos) after = content.size();
  return content.substr(second, after - second);
}

}  // namespace korvane
