// The program's texts, looked up by number.
#pragma once

#include <string_view>

namespace korvane {

/// Entry numbers of the string table.
enum TextId : unsigned {
  kUsageText = 1,
  kHelpText = 2,
};

/// The text of entry |id| of the string table, or "" for an unknown entry.
std::string_view LoadText(unsigned id);

}  // namespace korvane
