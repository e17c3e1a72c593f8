// Micro-benchmarks of the engine's mechanisms that bench/run cannot tell
// apart: the marker search's two loops, and reading a large reference in
// slices by several threads or in one. Each pair runs side by side here.
// And how a pipe's long line, given slowly, costs as it grows.
//
//   build-bench/korvane_engine_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "merge/chunk_input.h"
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

// A stream that gives a line of |line| bytes, |piece| at a time, and holds
// nothing more after each piece until a read waits for the next: a
// producer slower than korvane.
class SlowLine : public Source {
 public:
  SlowLine(size_t line, size_t piece) : left_(line), piece_(piece) {}
  bool Read(char* buf, size_t size, size_t* got) override {
    *got = std::min({size, piece_, left_});
    memset(buf, 'x', *got);
    left_ -= *got;
    if (left_ == 0 && *got > 0) buf[*got - 1] = '\n';
    ready_ = false;
    return true;
  }
  bool Ready() override { return ready_ || left_ == 0; }

 private:
  size_t left_;
  size_t piece_;
  bool ready_ = true;
};

// Cuts one line of the given size, which comes 4 KiB at a time, as the
// threaded stream path does: each call waits for one piece and makes no
// chunk until the line is whole. The cost of a line should grow with its
// length, not with its square.
void BM_SlowLine(benchmark::State& state) {
  const size_t line = static_cast<size_t>(state.range(0));
  ChunkInput input;
  for (auto _ : state) {
    SlowLine source(line, 4096);
    StreamCutter cutter(&source, 256 << 10, 1 << 20);
    size_t size = 0;
    bool last = false;
    while (size == 0 && !last) {
      if (!cutter.Next(&input, true, &size, &last)) {
        state.SkipWithError("read failed");
        break;
      }
    }
    benchmark::DoNotOptimize(input.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line));
}
BENCHMARK(BM_SlowLine)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1000 << 10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
