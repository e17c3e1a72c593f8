#include "merge/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "merge/library.h"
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

// Opens the input at |path| and expands it into |out|.
bool ExpandInputFile(const char* path, const Expansion& expansion,
                     const OutputFileId* output, Sink* out, Error* error) {
  int fd = OpenForReading(path);
  if (fd < 0) {
    *error = Error::kInputUnopenable;
    return false;
  }
  bool ok = false;
  if (output != nullptr && ReadsItsOutput(fd, *output)) {
    *error = Error::kInputIsOutput;
  } else {
    try {
      ok = ExpandInput(fd, expansion, out, error);
    } catch (const std::bad_alloc&) {
      // What was merged before stays: the sink keeps it.
      *error = Error::kInputUnreadable;
    }
  }
  CloseAfterReading(fd);
  return ok;
}

}  // namespace

bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeSettings& settings, Error* error) {
  const size_t cpus = UsableCpus(kMaxThreads);
  Library library;
  if (!library.Load({referencePath}, cpus, error)) return false;
  if (settings.warning) {
    for (const Warning& w : library.warnings()) {
      settings.warning(library.path(w.file), w);
    }
  }
  const Expansion expansion = {
      .library = &library.blocks(),
      .missing = settings.missing,
      .plan = {.workers = Workers(library.blocks(), cpus)}};
  return ExpandInputFile(inputPath, expansion, settings.output, out, error);
}

}  // namespace korvane
