#include "merge/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "merge/cgroup.h"

namespace korvane {

void* ThreadGroup::Run(void* group_and_index) {
  auto* arg = static_cast<std::pair<ThreadGroup*, size_t>*>(group_and_index);
  try {
    arg->first->task_(arg->second);
  } catch (const std::bad_alloc&) {
    // Nothing may leave a thread's start routine: the group's caller is
    // told instead.
    arg->first->out_of_memory_ = true;
  }
  return nullptr;
}

size_t ThreadGroup::Start(size_t count, std::function<void(size_t)> task,
                          size_t most) {
  Join();
  task_ = std::move(task);
  // Sized once: each thread holds a pointer to its own element.
  args_.assign(std::max(count, most), {this, 0});
  threads_.reserve(args_.size());
  for (size_t i = 0; i < count && More(); ++i) {
  }
  return threads_.size();
}

bool ThreadGroup::More() {
  const size_t i = threads_.size();
  if (i >= args_.size()) return false;
  args_[i].second = i;
  pthread_t handle;
  if (pthread_create(&handle, nullptr, Run, &args_[i]) != 0) return false;
  threads_.push_back(handle);
  return true;
}

bool ThreadGroup::JoinThreads() {
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
  return !out_of_memory_.exchange(false);
}

void ThreadGroup::Join() {
  if (!JoinThreads()) throw std::bad_alloc();
}

void RunInParallel(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  ThreadGroup group;
  size_t started = group.Start(count - 1, [&task](size_t i) { task(i + 1); });
  task(0);
  for (size_t i = started + 1; i < count; ++i) task(i);
  group.Join();
}

size_t Stretches(size_t n, size_t threads, size_t per_thread) {
  return std::clamp<size_t>(n / std::max<size_t>(per_thread, 1), 1,
                            std::max<size_t>(threads, 1));
}

void RunInStretches(
    size_t n, size_t threads, size_t per_thread,
    const std::function<void(size_t s, size_t begin, size_t end)>& task) {
  const size_t count = Stretches(n, threads, per_thread);
  RunInParallel(count,
                [&](size_t s) { task(s, n * s / count, n * (s + 1) / count); });
}

bool CpuIdle() {
  // The fourth field of /proc/loadavg is "running/existing" tasks, as the
  // scheduler counts them now; the caller is one of the running ones.
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* field = text;
  for (int i = 0; i < 3 && field != nullptr; ++i) {
    field = strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  if (field == nullptr || !isdigit(static_cast<unsigned char>(*field))) {
    return false;
  }
  const unsigned long running = strtoul(field, nullptr, 10);
  // The count is the whole machine's, compared with the CPUs this process
  // may run on: pinned beside busy processes it may miss an idle CPU, but
  // it never sees one that is not there.
  return running < UsableCpus(SIZE_MAX);
}

size_t UsableCpus(size_t most) {
  // The mask takes one call; hardware_concurrency reads a file, which a
  // small merge would notice, and is only asked where the mask is too
  // small for the machine's CPUs.
  cpu_set_t set;
  size_t cpus = sched_getaffinity(0, sizeof set, &set) == 0
                    ? static_cast<size_t>(CPU_COUNT(&set))
                    : std::thread::hardware_concurrency();
  // Read once: a group's limit changes rarely, and never needs a thread
  // more in the middle of a run.
  static const size_t allowed = CgroupCpus();
  if (allowed != 0) cpus = std::min(cpus, allowed);
  return std::clamp<size_t>(cpus, 1, std::max<size_t>(most, 1));
}

}  // namespace korvane
