// The dependency file that --depfile writes, in make's syntax, which ninja
// reads too (deps = gcc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

/// Sets |*text| to a line "TARGET: PREREQUISITE...", each path escaped as
/// make and ninja unescape it (a space as "\ ", with the backslashes before
/// it doubled, "#" and ":" as "\#" and "\:", "$" as "$$", and in the target
/// "%" as "\%"), leaving out "-", standard input. False for a path that no
/// escape carries: one with a line feed, a tab or another control byte,
/// "|", ";", "[", a quote, "&", "*", "?", "<", ">", "^" or "`", a leading
/// "~", a space at either end, a backslash before "#", ":" or "$" (or "%" in
/// the target), a backslash at its end, "=" in the target or in the first
/// prerequisite written (or in one right after only words such as
/// "export"), "=", "+=", "!=" or "?=" at the start of the prerequisite
/// right after that one (unless it has a space), a prerequisite with ":" at
/// its end,
/// or one with ")" at its end where it or an earlier prerequisite has "("
/// past its first byte.
bool DependencyText(std::string_view target,
                    const std::vector<std::string_view>& prerequisites,
                    std::string* text);

}  // namespace korvane
