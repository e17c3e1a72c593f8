#include "merge/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "merge/chunk_input.h"
#include "merge/gather.h"
#include "merge/threads.h"
#include "merge/window.h"

namespace korvane {

namespace {

// What a chunk reads first beyond its end, to find where its last line ends.
constexpr size_t kFirstMore = 4096;

// What a chunk's expansion told, or left to the writer, at a point of its
// output: the writer passes it on there, so that every report comes in the
// order one thread would make it.
struct ChunkEvent {
  enum Kind { kMissing, kMissingInBlock, kCycle, kUnfinished } kind;
  size_t pieces_before = 0;             // of the chunk's output
  uint64_t line = 0;                    // kMissing: from the chunk's first line
  std::string_view id = {};             // kMissing, kMissingInBlock
  const char* where = nullptr;          // kMissingInBlock, kCycle
  std::vector<size_t> chain = {};       // kCycle
  std::vector<const char*> lines = {};  // kCycle
  BlockWriter::State state = {};        // kUnfinished
};

// Records what a chunk's expansion tells, as ChunkEvents.
class ChunkRecorder : public Reports, public Unfinished {
 public:
  ChunkRecorder(GatherSink* out, std::vector<ChunkEvent>* events)
      : out_(out), events_(events) {}
  void Missing(uint64_t line, std::string_view id) override {
    Add({.kind = ChunkEvent::kMissing, .line = line, .id = id});
  }
  void MissingInBlock(const char* line, std::string_view id) override {
    Add({.kind = ChunkEvent::kMissingInBlock, .id = id, .where = line});
  }
  void Cycle(const char* line, const std::vector<size_t>& chain,
             const std::vector<const char*>& lines) override {
    Add({.kind = ChunkEvent::kCycle,
         .where = line,
         .chain = chain,
         .lines = lines});
  }
  void Defer(BlockWriter::State state) override {
    Add({.kind = ChunkEvent::kUnfinished, .state = std::move(state)});
  }

 private:
  void Add(ChunkEvent event) {
    out_->Break();
    event.pieces_before = out_->pieces().size();
    events_->push_back(std::move(event));
  }

  GatherSink* out_;
  std::vector<ChunkEvent>* events_;
};

// One chunk in flight: its whole lines, read and expanded, waiting for
// their turn to be written. Chunk k of a file holds the lines that start in
// [k * size, (k + 1) * size) of the input, so a line longer than a chunk
// leaves the chunks after its start empty; a stream's chunk holds what the
// writer read for it, whole lines. A file's chunk is read, and |input|,
// |end|, |last|, |read_error| and |reading| set, by the thread that expands
// it; a stream's by the writer, before it lets a worker take the chunk.
// Either way, under the pipeline's mutex, |ready| hands it to the writer.
struct ChunkInFlight {
  explicit ChunkInFlight(size_t arena_size) : out(arena_size) {}
  ChunkInput own;            // its buffer
  ChunkInput* input = &own;  // where its bytes are: its buffer or the writer's
  GatherSink out;
  std::vector<ChunkEvent> events;
  uint64_t lines = 0;  // line feeds in the chunk, counted only for reports
  bool has_lines = false;
  size_t start = 0;  // a file's: where its first line starts, from its start
  size_t end = 0;    // a file's: where its whole lines end, from its start
  // The chunk's last line ends the work in chunks: it has no line feed yet,
  // or is too long. In a file, it starts at |end|.
  bool last = false;
  bool read_error = false;
  bool ready = false;
  std::chrono::steady_clock::duration reading{};  // of its lines
  size_t stream_bytes = 0;  // a stream's chunk: the bytes of its lines
};

// Reads and expands the chunks with worker threads and writes them, in
// order, from the calling thread; the threads share nothing else. The
// chunks of a file are read by whichever thread expands them; those of a
// stream, by the writing thread, in order.
class Pipeline {
 public:
  // For the regular file open at |fd|, |size| bytes from the offset |base|.
  Pipeline(int fd, uint64_t base, size_t size, const Expansion& expansion,
           Sink* out)
      : Pipeline(fd, base, size, nullptr, expansion, out) {}
  // For a stream, cut into chunks by |cutter|.
  Pipeline(StreamCutter* cutter, const Expansion& expansion, Sink* out)
      : Pipeline(-1, 0, 0, cutter, expansion, out) {}

  // Runs the plan's workers, or the whole job on this thread if there are
  // none or none can start. Sets |*lines| to the line feeds written, when
  // reports are wanted, and |*done| to where the whole lines written end
  // (in a file).
  bool Run(uint64_t* lines, size_t* done, Error* error);
  /// Marks the blocks that the workers inserted as used, once they are done.
  void AddUsed();

 private:
  Pipeline(int fd, uint64_t base, size_t size, StreamCutter* cutter,
           const Expansion& expansion, Sink* out);
  // A stream's chunks from |k|, the one the writer needs next, on to as
  // many as there is room for and the stream already holds. False, with
  // |*error| set, when the output written so far cannot be flushed.
  bool LoadAhead(uint64_t k, Error* error);
  // Loads chunk j of a stream, its first read waiting for the stream if it
  // may: true once the chunk is there (lines, the last one, or a failed
  // read), false when only part of a line has come so far.
  bool LoadFromStream(uint64_t j, bool wait);
  // Worker |w|'s loop: takes chunks and expands them until told to stop.
  void Work(size_t w);
  // Tells the workers to take no more chunks.
  void Stop();
  // How many workers start with the run: the plan's first ones, or on an
  // otherwise idle machine one where the plan would start none.
  size_t FirstWorkers() const;
  // Waits until chunk |k| is expanded, meanwhile expanding on this thread
  // any later chunk that no worker has taken; adds the time that took,
  // reads left out, to |*expanding|.
  void AwaitChunk(uint64_t k, std::chrono::steady_clock::duration* expanding);
  // Frees chunk k's place once it is written, waking a worker that waits
  // for room when enough places are free.
  void Release(uint64_t k);
  ChunkInFlight& Slot(uint64_t k) { return chunks_[k % chunks_.size()]; }
  // Reads chunk k into |chunk| and expands it there, marking the blocks it
  // inserts in |used|, the calling thread's. A chunk that memory runs out
  // for fails like one that cannot be read.
  // |writers| tells that the chunk is the one the writer writes next, read
  // into the writer's buffer.
  void ExpandOrFail(uint64_t k, ChunkInFlight* chunk, bool writers,
                    UsedBlocks* used);
  void Expand(uint64_t k, ChunkInFlight* chunk, bool writers, UsedBlocks* used);
  // Reads the whole lines of chunk k into the chunk's buffer, and sets
  // [*start, *end) to where they are in it; false on a read error.
  bool ReadLines(uint64_t k, ChunkInFlight* chunk, bool writers, size_t* start,
                 size_t* end);
  // Reads [from, to) of the input for |chunk|, into its buffer or the
  // writer's (|writers|). False if it cannot be read.
  bool Load(ChunkInFlight* chunk, size_t from, size_t to, bool writers);
  // Writes the chunk's output and passes on its events, in order.
  bool Write(ChunkInFlight* chunk, uint64_t lines_before, Error* error);

  const int fd_;
  const uint64_t base_;         // the file offset the input starts at
  const size_t size_;           // bytes of input, as its size was at the start
  StreamCutter* const cutter_;  // for a stream, else null
  const size_t chunk_size_;
  // Chunks are counted in 64 bits: a stream's are as many as the reads that
  // end a line, which, where size_t is 32 bits wide, could pass what it
  // counts, and the places free, written_ + chunks_.size() - next_, would
  // wrap to none and leave every thread waiting.
  uint64_t count_;  // chunks in all: a stream's become known at its last
  const Expansion& expansion_;
  BlockWriter writer_;  // finishes what a chunk leaves unfinished
  ChunkInput own_;      // the writer's: the chunk it writes next
  Sink* out_;
  std::vector<ChunkInFlight> chunks_;
  std::vector<UsedBlocks> worker_used_;  // each worker's, for --warn-unused

  std::mutex mutex_;
  std::condition_variable work_to_do_;
  std::condition_variable chunk_ready_;
  uint64_t next_ = 0;     // the chunk a worker takes next
  uint64_t written_ = 0;  // chunks written so far; their places are free
  uint64_t loaded_;       // chunks that a worker may take: a stream's are read
  bool stop_ = false;
};

Pipeline::Pipeline(int fd, uint64_t base, size_t size, StreamCutter* cutter,
                   const Expansion& expansion, Sink* out)
    : fd_(fd),
      base_(base),
      size_(size),
      cutter_(cutter),
      chunk_size_(std::max<size_t>(expansion.plan.chunk_size, 1)),
      // Not (size + chunk_size_ - 1) / chunk_size_, which wraps to no chunk
      // at all for a size near SIZE_MAX: an input of 4 GiB or more where
      // size_t is 32 bits wide.
      count_(cutter != nullptr
                 ? UINT64_MAX
                 : size / chunk_size_ + (size % chunk_size_ != 0)),
      expansion_(expansion),
      writer_(*expansion.library, expansion.settings, expansion.used,
              expansion.reports),
      out_(out),
      loaded_(cutter != nullptr ? 0 : UINT64_MAX) {
  // A chunk's small pieces rarely come to more than a few times its size.
  const size_t arena = std::min<size_t>(4 * chunk_size_, 1 << 20);
  const size_t chunks = static_cast<size_t>(
      std::min<uint64_t>(expansion.plan.workers + 2, count_));
  chunks_.reserve(chunks);
  for (size_t i = 0; i < chunks; ++i) chunks_.emplace_back(arena);
  if (expansion.used != nullptr) {
    worker_used_.resize(expansion.plan.workers, UsedBlocks(0));
  }
}

bool Pipeline::LoadAhead(uint64_t k, Error* error) {
  // Every chunk before k is written: before each read for chunk k that
  // would wait for a slow stream, what they wrote goes out, so that a
  // reader sees each line as soon as the stream has given it whole.
  while (loaded_ <= k) {
    if (!cutter_->Ready() && !out_->Flush()) {
      *error = out_->failure();
      return false;
    }
    LoadFromStream(k, true);
  }
  // Later chunks, for the workers, as far as the stream holds them.
  while (loaded_ < count_ && loaded_ < written_ + chunks_.size() &&
         LoadFromStream(loaded_, false)) {
  }
  return true;
}

bool Pipeline::LoadFromStream(uint64_t j, bool wait) {
  ChunkInFlight& chunk = Slot(j);
  chunk.input = &chunk.own;
  chunk.read_error = false;
  chunk.last = false;
  chunk.stream_bytes = 0;
  try {
    if (!cutter_->Next(&chunk.own, wait, &chunk.stream_bytes, &chunk.last)) {
      chunk.read_error = true;
    }
  } catch (const std::bad_alloc&) {
    chunk.read_error = true;
  }
  if (chunk.stream_bytes == 0 && !chunk.last && !chunk.read_error) {
    return false;  // only part of a line so far
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = j + 1;
    if (chunk.last || chunk.read_error) count_ = j + 1;
  }
  work_to_do_.notify_one();
  return true;
}

void Pipeline::AddUsed() {
  for (const UsedBlocks& used : worker_used_) expansion_.used->Add(used);
}

bool Pipeline::Load(ChunkInFlight* chunk, size_t from, size_t to,
                    bool writers) {
  // The writer reads the chunk it writes next into the one buffer it keeps,
  // which stays in its cache from the read to the write.
  chunk->input = writers ? &own_ : &chunk->own;
  return chunk->input->Load(fd_, base_ + from, base_ + to);
}

void Pipeline::ExpandOrFail(uint64_t k, ChunkInFlight* chunk, bool writers,
                            UsedBlocks* used) {
  try {
    Expand(k, chunk, writers, used);
  } catch (const std::bad_alloc&) {
    chunk->read_error = true;
  }
}

bool Pipeline::ReadLines(uint64_t k, ChunkInFlight* chunk, bool writers,
                         size_t* start, size_t* end) {
  // The byte before the chunk tells whether a line starts at its first one.
  // A file's chunks are fewer than its bytes, which size_t counts.
  const size_t nominal = static_cast<size_t>(k) * chunk_size_;
  const size_t next = std::min(nominal + chunk_size_, size_);
  const size_t from = k == 0 ? 0 : nominal - 1;
  size_t have = std::min(size_, next + kFirstMore) - from;
  if (!Load(chunk, from, from + have, writers)) return false;
  const char* data = chunk->input->data();
  *start = 0;  // from |data|, which is the input at |from|
  *end = 0;
  chunk->start = chunk->end = from;
  if (k > 0) {
    const void* newline = memchr(data, '\n', next - nominal);
    if (newline == nullptr) return true;  // inside a line that began earlier
    *start = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  }
  chunk->start = from + *start;
  // The chunk's last line ends at the first line feed from its last byte on,
  // which may lie beyond it.
  size_t scan = std::max(*start, next - from - 1);
  for (;;) {
    const char* hit =
        scan < have
            ? static_cast<const char*>(memchr(data + scan, '\n', have - scan))
            : nullptr;
    if (hit != nullptr) {
      *end = static_cast<size_t>(hit - data) + 1;
      break;
    }
    scan = std::max(scan, have);
    const void* previous = memrchr(data + *start, '\n', have - *start);
    const size_t line_start =
        previous == nullptr
            ? *start
            : static_cast<size_t>(static_cast<const char*>(previous) - data) +
                  1;
    if (from + have >= size_ || have - line_start > expansion_.plan.max_line) {
      // The end of the input, or a line too long for a chunk: the lines
      // before it are the chunk's, and the work in chunks ends with it.
      *end = line_start;
      chunk->last = true;
      break;
    }
    // A little at first, since lines are mostly short; then as much again
    // as the line holds so far, so that a long line takes few reads.
    have += std::min(std::max<size_t>(have - line_start, kFirstMore),
                     size_ - (from + have));
    if (!Load(chunk, from, from + have, writers)) return false;
    data = chunk->input->data();
  }
  chunk->end = from + *end;
  return true;
}

void Pipeline::Expand(uint64_t k, ChunkInFlight* chunk, bool writers,
                      UsedBlocks* used) {
  chunk->out.Clear();
  chunk->events.clear();
  chunk->lines = 0;
  chunk->has_lines = false;
  size_t start = 0, end = chunk->stream_bytes;  // a stream's, read already
  if (cutter_ == nullptr) {
    chunk->last = false;
    chunk->read_error = false;
    const auto reading = std::chrono::steady_clock::now();
    const bool lines_read = ReadLines(k, chunk, writers, &start, &end);
    chunk->reading = std::chrono::steady_clock::now() - reading;
    if (!lines_read) {
      chunk->read_error = true;
      return;
    }
  }
  if (chunk->read_error || end <= start) return;
  chunk->has_lines = true;
  std::string_view bytes(chunk->input->data() + start, end - start);
  FixedWindow window(bytes);
  ChunkRecorder recorder(&chunk->out, &chunk->events);
  Expansion expansion = expansion_;
  expansion.used = used;
  if (expansion_.reports != nullptr) expansion.reports = &recorder;
  if (expansion.report_missing && expansion.reports != nullptr) {
    chunk->lines =
        static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  // Neither the window nor a gathering sink can fail.
  Error ignored;
  ExpandWindow(
      &window, expansion, &chunk->out, &ignored,
      {.writes = expansion_.plan.chunk_writes, .unfinished = &recorder});
}

void Pipeline::Work(size_t w) {
  UsedBlocks* used = nullptr;
  if (w < worker_used_.size()) {
    // Made here, where it is marked: only a worker that starts needs one.
    // A worker that cannot have it leaves the work to the others.
    try {
      worker_used_[w] = UsedBlocks(expansion_.library->ids.size());
    } catch (const std::bad_alloc&) {
      return;
    }
    used = &worker_used_[w];
  }
  for (;;) {
    uint64_t k;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_to_do_.wait(lock, [&] {
        return stop_ || next_ >= count_ ||
               (next_ < written_ + chunks_.size() && next_ < loaded_);
      });
      if (stop_ || next_ >= count_) return;
      k = next_++;
    }
    ChunkInFlight& chunk = Slot(k);
    ExpandOrFail(k, &chunk, false, used);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chunk.ready = true;
    }
    chunk_ready_.notify_one();
  }
}

bool Pipeline::Write(ChunkInFlight* chunk, uint64_t lines_before,
                     Error* error) {
  const std::vector<std::string_view>& pieces = chunk->out.pieces();
  size_t written = 0;
  auto write_to = [&](size_t end) {
    for (; written < end; ++written) {
      const std::string_view piece = pieces[written];
      if (!out_->Write(piece)) {
        *error = out_->failure();
        return false;
      }
    }
    return true;
  };
  Reports* reports = expansion_.reports;
  for (ChunkEvent& event : chunk->events) {
    if (!write_to(event.pieces_before)) return false;
    switch (event.kind) {
      case ChunkEvent::kMissing:
        reports->Missing(lines_before + event.line, event.id);
        break;
      case ChunkEvent::kMissingInBlock:
        reports->MissingInBlock(event.where, event.id);
        break;
      case ChunkEvent::kCycle:
        reports->Cycle(event.where, event.chain, event.lines);
        break;
      case ChunkEvent::kUnfinished:
        if (writer_.Resume(std::move(event.state), out_) ==
            BlockWriter::kFailed) {
          *error = out_->failure();
          return false;
        }
        break;
    }
  }
  if (!write_to(pieces.size())) return false;
  if (chunk->out.flushed() && !out_->Flush()) {
    *error = out_->failure();
    return false;
  }
  return true;
}

void Pipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_to_do_.notify_all();
}

size_t Pipeline::FirstWorkers() const {
  const InputPlan& plan = expansion_.plan;
  const size_t first = std::min(plan.first_workers, plan.workers);
  if (first == 0 && plan.workers > 0 && plan.first_worker_if_idle &&
      CpuIdle()) {
    return 1;
  }
  return first;
}

void Pipeline::AwaitChunk(uint64_t k,
                          std::chrono::steady_clock::duration* expanding) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!Slot(k).ready) {
    if (next_ < count_ && next_ < written_ + chunks_.size() &&
        next_ < loaded_) {
      const uint64_t j = next_++;
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      ExpandOrFail(j, &Slot(j), j == k, expansion_.used);
      // Reading costs what writing does and more threads would not share
      // it: what counts is the expansion itself.
      *expanding += std::chrono::steady_clock::now() - start - Slot(j).reading;
      lock.lock();
      Slot(j).ready = true;
      continue;
    }
    chunk_ready_.wait(lock);
  }
}

bool Pipeline::Run(uint64_t* lines, size_t* done, Error* error) {
  ThreadGroup threads;
  // However this ends, the workers are told to stop before they are joined:
  // a writer that throws (memory running out for a report) must not leave
  // them waiting for a chunk to be written.
  struct StopFirst {
    Pipeline* pipeline;
    ThreadGroup* threads;
    ~StopFirst() {
      pipeline->Stop();
      threads->JoinQuietly();
    }
  } stop_first{this, &threads};
  // This thread expands the chunks it is to write, and while it waits for a
  // worker's, takes a later one that no worker has. It starts with the
  // plan's first workers, on a busy machine none; one more starts each
  // time it has spent longer expanding than writing since the last one
  // started: plain text, whose writing costs more than its scan, keeps to
  // the first ones, since every thread more costs CPU time even where it
  // saves none.
  threads.Start(
      FirstWorkers(), [this](size_t w) { Work(w); }, expansion_.plan.workers);
  std::chrono::steady_clock::duration expanding{}, writing{};
  bool ok = true;
  *lines = 0;
  *done = 0;
  for (uint64_t k = 0; k < count_; ++k) {
    if (cutter_ != nullptr && !LoadAhead(k, error)) {
      ok = false;
      break;
    }
    ChunkInFlight& chunk = Slot(k);
    AwaitChunk(k, &expanding);
    // A file's chunk reads again the end of the last line of the chunk
    // before: where another process rewrote the file in between, with its
    // line ends elsewhere, its lines start before or after where the last
    // ones ended, and a stretch would go out twice or never.
    const bool moved = cutter_ == nullptr && (chunk.has_lines || chunk.last) &&
                       chunk.start != *done;
    if (chunk.read_error || moved) {
      *error = Error::kInputUnreadable;
      ok = false;
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!Write(&chunk, *lines, error)) {
      ok = false;
      break;
    }
    writing += std::chrono::steady_clock::now() - start;
    if (expanding > writing && threads.started() < expansion_.plan.workers &&
        threads.More()) {
      expanding = writing = {};
    }
    *lines += chunk.lines;
    if (chunk.has_lines || chunk.last) *done = chunk.end;
    if (chunk.last) break;
    Release(k);
  }
  Stop();
  threads.Join();
  return ok;
}

void Pipeline::Release(uint64_t k) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot(k).ready = false;
    written_ = k + 1;
    // A worker that waits for room is woken once half the places are
    // free, and then fills them in a row, rather than once for each: a
    // wake-up costs CPU time on both sides.
    wake = 2 * (written_ + chunks_.size() - next_) >= chunks_.size();
  }
  if (wake) work_to_do_.notify_one();
}

// Passes reports on with the lines of the input counted from a later line.
class LinesAfter : public Reports {
 public:
  LinesAfter(Reports* to, uint64_t lines) : to_(to), lines_(lines) {}
  void Missing(uint64_t line, std::string_view id) override {
    to_->Missing(lines_ + line, id);
  }
  void MissingInBlock(const char* line, std::string_view id) override {
    to_->MissingInBlock(line, id);
  }
  void Cycle(const char* line, const std::vector<size_t>& chain,
             const std::vector<const char*>& lines) override {
    to_->Cycle(line, chain, lines);
  }

 private:
  Reports* to_;
  uint64_t lines_;
};

// Runs |pipeline|, then |rest| on what follows its chunks, with |expansion|
// but for the missing IDs' lines, counted on from the chunks'. |rest| is
// given where the whole lines written end, in a file.
template <typename Rest>
bool RunThenRest(Pipeline* pipeline, const Expansion& expansion, Error* error,
                 Rest rest) {
  uint64_t lines = 0;
  size_t done = 0;
  const bool ok = pipeline->Run(&lines, &done, error);
  pipeline->AddUsed();
  if (!ok) return false;
  LinesAfter later(expansion.reports, lines);
  Expansion after = expansion;
  if (expansion.reports != nullptr) after.reports = &later;
  return rest(after, done);
}

}  // namespace

bool ExpandStreamInChunks(Source* input, const Expansion& expansion, Sink* out,
                          Error* error) {
  StreamCutter cutter(input, expansion.plan.chunk_size,
                      expansion.plan.max_line);
  Pipeline pipeline(&cutter, expansion, out);
  // The rest: a last line without a line feed, and a line too long for a
  // chunk and what follows it.
  return RunThenRest(&pipeline, expansion, error,
                     [&](const Expansion& rest, size_t) {
                       return ExpandStream(cutter.rest(), rest, out, error);
                     });
}

bool ExpandInChunks(int fd, uint64_t end, const Expansion& expansion, Sink* out,
                    Error* error) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const uint64_t base = std::min<uint64_t>(at > 0 ? at : 0, end);
  // Chunks are placed by size_t, and the pipeline adds a chunk's size or a
  // little more to a place: where size_t is 32 bits wide, chunks cover the
  // first 2 GiB, so that no such sum wraps, and the window the rest.
  const size_t size = static_cast<size_t>(
      std::min<uint64_t>(end - base, std::numeric_limits<size_t>::max() / 2));
  Pipeline pipeline(fd, base, size, expansion, out);
  // The rest: a last line without a line feed, and a line too long for a
  // chunk and what follows it. What was added to the file meanwhile is left
  // alone: it may well be this run's own output.
  return RunThenRest(&pipeline, expansion, error,
                     [&](const Expansion& rest, size_t done) {
                       lseek(fd, static_cast<off_t>(base + done), SEEK_SET);
                       return ExpandMapped(fd, end, rest, out, error);
                     });
}

}  // namespace korvane
