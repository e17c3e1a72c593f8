// Allocations that fail on request, in every thread: the test executable
// that links failing_allocator.cc replaces operator new in all its forms,
// and wraps korvane's calls of aligned_alloc, mmap, mremap,
// posix_spawn_file_actions_adddup2 and pthread_create (see CMakeLists.txt),
// so that a test can make the Nth allocation of a merge fail and see what
// the merge does then.
#pragma once

#include <cstdint>

namespace korvane::failing {

/// Which allocations are counted.
enum class Counted {
  kAll,           ///< of every thread
  kOtherThreads,  ///< of every thread but the one that starts counting
};

/// Which of them fail.
enum class Fails {
  kOne,         ///< the one counted as |fail_at|
  kFromThenOn,  ///< that one and every later one: memory stays short
};

/// From now on, counts the allocations that |counted| names, and makes the
/// |fail_at|th of them (from 1) fail, or every one from it on: operator new
/// throws bad_alloc (or returns null, for its nothrow forms), aligned_alloc
/// returns null, mmap and mremap return MAP_FAILED with ENOMEM. A |fail_at|
/// of 0 fails none.
void StartCounting(Counted counted, uint64_t fail_at,
                   Fails fails = Fails::kOne);

/// Stops counting, and returns how many allocations were counted.
uint64_t StopCounting();

/// From now on, lets the first |starts| pthread_create calls of the engine
/// start their threads and fails every later one with EAGAIN, as the
/// system does when it is out of threads or of memory for their stacks.
/// UINT64_MAX fails none.
void FailThreadStartsAfter(uint64_t starts);

}  // namespace korvane::failing
