// Micro-benchmarks of the engine's mechanisms that bench/run cannot tell
// apart: the marker search's two loops, and reading a large reference in
// slices by several threads or in one. Each pair runs side by side here.
//
//   build-bench/korvane_engine_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "merge/io.h"
#include "merge/search.h"

namespace korvane {
namespace {

// Prose without markers, so that a search runs through all of it.
std::string Prose(size_t size) {
  static const char* const kWords[] = {"the",   "quick",  "brown", "fox",
                                       "jumps", "over",   "#",     "lazy",
                                       "dog",   "INSERT", "##",    "text"};
  std::string text;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  while (text.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text += kWords[state % 12];
    text += state % 9 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// Searches one stretch of |range| bytes again and again (in the cache), or
// a stretch as large as memory allows (from memory): the arguments are the
// stretch's size and whether to use the AVX2 loop.
void BM_Find(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool wide = state.range(1) != 0;
  const std::string text = Prose(size);
  for (auto _ : state) {
    const char* hit =
        wide ? Find(text.data(), text.size(), "#####INSERT")
             : FindWithSse2(text.data(), text.size(), "#####INSERT");
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(wide ? "as this CPU runs it" : "SSE2 only");
}
BENCHMARK(BM_Find)
    ->ArgsProduct({{256 << 10, 256 << 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Reads an 80 MiB file on tmpfs, as large as the 1M-block reference of
// bench/run, with the given number of threads.
void BM_ReadAll(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  int fd = memfd_create("reference", MFD_CLOEXEC);
  const std::string text = Prose(80 << 20);
  if (fd < 0 || write(fd, text.data(), text.size()) !=
                    static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot make the file");
    return;
  }
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    FileText read;
    if (!ReadAll(fd, &read, threads)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read.view().data());
  }
  close(fd);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAll)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(13)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
