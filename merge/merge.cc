#include "merge/merge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "merge/block_library.h"
#include "merge/expand.h"
#include "merge/parallel.h"
#include "merge/threads.h"

namespace korvane {

namespace {

// Threads beyond these wait on memory, or on the one thread that writes.
constexpr size_t kMaxThreads = 13;
constexpr size_t kMaxWorkers = 4;
// Lookups in an index larger than this mostly wait on memory: more workers
// keep more of them in flight.
constexpr size_t kLargeIndex = 8 << 20;
constexpr size_t kMaxWorkersForLargeIndex = 12;

// Threads to expand the input with, besides the one that writes.
size_t Workers(const BlockLibrary& library, size_t cpus) {
  size_t most = library.index.size() * sizeof(BlockLibrary::Slot) > kLargeIndex
                    ? kMaxWorkersForLargeIndex
                    : kMaxWorkers;
  return std::min(cpus, most + 1) - 1;
}

bool IsStandardInput(const char* path) { return path[0] == '-' && !path[1]; }

int OpenForReading(const char* path) {
  if (IsStandardInput(path)) return STDIN_FILENO;
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Regular files are mapped rather than read, if the kernel lets them be:
// some, such as those under /proc, report no size or refuse mmap, and are
// read like pipes.
bool Mappable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return false;
  }
  void* probe = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, 1);
  return true;
}

// Closes what OpenForReading opened; standard input stays open.
void CloseAfterReading(int fd) {
  if (fd != STDIN_FILENO) ::close(fd);
}

}  // namespace

bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeEvents& events, Error* error) {
  // Block texts are views into this one copy of the reference file.
  FileText reference;
  int fd = OpenForReading(referencePath);
  if (fd < 0) {
    *error = Error::kReferenceUnopenable;
    return false;
  }
  const size_t cpus = UsableCpus(kMaxThreads);
  bool read_ok = ReadAll(fd, &reference, cpus);
  CloseAfterReading(fd);
  if (!read_ok) {
    *error = Error::kReferenceUnreadable;
    return false;
  }

  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReferenceInParallel(reference.view(), &library, &warnings,
                          {.threads = cpus});
  if (events.warning) {
    for (const Warning& w : warnings) events.warning(w);
  }

  fd = OpenForReading(inputPath);
  if (fd < 0) {
    *error = Error::kInputUnopenable;
    return false;
  }
  bool ok =
      Mappable(fd)
          ? ExpandInParallel(fd, library, out, events.missing, error,
                             {.workers = Workers(library, cpus)})
          : [&] {
              FdSource input(fd);
              return ExpandInput(&input, library, out, events.missing, error);
            }();
  CloseAfterReading(fd);
  return ok;
}

}  // namespace korvane
