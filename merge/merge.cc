#include "merge/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <numeric>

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
bool ExpandInputFile(const char* path, const Library& library,
                     const Expansion& expansion, const OutputFileId* output,
                     Sink* out, Error* error) {
  // Asked before it is opened: a named FIFO that the library read to its
  // end would wait there for a writer.
  if (library.ReadWhole(path)) {
    *error = Error::kInputReadAsLibrary;
    return false;
  }
  int fd = OpenForReading(path);
  if (fd < 0) {
    *error = Error::kInputUnopenable;
    return false;
  }
  bool ok = false;
  if (output != nullptr && ReadsItsOutput(fd, *output)) {
    *error = Error::kInputIsOutput;
  } else if (library.ReadWhole(fd)) {
    // "- /dev/stdin" on a pipe: the reference took all of it.
    *error = Error::kInputReadAsLibrary;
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

// Passes what an expansion tells on to a listener, with the places in the
// library's files of what it met in blocks.
class ToListener : public Reports {
 public:
  ToListener(const Library& library, MergeListener* listener)
      : library_(library), listener_(listener) {}
  void Missing(uint64_t line, std::string_view id) override {
    listener_->Missing(line, id);
  }
  void MissingInBlock(const char* line, std::string_view id) override {
    listener_->MissingInBlock(PlaceOf(line), id);
  }
  void Cycle(const char* line, const std::vector<size_t>& chain,
             const std::vector<const char*>&) override {
    const std::string_view id = library_.blocks().ids[chain.front()];
    listener_->Cycle(PlaceOf(line), id, library_.ChainOf(chain));
  }

 private:
  Place PlaceOf(const char* p) const {
    const Library::Place place = library_.Locate(p);
    return {library_.path(place.file), place.line};
  }

  const Library& library_;
  MergeListener* listener_;
};

// Reads the reference and the libraries, tells their flaws, and finds what
// the options need. Memory that runs out, for the library, for the list of
// its paths or for a message about it, fails the reading.
bool Load(const char* referencePath, const MergeSettings& settings,
          size_t threads, Library* library, Error* error) {
  try {
    std::vector<std::string> paths = {referencePath};
    paths.insert(paths.end(), settings.libraries.begin(),
                 settings.libraries.end());
    if (!library->Load(paths, threads, error)) return false;
    if (settings.listener != nullptr) {
      for (const Warning& w : library->warnings()) {
        settings.listener->Flaw(library->path(w.file), w);
      }
      settings.listener->Loaded(library->blocks().ids.size());
    }
    if (settings.expand.nested) library->FindNestedDirectives(threads);
  } catch (const std::bad_alloc&) {
    *error = Error::kReferenceUnreadable;
    return false;
  }
  return true;
}

// Blocks a listener is told of at a time: enough to make a call cheap and
// to share among a few threads, few enough to stay in the cache.
constexpr size_t kBlocksAtOnce = 16384;
// Blocks that make a thread worth starting, to build their BlockInfos.
constexpr size_t kBlocksPerThread = 4096;

// The positions of the blocks to tell of: all, or those that no directive
// inserted, which the shadowed ones are among (no lookup finds them).
std::vector<size_t> ToTell(size_t blocks, const UsedBlocks* used) {
  std::vector<size_t> told;
  if (used == nullptr) {
    told.resize(blocks);
    std::iota(told.begin(), told.end(), 0);
  } else {
    used->ForEachUnused(blocks, [&](size_t k) { told.push_back(k); });
  }
  return told;
}

// Tells the listener of the blocks, in file order: all of them, or only
// those that are shadowed or that no directive inserted (|used|).
void TellBlocks(const Library& library, const UsedBlocks* used, size_t threads,
                MergeListener* listener) {
  const std::vector<uint8_t> shadowed = library.Shadowed(threads);
  const std::vector<size_t> told = ToTell(shadowed.size(), used);
  const std::vector<Library::Place> places = library.Origins(told, threads);
  const BlockLibrary& blocks = library.blocks();
  auto place = [&](Library::Place p) {
    return Place{library.path(p.file), p.line};
  };
  std::vector<BlockInfo> batch;
  for (size_t from = 0; from < told.size(); from += kBlocksAtOnce) {
    const size_t count = std::min(kBlocksAtOnce, told.size() - from);
    batch.resize(count);
    RunInStretches(count, threads, kBlocksPerThread,
                   [&](size_t, size_t begin, size_t end) {
                     for (size_t i = begin; i < end; ++i) {
                       const size_t k = told[from + i];
                       batch[i] = {.id = blocks.ids[k],
                                   .place = place(places[from + i]),
                                   .shadowed = shadowed[k] != 0,
                                   .found = {},
                                   .used = used != nullptr && used->used(k)};
                     }
                   });
    for (size_t i = 0; i < count; ++i) {
      if (!batch[i].shadowed) continue;
      // Rare, and anywhere in the files: Origin looks each one up, on this
      // thread, since it keeps what it counted for the next one.
      const size_t k = told[from + i];
      batch[i].found =
          place(library.Origin(FindBlock(blocks, blocks.ids[k]).value_or(k)));
    }
    listener->Blocks(batch);
  }
}

}  // namespace

bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const MergeSettings& settings, Error* error) {
  const size_t cpus = UsableCpus(kMaxThreads);
  Library library;
  if (!Load(referencePath, settings, cpus, &library, error)) return false;
  MergeListener silent;
  MergeListener* listener =
      settings.listener != nullptr ? settings.listener : &silent;
  ToListener to_listener(library, listener);
  try {
    std::unique_ptr<UsedBlocks> used;
    if (settings.find_unused) {
      used = std::make_unique<UsedBlocks>(library.blocks().ids.size());
    }
    ReportEachOnce reports(&to_listener);
    const Expansion expansion = {
        .library = &library.blocks(),
        .settings = settings.expand,
        .reports = &reports,
        .report_missing = settings.report_missing,
        .used = used.get(),
        .plan = {.workers = Workers(library.blocks(), cpus),
                 .first_worker_if_idle = true}};
    if (!ExpandInputFile(inputPath, library, expansion, settings.output, out,
                         error)) {
      return false;
    }
    if (settings.find_unused) {
      TellBlocks(library, used.get(), cpus, listener);
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out merging, or telling what the merge met. What was merged
    // before stays: the sink keeps it.
    *error = Error::kInputUnreadable;
    return false;
  }
  return true;
}

bool ListBlocks(const char* referencePath, const MergeSettings& settings,
                Error* error) {
  const size_t cpus = UsableCpus(kMaxThreads);
  Library library;
  if (!Load(referencePath, settings, cpus, &library, error)) return false;
  try {
    if (settings.listener != nullptr) {
      TellBlocks(library, nullptr, cpus, settings.listener);
    }
  } catch (const std::bad_alloc&) {
    *error = Error::kReferenceUnreadable;
    return false;
  }
  return true;
}

}  // namespace korvane
