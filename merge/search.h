// Fast search for the markers in large buffers.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

/// The first occurrence of |needle| (two bytes or more) in [p, p + n), or
/// nullptr. Unlike memmem it does no work per call before searching, which
/// matters when it is called once a line.
const char* Find(const char* p, size_t n, std::string_view needle);

}  // namespace korvane
