#include "merge/parallel.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "merge/gather.h"
#include "merge/threads.h"
#include "merge/window.h"

namespace korvane {

namespace {

constexpr size_t kPage = 4096;
// Below this much input, starting threads costs more than they save.
constexpr size_t kMinChunks = 4;
// Plain text of neighbouring chunks goes out in writes of up to this much.
constexpr size_t kWriteSize = 4 << 20;
// Mapped pages are let go in steps of this much.
constexpr size_t kReleaseStep = 1 << 20;

// Whole lines in memory, cut into chunks: chunk k holds the lines that start
// in [k * size, (k + 1) * size), so a line longer than a chunk leaves the
// chunks after its start empty.
class Chunks {
 public:
  Chunks(const char* data, size_t size, size_t chunk_size)
      : data_(data),
        size_(size),
        chunk_size_(std::max<size_t>(chunk_size, 1)) {}
  size_t count() const { return (size_ + chunk_size_ - 1) / chunk_size_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

  // The bytes of chunk k; empty when no line starts in it. Touches only the
  // chunk and, to find where its last line ends, what follows it.
  std::pair<size_t, size_t> Bounds(size_t k) const {
    const size_t nominal = k * chunk_size_;
    const size_t next = std::min(nominal + chunk_size_, size_);
    size_t begin = 0;
    if (k > 0) {
      // A line starts after each line feed; the one before |nominal| counts.
      const void* newline = memchr(data_ + nominal - 1, '\n', next - nominal);
      if (newline == nullptr) return {nominal, nominal};
      begin = Offset(newline) + 1;
    }
    if (next == size_) return {begin, size_};
    // The text ends with a line feed, so there is always one to find.
    const void* newline = memchr(data_ + next - 1, '\n', size_ - next + 1);
    return {begin, Offset(newline) + 1};
  }

 private:
  size_t Offset(const void* p) const {
    return static_cast<size_t>(static_cast<const char*>(p) - data_);
  }

  const char* data_;
  size_t size_;
  size_t chunk_size_;
};

// One chunk's expansion, waiting for its turn to be written.
struct Slot {
  GatherSink out;
  // Missing IDs, each with its line counted from the chunk's first line.
  std::vector<std::pair<size_t, std::string_view>> misses;
  size_t lines = 0;  // line feeds in the chunk, counted only for reports
  size_t end = 0;    // where the chunk ends in the text
  bool ready = false;
};

// Expands the chunks with worker threads and writes them, in order, from the
// calling thread; the threads share nothing else.
class Pipeline {
 public:
  Pipeline(const Chunks& chunks, const BlockLibrary& library, Sink* out,
           const MissingHandler& missing, size_t depth)
      : chunks_(chunks),
        library_(library),
        out_(out),
        missing_(missing),
        slots_(std::min(depth, chunks.count())) {}

  // Runs |workers| threads, or the whole job on this one if there are none
  // or none can start.
  // Sets |*lines| to the line feeds of all chunks, when reports are wanted.
  bool Run(size_t workers, size_t* lines, std::string* err);

 private:
  void Work();
  void Expand(size_t k, Slot* slot);
  bool WriteSlot(const Slot& slot, size_t lines_before);
  bool Put(std::string_view piece);
  bool WritePending();
  // True when |piece| lies within the mapped text.
  bool InMapping(std::string_view piece) const {
    auto at = reinterpret_cast<uintptr_t>(piece.data());
    auto text = reinterpret_cast<uintptr_t>(chunks_.data());
    return at >= text && at + piece.size() <= text + chunks_.size();
  }
  void Release(size_t upto);

  const Chunks& chunks_;
  const BlockLibrary& library_;
  Sink* out_;
  const MissingHandler& missing_;
  std::vector<Slot> slots_;

  std::mutex mutex_;
  std::condition_variable work_to_do_;
  std::condition_variable slot_ready_;
  size_t next_ = 0;     // the chunk a worker takes next
  size_t written_ = 0;  // chunks written so far; their slots are free
  bool stop_ = false;

  // Written by the calling thread only.
  std::string_view pending_;  // contiguous output not yet written
  size_t released_ = 0;       // mapped bytes before this are let go
};

void Pipeline::Expand(size_t k, Slot* slot) {
  auto [begin, end] = chunks_.Bounds(k);
  slot->end = end;
  slot->out.Clear();
  slot->misses.clear();
  slot->lines = 0;
  if (begin == end) return;
  std::string_view bytes(chunks_.data() + begin, end - begin);
  FixedWindow window(bytes);
  MissingHandler record;
  if (missing_) {
    record = [slot](size_t line, std::string_view id) {
      slot->misses.emplace_back(line, id);
    };
    slot->lines =
        static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  // Neither the window nor a gathering sink can fail.
  std::string ignored;
  ExpandWindow(&window, library_, &slot->out, record, &ignored);
}

void Pipeline::Work() {
  const size_t count = chunks_.count();
  for (;;) {
    size_t k;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_to_do_.wait(lock, [&] {
        return stop_ || next_ >= count || next_ < written_ + slots_.size();
      });
      if (stop_ || next_ >= count) return;
      k = next_++;
    }
    Slot& slot = slots_[k % slots_.size()];
    Expand(k, &slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.ready = true;
    }
    slot_ready_.notify_one();
  }
}

// Adds |piece| to the pending output, writing what was pending first unless
// the piece continues it in memory.
bool Pipeline::Put(std::string_view piece) {
  if (!pending_.empty() && pending_.data() + pending_.size() == piece.data() &&
      pending_.size() < kWriteSize) {
    pending_ = {pending_.data(), pending_.size() + piece.size()};
    return true;
  }
  if (!WritePending()) return false;
  pending_ = piece;
  return true;
}

bool Pipeline::WritePending() {
  std::string_view piece = std::exchange(pending_, {});
  return piece.empty() || out_->Write(piece);
}

// Lets go of the mapped pages before |upto|: they count as the process's
// memory for as long as they stay mapped in.
void Pipeline::Release(size_t upto) {
  const char* data = chunks_.data();
  // Whole pages only: the page that |upto| falls in is still in use.
  uintptr_t from =
      (reinterpret_cast<uintptr_t>(data) + released_) & ~(kPage - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(data) + upto) & ~(kPage - 1);
  if (to > from) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  released_ = upto;
}

bool Pipeline::WriteSlot(const Slot& slot, size_t lines_before) {
  for (const auto& [line, id] : slot.misses) missing_(lines_before + line, id);
  for (std::string_view piece : slot.out.pieces()) {
    if (!Put(piece)) return false;
  }
  // The slot is about to be reused: what it holds must go out now. Text
  // still in the mapping may wait for more to join it.
  if (!InMapping(pending_) || slot.out.flushed()) {
    if (!WritePending()) return false;
    if (slot.out.flushed() && !out_->Flush()) return false;
  }
  return true;
}

bool Pipeline::Run(size_t workers, size_t* lines, std::string* err) {
  ThreadGroup threads;
  const bool inline_work =
      threads.Start(workers, [this](size_t) { Work(); }) == 0;
  const size_t count = chunks_.count();
  bool ok = true;
  *lines = 0;
  for (size_t k = 0; k < count && ok; ++k) {
    Slot& slot = slots_[k % slots_.size()];
    if (inline_work) {
      Expand(k, &slot);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      slot_ready_.wait(lock, [&] { return slot.ready; });
    }
    ok = WriteSlot(slot, *lines);
    *lines += slot.lines;
    // Mapped text that is still pending must stay mapped.
    size_t done = slot.end;
    if (!pending_.empty()) {
      done = static_cast<size_t>(pending_.data() - chunks_.data());
    }
    if (done >= released_ + kReleaseStep) Release(done);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.ready = false;
      written_ = k + 1;
    }
    work_to_do_.notify_one();  // one more chunk may start
  }
  if (ok) ok = WritePending();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_to_do_.notify_all();
  threads.Join();
  if (!ok) *err = "Cannot write output.";
  return ok;
}

}  // namespace

bool ExpandInParallel(int fd, const BlockLibrary& library, Sink* out,
                      const MissingHandler& missing, std::string* err,
                      const ParallelPlan& plan) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  const uint64_t base = at > 0 ? static_cast<uint64_t>(at) : 0;
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < base + kMinChunks * plan.chunk_size) {
    return ExpandMapped(fd, library, out, missing, err);
  }
  const uint64_t map_from = base / kPage * kPage;
  const size_t length = static_cast<size_t>(st.st_size) - map_from;
  void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd,
                   static_cast<off_t>(map_from));
  if (map == MAP_FAILED) return ExpandMapped(fd, library, out, missing, err);
  madvise(map, length, MADV_SEQUENTIAL);
  const char* data = static_cast<const char*>(map) + (base - map_from);
  const size_t size = static_cast<size_t>(st.st_size - base);

  // Only whole lines are cut into chunks: the last line may still grow.
  const void* last = memrchr(data, '\n', size);
  const size_t whole =
      last == nullptr
          ? 0
          : static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
  size_t lines = 0;
  bool ok = true;
  if (whole > 0) {
    Chunks chunks(data, whole, plan.chunk_size);
    Pipeline pipeline(chunks, library, out, missing, plan.workers + 2);
    ok = pipeline.Run(plan.workers, &lines, err);
  }
  munmap(map, length);
  if (!ok) return false;

  lseek(fd, static_cast<off_t>(base + whole), SEEK_SET);
  MissingHandler rest;
  if (missing) {
    rest = [&](size_t line, std::string_view id) { missing(lines + line, id); };
  }
  return ExpandMapped(fd, library, out, rest, err);
}

}  // namespace korvane
