// Worker threads for the parts of a merge that split into independent work.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace korvane {

/// Threads started together and joined together, at the latest on
/// destruction. Starting one may fail, when the system is out of threads or
/// memory: the caller then does that share of the work itself. A task that
/// runs out of memory ends its thread, and Join() then throws bad_alloc in
/// the caller, as if the caller had run it.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { JoinThreads(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  /// Starts |count| threads running task(0) to task(count - 1), and returns
  /// how many started: those are task(0) to task(started - 1). Makes room
  /// for |most| threads in all (at least |count|), which More starts.
  size_t Start(size_t count, std::function<void(size_t)> task, size_t most = 0);
  /// Starts one more thread, running task(started()), if there is room and
  /// it can start.
  bool More();
  /// How many threads have started.
  size_t started() const { return threads_.size(); }
  /// Waits for every thread started to end.
  void Join();
  /// Join, without telling that a thread ran out of memory: for a caller
  /// that is failing already.
  void JoinQuietly() { JoinThreads(); }

 private:
  static void* Run(void* group_and_index);

  // Waits for the threads, and tells whether one ran out of memory.
  bool JoinThreads();

  std::function<void(size_t)> task_;
  std::vector<pthread_t> threads_;
  std::vector<std::pair<ThreadGroup*, size_t>> args_;
  std::atomic<bool> out_of_memory_ = false;
};

/// True when the tasks running now, the caller among them, are fewer than
/// the CPUs this process may run on: a thread started now would likely find
/// one idle. False when the system does not tell.
bool CpuIdle();

/// Runs task(i) for every i in [0, count): on count - 1 new threads and the
/// calling one, which also runs the tasks whose threads could not start. A
/// task that runs out of memory makes it throw bad_alloc once all are done.
void RunInParallel(size_t count, const std::function<void(size_t)>& task);

/// Into how many stretches RunInStretches cuts |n| items: up to |threads|,
/// of at least |per_thread| items each, and at least one.
size_t Stretches(size_t n, size_t threads, size_t per_thread);

/// Cuts [0, n) into Stretches(n, threads, per_thread) stretches of similar
/// size and runs task(s, begin, end) for each, as RunInParallel does.
void RunInStretches(
    size_t n, size_t threads, size_t per_thread,
    const std::function<void(size_t s, size_t begin, size_t end)>& task);

/// How many threads suit this machine, at most |most|: the CPUs this
/// process may run on, no more than its control groups' CPU limits allow,
/// and at least 1.
size_t UsableCpus(size_t most);

}  // namespace korvane
