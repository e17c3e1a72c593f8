// Fast search for the markers in large buffers.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

/// The first occurrence of |needle| (two bytes or more) in [p, p + n), or
/// nullptr. Unlike memmem it does no work per call before searching, which
/// matters when it is called once a line.
const char* Find(const char* p, size_t n, std::string_view needle);

/// Find as it runs on a CPU without AVX2, sixteen positions at a time: for
/// the benchmark that weighs the two loops.
const char* FindWithSse2(const char* p, size_t n, std::string_view needle);

/// Find, with a long text split among up to |threads| threads, which also
/// fault its pages in at once when it is mapped; a short one is searched by
/// the caller's thread alone.
const char* FindInParallel(const char* p, size_t n, std::string_view needle,
                           size_t threads);

/// The last |byte| in [p, p + n), or nullptr, with a long text split among
/// up to |threads| threads as in FindInParallel.
const char* FindLastInParallel(const char* p, size_t n, char byte,
                               size_t threads);

}  // namespace korvane
