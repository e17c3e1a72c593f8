/*
 * Replaces the global operator new and delete and wraps several C library calls, so that a chosen
 * allocation or thread start can be made to fail on demand. StartCounting arms a process-wide
 * counter, and the allocating hooks ask AllocationFails before they reach the real allocator, so
 * they all share one numbering. A refusal takes the form its caller expects: bad_alloc, null,
 * MAP_FAILED with errno, or an error number. StopCounting disarms and returns the total. Thread
 * starts draw on a separate budget, which applies whether or not counting is armed.
 */
#include "tests/failing_allocator.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvane::failing {

namespace {

// Shared by every thread of the process, which is the point: the engine's
// threads allocate through the same operator new as the test's.
std::atomic<bool> armed{false};
std::atomic<bool> others_only{false};
std::atomic<bool> from_then_on{false};
std::atomic<uint64_t> counted{0};
std::atomic<uint64_t> fail_at{0};
// UINT64_MAX means no limit, so thread starts succeed until FailThreadStartsAfter sets a smaller
// number.
std::atomic<uint64_t> thread_starts_left{UINT64_MAX};
// A plain variable, not an atomic: it is written before armed becomes true and read only after
// armed was seen true.
pthread_t owner;

}  // namespace

void StartCounting(Counted which, uint64_t n, Fails fails) {
  owner = pthread_self();
  others_only.store(which == Counted::kOtherThreads);
  from_then_on.store(fails == Fails::kFromThenOn);
  counted.store(0);
  // Zero never matches an allocation, so with it the run only counts.
  fail_at.store(n);
  // Comes last, so that a thread which sees the switch go on also sees the settings stored above.
  armed.store(true);
}

uint64_t StopCounting() {
  armed.store(false);
  // A thread already past the armed check can still add one after this load, so the total is exact
  // only once the other threads have stopped allocating.
  return counted.load();
}

void FailThreadStartsAfter(uint64_t starts) {
  thread_starts_left.store(starts);
}

// True when the allocation being made now is to fail.
bool AllocationFails() {
  if (!armed.load()) return false;
  // Leaves the owner's allocations out of the count as well as out of the failures, so they don't
  // shift the numbering.
  if (others_only.load() && pthread_equal(pthread_self(), owner)) return false;
  // Numbers start at 1, and the atomic add gives concurrent allocations distinct ones. Failed
  // allocations use up a number too.
  const uint64_t n = counted.fetch_add(1) + 1;
  const uint64_t at = fail_at.load();
  // With at = 3, allocations 1 and 2 succeed and 3 fails; 4 succeeds again unless from_then_on is
  // set.
  return at != 0 && (n == at || (n > at && from_then_on.load()));
}

bool ThreadStartFails() {
  uint64_t left = thread_starts_left.load();
  // A failed exchange reloads left and tries again; a successful one keeps the value from before
  // the decrement. With a budget of 2, two calls see 2 and 1 and go ahead, and the third sees 0
  // and fails, as do later ones until the budget is reset.
  while (left != UINT64_MAX && left > 0 &&
         !thread_starts_left.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

}  // namespace korvane::failing

namespace {

using korvane::failing::AllocationFails;

void* Allocate(size_t size) {
  if (AllocationFails()) return nullptr;
  // malloc(0) may return null, which OrThrow would take for a failure, so at least one byte is
  // asked for.
  return malloc(std::max<size_t>(size, 1));
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  if (AllocationFails()) return nullptr;
  void* p = nullptr;
  // posix_memalign rejects alignments below the size of a pointer: with 8-byte pointers, a request
  // for 4 becomes 8.
  const size_t alignment = std::max(static_cast<size_t>(align), sizeof(void*));
  if (posix_memalign(&p, alignment, std::max<size_t>(size, 1)) != 0) {
    return nullptr;
  }
  return p;
}

// Throws at once, without calling an installed new-handler, so one failed allocation is not
// retried.
void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](size_t size) { return OrThrow(Allocate(size)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new(size_t size, std::align_val_t align) {
  return OrThrow(AllocateAligned(size, align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return OrThrow(AllocateAligned(size, align));
}
void* operator new(size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}

// free takes memory from both malloc and posix_memalign, so the delete forms can ignore size and
// alignment. None of them touches the count.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  free(p);
}

// The linker sends the engine's calls of these here (--wrap), and the
// __real_ names to the C library's.
extern "C" {

void* __real_aligned_alloc(size_t alignment, size_t size);
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  if (AllocationFails()) return nullptr;
  return __real_aligned_alloc(alignment, size);
}

// With _FILE_OFFSET_BITS=64 the C library's headers may call mmap64 for
// mmap: both are wrapped, each with its own offset type.
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  long offset);
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  long offset) {
  if (AllocationFails()) {
    errno = ENOMEM;
    // mmap reports failure with MAP_FAILED, not null, and the reason in errno.
    return MAP_FAILED;
  }
  return __real_mmap(addr, length, prot, flags, fd, offset);
}
void* __real_mmap64(void* addr, size_t length, int prot, int flags, int fd,
                    int64_t offset);
void* __wrap_mmap64(void* addr, size_t length, int prot, int flags, int fd,
                    int64_t offset) {
  if (AllocationFails()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __real_mmap64(addr, length, prot, flags, fd, offset);
}

void* __real_mremap(void* old, size_t old_size, size_t new_size, int flags,
                    ...);
void* __wrap_mremap(void* old, size_t old_size, size_t new_size, int flags,
                    ...) {
  // Refused before the real call, so the old mapping stays as it was.
  if (AllocationFails()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* new_address = nullptr;
  // The fifth argument is read only when MREMAP_FIXED promises it; reading one that was not passed
  // would be undefined.
  if ((flags & MREMAP_FIXED) != 0) {
    va_list args;
    va_start(args, flags);
    new_address = va_arg(args, void*);
    va_end(args);
  }
  return __real_mremap(old, old_size, new_size, flags, new_address);
}

// Adding an action allocates, and fails with ENOMEM where it cannot.
int __real_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions,
                                            int fd, int new_fd);
int __wrap_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions,
                                            int fd, int new_fd) {
  // This call returns its error number directly instead of setting errno.
  if (AllocationFails()) return ENOMEM;
  return __real_posix_spawn_file_actions_adddup2(actions, fd, new_fd);
}

int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg);
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg) {
  // Uses the thread budget, not AllocationFails, so a start takes no allocation number here.
  // EAGAIN is what pthread_create returns when it lacks the resources for another thread.
  if (korvane::failing::ThreadStartFails()) return EAGAIN;
  return __real_pthread_create(thread, attr, start, arg);
}

}  // extern "C"
