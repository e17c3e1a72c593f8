#include "merge/search.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "merge/threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvane {

namespace {

#if defined(__SSE2__) || defined(__x86_64__)
// The middle of a candidate: a few bytes, where calling memcmp costs more
// than comparing.
bool Matches(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
#endif

#if defined(__x86_64__)
// The same filter as below, on thirty-two positions at a time, for CPUs with
// AVX2: long runs of text without directives are scanned twice as fast.
// Returns the match, or nullptr with |*done| set to where the search stands.
__attribute__((target("avx2"))) const char* FindWide(const char* p, size_t n,
                                                     std::string_view needle,
                                                     size_t* done) {
  const size_t m = needle.size();
  const size_t last = m - 1;
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i final = _mm256_set1_epi8(needle[last]);
  size_t i = 0;
  for (; i + last + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + last));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, final))));
    while (mask != 0) {
      size_t k = i + static_cast<size_t>(__builtin_ctz(mask));
      if (Matches(p + k + 1, needle.data() + 1, m - 2)) return p + k;
      mask &= mask - 1;
    }
  }
  *done = i;
  return nullptr;
}
#endif

// Find, from |i| on, sixteen positions at a time where SSE2 allows.
const char* FindFrom(const char* p, size_t n, std::string_view needle,
                     size_t i) {
  const size_t m = needle.size();
#if defined(__SSE2__)
  const size_t last = m - 1;
  // Sixteen candidate positions at a time: those whose first and last bytes
  // both match are checked in full. Text rarely has both, so few are.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i final = _mm_set1_epi8(needle[last]);
  for (; i + last + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + last));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      size_t k = i + static_cast<size_t>(__builtin_ctz(mask));
      if (Matches(p + k + 1, needle.data() + 1, m - 2)) return p + k;
      mask &= mask - 1;
    }
  }
#endif
  const void* hit = memmem(p + i, n - i, needle.data(), m);
  return static_cast<const char*>(hit);
}

}  // namespace

const char* Find(const char* p, size_t n, std::string_view needle) {
  if (n < needle.size()) return nullptr;
  size_t i = 0;
#if defined(__x86_64__)
  // Twice to three times as fast as the SSE2 loop on text in the cache, and
  // a fifth faster on text that is not (bench/engine_bench.cc).
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && n >= 64 + needle.size() - 1) {
    if (const char* hit = FindWide(p, n, needle, &i)) return hit;
  }
#endif
  return FindFrom(p, n, needle, i);
}

const char* FindWithSse2(const char* p, size_t n, std::string_view needle) {
  if (n < needle.size()) return nullptr;
  return FindFrom(p, n, needle, 0);
}

namespace {

// Each thread gets at least this much: less is not worth starting one.
constexpr size_t kMinPart = 4 << 20;

}  // namespace

const char* FindInParallel(const char* p, size_t n, std::string_view needle,
                           size_t threads) {
  threads = std::min(threads, n / kMinPart);
  if (threads <= 1) return Find(p, n, needle);
  // Parts overlap by the needle's length less one, so that a match across
  // two parts is whole in the first.
  std::vector<const char*> hits(threads, nullptr);
  RunInParallel(threads, [&](size_t t) {
    size_t from = n / threads * t;
    size_t to = t + 1 == threads
                    ? n
                    : std::min(n, n / threads * (t + 1) + needle.size() - 1);
    hits[t] = Find(p + from, to - from, needle);
  });
  for (const char* hit : hits) {
    if (hit != nullptr) return hit;
  }
  return nullptr;
}

const char* FindLastInParallel(const char* p, size_t n, char byte,
                               size_t threads) {
  threads = std::min(threads, n / kMinPart);
  if (threads <= 1) return static_cast<const char*>(memrchr(p, byte, n));
  std::vector<const char*> hits(threads, nullptr);
  RunInParallel(threads, [&](size_t t) {
    size_t from = n / threads * t;
    size_t to = t + 1 == threads ? n : n / threads * (t + 1);
    hits[t] = static_cast<const char*>(memrchr(p + from, byte, to - from));
  });
  for (size_t t = threads; t-- > 0;) {
    if (hits[t] != nullptr) return hits[t];
  }
  return nullptr;
}

}  // namespace korvane
