#include "app/texts.h"

namespace korvane {

namespace {

struct Entry {
  unsigned id;
  std::string_view text;
};

constexpr Entry kTable[] = {
    {kUsageText, "Usage: Korvane input reference > output"},
};

}  // namespace

std::string_view LoadText(unsigned id) {
  for (const Entry& entry : kTable) {
    if (entry.id == id) return entry.text;
  }
  return {};
}

}  // namespace korvane
