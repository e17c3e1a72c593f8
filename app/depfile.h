// The dependency file that --depfile writes, in make's syntax, which ninja
// reads too (deps = gcc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

/// Sets |*text| to a line "TARGET: PREREQUISITE...", each path escaped as
/// make and ninja unescape it (a space as "\ ", with the backslashes before
/// it doubled, "#" as "\#", "$" as "$$"), leaving out "-", standard input.
/// False for a path that no escape carries: one with a line feed, or with a
/// backslash at its end.
bool DependencyText(std::string_view target,
                    const std::vector<std::string_view>& prerequisites,
                    std::string* text);

}  // namespace korvane
