#include "merge/merge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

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

// True when reading |fd| would read what is written to |output|: the same
// regular file, with bytes left to read, and writes that land at its end
// (appending) or among them. The input is read only up to the size it has
// now, so writes past that are harmless.
bool ReadsItsOutput(int fd, const OutputFileId& output) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != output.device || st.st_ino != output.inode) {
    return false;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (st.st_size <= std::max<off_t>(at, 0)) return false;
  return output.append || output.offset < static_cast<uint64_t>(st.st_size);
}

// Closes what OpenForReading opened; standard input stays open.
void CloseAfterReading(int fd) {
  if (fd != STDIN_FILENO) ::close(fd);
}

// Reads the whole reference at |path| into |*text| and the blocks in it
// into |*library|, and tells its flaws.
bool LoadLibrary(const char* path, size_t cpus, const MergeEvents& events,
                 FileText* text, BlockLibrary* library, Error* error) {
  int fd = OpenForReading(path);
  if (fd < 0) {
    *error = Error::kReferenceUnopenable;
    return false;
  }
  bool read_ok = false;
  std::vector<Warning> warnings;
  try {
    read_ok = ReadAll(fd, text, cpus);
    if (read_ok) {
      LoadReferenceInParallel(text->view(), library, &warnings,
                              {.threads = cpus});
    }
  } catch (const std::bad_alloc&) {
    read_ok = false;  // a reference too large to hold cannot be read
  }
  CloseAfterReading(fd);
  if (!read_ok) {
    *error = Error::kReferenceUnreadable;
    return false;
  }
  if (events.warning) {
    for (const Warning& w : warnings) events.warning(w);
  }
  return true;
}

// Expands the input at |path| with |library| into |out|.
bool ExpandFile(const char* path, const BlockLibrary& library, size_t cpus,
                const MergeEvents& events, Sink* out, Error* error) {
  int fd = OpenForReading(path);
  if (fd < 0) {
    *error = Error::kInputUnopenable;
    return false;
  }
  if (events.output != nullptr && ReadsItsOutput(fd, *events.output)) {
    CloseAfterReading(fd);
    *error = Error::kInputIsOutput;
    return false;
  }
  bool ok = false;
  try {
    if (Mappable(fd)) {
      ok = ExpandInParallel(fd, library, out, events.missing, error,
                            {.workers = Workers(library, cpus)});
    } else {
      FdSource input(fd);
      ok = ExpandInput(&input, library, out, events.missing, error);
    }
  } catch (const std::bad_alloc&) {
    // What was merged before stays: the sink keeps it.
    *error = Error::kInputUnreadable;
    ok = false;
  }
  CloseAfterReading(fd);
  return ok;
}

}  // namespace

bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeEvents& events, Error* error) {
  const size_t cpus = UsableCpus(kMaxThreads);
  // Block texts are views into this one copy of the reference file.
  FileText reference;
  BlockLibrary library;
  return LoadLibrary(referencePath, cpus, events, &reference, &library,
                     error) &&
         ExpandFile(inputPath, library, cpus, events, out, error);
}

}  // namespace korvane
