#include "merge/parallel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "merge/gather.h"
#include "merge/threads.h"
#include "merge/window.h"

namespace korvane {

namespace {

// Below this much input, starting threads costs more than they save.
constexpr size_t kMinChunks = 4;
// What a chunk reads first beyond its end, to find where its last line ends.
constexpr size_t kFirstMore = 4096;

// Bytes read from the input for one chunk, in memory that is kept for the
// next chunk: new memory costs more to fault in than to reuse.
class ChunkBuffer {
 public:
  char* data() { return data_.get(); }
  // Makes room for |size| bytes, keeping the first |keep|.
  void Reserve(size_t size, size_t keep) {
    if (size <= capacity_) return;
    size_t capacity = std::max(size, 2 * capacity_);
    // Left uninitialised: only the bytes read are ever looked at.
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (keep > 0) memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// One chunk: its whole lines, read and expanded, waiting for their turn to
// be written. Chunk k holds the lines that start in [k * size, (k + 1) *
// size) of the input, so a line longer than a chunk leaves the chunks after
// its start empty.
struct Slot {
  explicit Slot(size_t arena_size) : out(arena_size) {}
  ChunkBuffer input;
  GatherSink out;
  // Missing IDs, each with its line counted from the chunk's first line.
  std::vector<std::pair<size_t, std::string_view>> misses;
  size_t lines = 0;  // line feeds in the chunk, counted only for reports
  bool has_lines = false;
  size_t end = 0;  // where its whole lines end, from the input's start
  // The chunk's last line ends the work in chunks: it has no line feed yet,
  // or is too long. It starts at |end|.
  bool last = false;
  bool read_error = false;
  bool ready = false;
};

// Reads and expands the chunks with worker threads and writes them, in
// order, from the calling thread; the threads share nothing else.
class Pipeline {
 public:
  Pipeline(int fd, uint64_t base, size_t size, const ParallelPlan& plan,
           const BlockLibrary& library, Sink* out,
           const MissingHandler& missing)
      : fd_(fd),
        base_(base),
        size_(size),
        chunk_size_(std::max<size_t>(plan.chunk_size, 1)),
        max_line_(plan.max_line),
        count_((size + chunk_size_ - 1) / chunk_size_),
        library_(library),
        out_(out),
        missing_(missing) {
    // A chunk's small pieces rarely come to more than a few times its size.
    const size_t arena = std::min<size_t>(4 * chunk_size_, 1 << 20);
    const size_t slots = std::min(plan.workers + 2, count_);
    slots_.reserve(slots);
    for (size_t i = 0; i < slots; ++i) slots_.emplace_back(arena);
  }

  // Runs |workers| threads, or the whole job on this one if there are none
  // or none can start. Sets |*lines| to the line feeds written, when reports
  // are wanted, and |*done| to where the whole lines written end.
  bool Run(size_t workers, size_t* lines, size_t* done, Error* error);

 private:
  void Work();
  // Reads chunk k into |slot| and expands it there. A chunk that memory runs
  // out for fails like one that cannot be read.
  void ExpandOrFail(size_t k, Slot* slot);
  void Expand(size_t k, Slot* slot);
  // Reads [from, to) of the input into the slot's buffer at |at|; false on a
  // read error. |*got| is short at the end of the file.
  bool Read(Slot* slot, size_t at, size_t from, size_t to, size_t* got);
  bool WriteSlot(const Slot& slot, size_t lines_before);

  const int fd_;
  const uint64_t base_;  // the file offset the input starts at
  const size_t size_;    // bytes of input, as its size was at the start
  const size_t chunk_size_;
  const size_t max_line_;
  const size_t count_;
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
};

bool Pipeline::Read(Slot* slot, size_t at, size_t from, size_t to,
                    size_t* got) {
  slot->input.Reserve(at + (to - from), at);
  return ReadAt(fd_, slot->input.data() + at, to - from, base_ + from, got);
}

void Pipeline::ExpandOrFail(size_t k, Slot* slot) {
  try {
    Expand(k, slot);
  } catch (const std::bad_alloc&) {
    slot->read_error = true;
  }
}

void Pipeline::Expand(size_t k, Slot* slot) {
  slot->out.Clear();
  slot->misses.clear();
  slot->lines = 0;
  slot->has_lines = false;
  slot->last = false;
  slot->read_error = false;

  // The byte before the chunk tells whether a line starts at its first one.
  const size_t nominal = k * chunk_size_;
  const size_t next = std::min(nominal + chunk_size_, size_);
  const size_t from = k == 0 ? 0 : nominal - 1;
  slot->input.Reserve(next - from + kFirstMore, 0);
  size_t got = 0;
  // Short only when the file is shorter than it was.
  if (!Read(slot, 0, from, next, &got) || got < next - from) {
    slot->read_error = true;
    return;
  }
  const char* data = slot->input.data();
  size_t start = 0;  // in the buffer, which holds the input from |from| on
  if (k > 0) {
    const size_t before = std::min(got, next - nominal);
    const void* newline = memchr(data, '\n', before);
    if (newline == nullptr) return;  // inside a line that started earlier
    start = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  }
  // The chunk's last line ends at the first line feed from its last byte on,
  // which may lie beyond it.
  size_t have = got;
  size_t scan = std::max(start, next - from - 1);
  size_t end = 0;
  for (;;) {
    const char* hit =
        scan < have
            ? static_cast<const char*>(memchr(data + scan, '\n', have - scan))
            : nullptr;
    if (hit != nullptr) {
      end = static_cast<size_t>(hit - data) + 1;
      break;
    }
    scan = std::max(scan, have);
    const void* previous = memrchr(data + start, '\n', have - start);
    const size_t line_start =
        previous == nullptr
            ? start
            : static_cast<size_t>(static_cast<const char*>(previous) - data) +
                  1;
    if (from + have >= size_ || have - line_start > max_line_) {
      // The end of the input, or a line too long for a chunk: the lines
      // before it are the chunk's, and the work in chunks ends with it.
      end = line_start;
      slot->last = true;
      break;
    }
    // A little at first, since lines are mostly short; then as much again
    // as the line holds so far, so that a long line takes few reads.
    const size_t more = std::min(
        std::max<size_t>(have - line_start, kFirstMore), size_ - (from + have));
    size_t added = 0;
    if (!Read(slot, have, from + have, from + have + more, &added)) {
      slot->read_error = true;
      return;
    }
    data = slot->input.data();
    if (added < more) {
      slot->read_error = true;  // the file is shorter than it was
      return;
    }
    have += added;
  }
  slot->end = from + end;
  if (end <= start) return;
  slot->has_lines = true;
  std::string_view bytes(data + start, end - start);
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
  Error ignored;
  ExpandWindow(&window, library_, &slot->out, record, &ignored);
}

void Pipeline::Work() {
  for (;;) {
    size_t k;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_to_do_.wait(lock, [&] {
        return stop_ || next_ >= count_ || next_ < written_ + slots_.size();
      });
      if (stop_ || next_ >= count_) return;
      k = next_++;
    }
    Slot& slot = slots_[k % slots_.size()];
    ExpandOrFail(k, &slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.ready = true;
    }
    slot_ready_.notify_one();
  }
}

bool Pipeline::WriteSlot(const Slot& slot, size_t lines_before) {
  for (const auto& [line, id] : slot.misses) missing_(lines_before + line, id);
  for (std::string_view piece : slot.out.pieces()) {
    if (!out_->Write(piece)) return false;
  }
  return !slot.out.flushed() || out_->Flush();
}

bool Pipeline::Run(size_t workers, size_t* lines, size_t* done, Error* error) {
  ThreadGroup threads;
  const bool inline_work =
      threads.Start(workers, [this](size_t) { Work(); }) == 0;
  bool ok = true;
  *lines = 0;
  *done = 0;
  for (size_t k = 0; k < count_; ++k) {
    Slot& slot = slots_[k % slots_.size()];
    if (inline_work) {
      ExpandOrFail(k, &slot);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      slot_ready_.wait(lock, [&] { return slot.ready; });
    }
    if (slot.read_error) {
      *error = Error::kInputUnreadable;
      ok = false;
      break;
    }
    if (!WriteSlot(slot, *lines)) {
      *error = out_->failure();
      ok = false;
      break;
    }
    *lines += slot.lines;
    if (slot.has_lines || slot.last) *done = slot.end;
    if (slot.last) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.ready = false;
      written_ = k + 1;
    }
    work_to_do_.notify_one();  // one more chunk may start
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_to_do_.notify_all();
  threads.Join();
  return ok;
}

}  // namespace

bool ExpandInParallel(int fd, const BlockLibrary& library, Sink* out,
                      const MissingHandler& missing, Error* error,
                      const ParallelPlan& plan) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  const uint64_t base = at > 0 ? static_cast<uint64_t>(at) : 0;
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < base + kMinChunks * plan.chunk_size) {
    return ExpandMapped(fd, library, out, missing, error, kMapWindowSize, 1,
                        static_cast<uint64_t>(st.st_size));
  }
  const size_t size = static_cast<size_t>(st.st_size - base);
  Pipeline pipeline(fd, base, size, plan, library, out, missing);
  size_t lines = 0;
  size_t done = 0;
  if (!pipeline.Run(plan.workers, &lines, &done, error)) return false;

  // The rest: a last line without a line feed, and a line too long for a
  // chunk and what follows it. What was added to the file meanwhile is left
  // alone: it may well be this run's own output.
  lseek(fd, static_cast<off_t>(base + done), SEEK_SET);
  MissingHandler rest;
  if (missing) {
    rest = [&](size_t line, std::string_view id) { missing(lines + line, id); };
  }
  return ExpandMapped(fd, library, out, rest, error, kMapWindowSize,
                      plan.workers + 1, base + size);
}

}  // namespace korvane
