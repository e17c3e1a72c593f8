#include "tests/runners.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "merge/parallel.h"

namespace korvane {

namespace {

Runner Stream(size_t piece, size_t buffer) {
  return {"a stream read " + std::to_string(piece) + " bytes at a time into " +
              std::to_string(buffer) + " bytes",
          [=](std::string_view input, const Expansion& expansion, Sink* out,
              Error* error) {
            StringSource source(input, piece);
            Expansion e = expansion;
            e.plan.read_size = buffer;
            return ExpandStream(&source, e, out, error);
          }};
}

// Runs |expand| over a memory file that holds |input|.
bool OverMemoryFile(std::string_view input, Error* error,
                    const std::function<bool(int fd)>& expand) {
  int fd = MemoryFile(input);
  if (fd < 0) {
    *error = Error::kInputUnopenable;
    return false;
  }
  bool ok = expand(fd);
  close(fd);
  return ok;
}

Runner Mapped(size_t window) {
  return {"one mapped window of " + std::to_string(window) + " bytes",
          [=](std::string_view input, const Expansion& expansion, Sink* out,
              Error* error) {
            return OverMemoryFile(input, error, [&](int fd) {
              Expansion e = expansion;
              e.plan.window_size = window;
              return ExpandMapped(fd, input.size(), e, out, error);
            });
          }};
}

// The chunks' bounds do not depend on the threads, so most chunked runners
// use none: the fuzzer stays quick.
// |first| of the workers start with the first chunk, the others as the
// writer finds expanding holds it back.
Runner Chunked(size_t workers, size_t chunk, size_t max_line,
               size_t writes = SIZE_MAX, size_t first = 0) {
  return {"chunks of " + std::to_string(chunk) + " bytes, lines up to " +
              std::to_string(max_line) + ", " + std::to_string(workers) +
              " workers" +
              (first == 0 ? std::string()
                          : ", " + std::to_string(first) + " from the start") +
              (writes == SIZE_MAX
                   ? std::string()
                   : ", " + std::to_string(writes) + " writes of blocks"),
          [=](std::string_view input, const Expansion& expansion, Sink* out,
              Error* error) {
            return OverMemoryFile(input, error, [&](int fd) {
              Expansion e = expansion;
              e.plan.workers = workers;
              e.plan.chunk_size = chunk;
              e.plan.max_line = max_line;
              e.plan.first_workers = first;
              if (writes != SIZE_MAX) e.plan.chunk_writes = writes;
              return ExpandInChunks(fd, input.size(), e, out, error);
            });
          }};
}

// A stream that, every other time it is asked, holds nothing yet: like a
// pipe whose writer is slower than korvane.
class HesitantSource : public StringSource {
 public:
  using StringSource::StringSource;
  bool Ready() override { return ready_ = !ready_; }

 private:
  bool ready_ = false;
};

// A stream that gives |piece| bytes at a time, read |chunk| bytes at a
// time into chunks of whole lines; a |hesitant| one is often not ready to
// be read. |first| of the workers start with the first chunk; a chunk makes
// |writes| writes of rewritten blocks before it leaves the rest to the
// writer.
Runner StreamChunked(size_t workers, size_t piece, size_t chunk,
                     size_t max_line, bool hesitant = false, size_t first = 0,
                     size_t writes = SIZE_MAX) {
  return {std::string(hesitant ? "a hesitant" : "a") + " stream giving " +
              std::to_string(piece) + " bytes at a time, read " +
              std::to_string(chunk) + " at a time into chunks, lines up to " +
              std::to_string(max_line) + ", " + std::to_string(workers) +
              " workers" +
              (first == 0 ? std::string()
                          : ", " + std::to_string(first) + " from the start") +
              (writes == SIZE_MAX
                   ? std::string()
                   : ", " + std::to_string(writes) + " writes of blocks"),
          [=](std::string_view input, const Expansion& expansion, Sink* out,
              Error* error) {
            HesitantSource hesitant_source(input, piece);
            StringSource steady_source(input, piece);
            Source& source = hesitant ? static_cast<Source&>(hesitant_source)
                                      : steady_source;
            Expansion e = expansion;
            e.plan.workers = workers;
            e.plan.chunk_size = chunk;
            e.plan.max_line = max_line;
            e.plan.first_workers = first;
            if (writes != SIZE_MAX) e.plan.chunk_writes = writes;
            return ExpandStreamInChunks(&source, e, out, error);
          }};
}

// Bytes before the input in a file that starts past its first byte: a
// directive and a line without its end, which must neither be merged nor
// end the input's first line.
constexpr std::string_view kBefore = "#####INSERT a\nbefore ";

// Runs |expand| over a memory file that holds |skipped| bytes, then |input|,
// open at the input's first byte, as standard input is where a shell read
// a line of the file first. The offset must end up past the input, as a
// read of it to its end would leave it.
bool PastMemoryFileStart(std::string_view input, size_t skipped, Error* error,
                         const std::function<bool(int fd)>& expand) {
  std::string text;
  while (text.size() < skipped) text += kBefore;
  text.resize(skipped);
  text += input;
  return OverMemoryFile(text, error, [&](int fd) {
    if (lseek(fd, static_cast<off_t>(skipped), SEEK_SET) < 0) {
      *error = Error::kInputUnreadable;
      return false;
    }
    const bool ok = expand(fd);
    if (ok && lseek(fd, 0, SEEK_CUR) < static_cast<off_t>(text.size())) {
      *error = Error::kInputUnreadable;
      return false;
    }
    return ok;
  });
}

// The input |skipped| bytes into its file, through the path that
// ExpandInput picks with |plan|: small chunks make it pick the chunks, so
// that their offsets from the file's start and the window that follows
// them start where the input does.
Runner PastStart(size_t skipped, const InputPlan& plan) {
  return {"a file that starts " + std::to_string(skipped) +
              " bytes in, chunks of " + std::to_string(plan.chunk_size) +
              " bytes (" + std::to_string(plan.min_chunks) +
              " at least), windows of " + std::to_string(plan.window_size) +
              ", " + std::to_string(plan.workers) + " workers" +
              (plan.first_worker_if_idle ? ", one from the start if idle" : ""),
          [=](std::string_view input, const Expansion& expansion, Sink* out,
              Error* error) {
            return PastMemoryFileStart(input, skipped, error, [&](int fd) {
              Expansion e = expansion;
              e.plan = plan;
              return ExpandInput(fd, e, out, error);
            });
          }};
}

// The path that ExpandInput picks for a memory file, with the default plan.
Runner Chosen() {
  return {"the path chosen for a file",
          [](std::string_view input, const Expansion& expansion, Sink* out,
             Error* error) {
            return OverMemoryFile(input, error, [&](int fd) {
              return ExpandInput(fd, expansion, out, error);
            });
          }};
}

// A few runners, for the fuzzer, whose sizes vary with |seed|.
std::vector<Runner> QuickPaths(size_t seed) {
  std::vector<Runner> runners;
  runners.push_back(Stream(1 + seed % 7, 1 + seed % 13));
  runners.push_back(Stream(1 + seed % 7, 128 * 1024));
  runners.push_back(Stream(1 << 20, 1 + seed % 13));
  runners.push_back(Stream(1 << 20, 128 * 1024));
  runners.push_back(Mapped(4096));
  // A window that moves on every few lines, at places that vary.
  runners.push_back(Mapped(1 + seed % 97));
  runners.push_back(Chunked(2, 1 + seed % 5, 1 << 20));
  runners.push_back(Chunked(0, 64, 1 << 20));
  runners.push_back(Chunked(0, 8, 16));
  // Chunks that leave most rewritten blocks to the writer.
  runners.push_back(Chunked(1, 16 + seed % 32, 1 << 20, seed % 4));
  runners.push_back(Chunked(2, 1 + seed % 9, 1 << 20, SIZE_MAX, 1));
  runners.push_back(StreamChunked(0, 1 + seed % 7, 1 + seed % 11, 32));
  runners.push_back(StreamChunked(2, 1 + seed % 5, 64, 1 << 20));
  runners.push_back(StreamChunked(2, 1 + seed % 3, 1 + seed % 11, 64, true,
                                  seed % 2, seed % 4));
  runners.push_back(Chosen());
  // The input past its file's first byte, on each path ExpandInput picks:
  // the mapped window (which starts at the page before the input, and so
  // moves on soon), the chunks, by one thread or several, one of which
  // may start at once if a CPU is idle.
  runners.push_back(PastStart(1 + seed % 4100, {}));
  runners.push_back(
      PastStart(seed % 4099, {.chunk_size = 1 + seed % 23,
                              .min_chunks = 1 + seed % 3,
                              .max_line = 8 + seed % 40,
                              .workers = seed % 3,
                              .first_workers = seed % 2,
                              .first_worker_if_idle = seed % 4 == 1}));
  runners.push_back(PastStart(4096 - seed % 7, {.chunk_size = 64,
                                                .min_chunks = 1,
                                                .workers = 2,
                                                .first_worker_if_idle = true,
                                                .chunk_writes = seed % 3}));
  return runners;
}

// Every size that has found a fault, for the unit tests.
std::vector<Runner> ThoroughPaths() {
  std::vector<Runner> runners;
  for (size_t buffer : {size_t{1}, size_t{16}, size_t{128 * 1024}}) {
    for (size_t piece : {1, 2, 3, 5, 11, 64, 1 << 20}) {
      runners.push_back(Stream(piece, buffer));
    }
  }
  for (size_t window : {size_t{1}, size_t{8192}, size_t{4 << 20}}) {
    runners.push_back(Mapped(window));
  }
  for (size_t workers : {0, 3}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
      runners.push_back(Chunked(workers, chunk, 3 * chunk));
    }
  }
  for (size_t writes : {0, 1, 5}) {
    runners.push_back(Chunked(2, 32, 1 << 20, writes));
  }
  for (size_t chunk : {size_t{1}, size_t{64}}) {
    runners.push_back(Chunked(3, chunk, 1 << 20, SIZE_MAX, 2));
  }
  for (size_t workers : {0, 3}) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
        runners.push_back(StreamChunked(workers, piece, chunk, 3 * chunk));
      }
    }
  }
  for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    runners.push_back(StreamChunked(3, piece, 7, 21, true));
    runners.push_back(StreamChunked(3, piece, 5, 1 << 20, true, 2));
  }
  // Stream chunks that leave most rewritten blocks to the writer.
  for (size_t writes : {0, 1, 5}) {
    runners.push_back(StreamChunked(2, 3, 32, 1 << 20, true, 1, writes));
  }
  // Many workers, all from the start, on chunks so small that the places
  // fill up: workers wait for room while the writer frees places one by one.
  runners.push_back(Chunked(12, 7, 21, SIZE_MAX, 12));
  for (size_t piece : {size_t{1}, size_t{1} << 20}) {
    runners.push_back(StreamChunked(12, piece, 7, 21, false, 12));
  }
  runners.push_back(Chosen());
  // Past the file's start: a page's worth, just short of one, just past it.
  for (size_t skipped : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}}) {
    runners.push_back(PastStart(skipped, {}));
  }
  for (size_t workers : {0, 3}) {
    runners.push_back(PastStart(4095, {.chunk_size = 7,
                                       .min_chunks = 1,
                                       .max_line = 21,
                                       .workers = workers,
                                       .first_worker_if_idle = true}));
  }
  return runners;
}

}  // namespace

std::vector<Runner> EveryPath(Coverage coverage, size_t seed) {
  return coverage == Coverage::kQuick ? QuickPaths(seed) : ThoroughPaths();
}

int MemoryFile(std::string_view text) {
  int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) {
      close(fd);
      return -1;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace korvane
