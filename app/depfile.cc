#include "app/depfile.h"

namespace korvane {

namespace {

bool AppendEscaped(std::string_view path, std::string* out) {
  size_t backslashes = 0;  // right before the byte at hand
  for (char c : path) {
    switch (c) {
      case '\n':
        return false;
      case ' ':
        // 2N+1 backslashes and a space read as N backslashes and a space.
        out->append(backslashes + 1, '\\');
        break;
      case '#':
        *out += '\\';
        break;
      case '$':
        *out += '$';
        break;
    }
    *out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // Backslashes before the space that ends a name would escape it.
  return backslashes == 0;
}

}  // namespace

bool DependencyText(std::string_view target,
                    const std::vector<std::string_view>& prerequisites,
                    std::string* text) {
  text->clear();
  if (!AppendEscaped(target, text)) return false;
  *text += ':';
  for (std::string_view path : prerequisites) {
    if (path == "-") continue;
    *text += ' ';
    if (!AppendEscaped(path, text)) return false;
  }
  *text += '\n';
  return true;
}

}  // namespace korvane
