// How much memory a test may still take, so that a test that needs more
// than the machine has can say so rather than be killed halfway.
#pragma once

#include <cstdint>

namespace korvane::testing {

/// The bytes of memory this process and its children may still take: what
/// the kernel counts as available, or less where a memory cgroup (v1 or v2)
/// that holds this process, or one above it, allows less. Page cache counts
/// as room, since the kernel reclaims it; without swap, nothing else does.
uint64_t AvailableMemory();

}  // namespace korvane::testing
