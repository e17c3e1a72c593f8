#include "merge/expand.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "merge/lines.h"
#include "merge/parallel.h"
#include "merge/search.h"

namespace korvane {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
// Directives looked up together: see ExpandDirectives.
constexpr size_t kBatch = 16;

// A directive line found but not yet expanded, [start, end) in the window.
struct Directive {
  size_t start;
  size_t end;
  std::string_view id;
  uint64_t hash;
  size_t blanks;  // the spaces and tabs the line starts with
  size_t guess = BlockLibrary::kMissing;  // the block, as its prefetch found it
};

// Copies what a window shows to a sink, with the directives expanded. The
// window holds [begin_, end_): bytes read but not yet passed on. Only the
// last, incomplete line is ever kept across reads, since it may still turn
// out to be a directive; everything before it is plain text or expanded.
class Expander {
 public:
  Expander(Window* window, const Expansion& expansion, Sink* out, Error* error,
           size_t threads, const ChunkRoom& room = {})
      : window_(window),
        library_(*expansion.library),
        settings_(expansion.settings),
        reports_(expansion.reports),
        report_missing_(expansion.report_missing && reports_ != nullptr),
        used_(expansion.used),
        writer_(library_, settings_, used_, reports_),
        room_(room),
        out_(out),
        error_(error),
        threads_(threads) {}

  bool Run();

 private:
  // Expands every directive whose line the window holds whole, a batch at
  // a time: each lookup reads memory in dependent steps, and fetching each
  // step for the whole batch before using any lets the cache misses overlap.
  bool ExpandDirectives();
  // Finds the next directive lines, up to a batch, into |batch|, and starts
  // their lookups; the first one's line starts at |floor| or after.
  size_t FindDirectives(Directive* batch, size_t floor);
  // Fetches the blocks that the index slots of |batch|'s lookups name.
  void FetchBlocks(Directive* batch, size_t count);
  // Finds where the next directive line starts, looking on from |scan_| and
  // back to |floor| for its start; false when the window holds no marker.
  bool FindNextDirective(size_t floor);
  // Writes the plain text before each directive, then what replaces it,
  // fetching the blocks of |next|'s lookups one after each: spread out,
  // the fetches do not wait for each other.
  bool WriteBatch(const Directive* batch, size_t count, Directive* next,
                  size_t next_count);
  // Writes what stands in place of the directive line |d|: the one place
  // that decides how a block is written.
  bool WriteDirective(const Directive& d);
  // Writes the line that stands in place of a directive whose ID |id| is
  // missing, after |blanks|; |line| is the directive's. Every piece is a
  // view into the input or a literal, never a temporary, so that a sink
  // may keep them.
  bool WriteNotFound(std::string_view line, std::string_view id,
                     std::string_view blanks);
  // Writes block |found| with the settings' options in place of a
  // directive whose line starts with |blanks| (none unless indenting).
  bool Rewrite(const FoundBlock& found, std::string_view blanks);
  // With no directive line open: passes on the whole lines, keeping the
  // last, incomplete one.
  bool PassWholeLines();
  // Passes on the plain text [begin_, to).
  bool PassPlain(size_t to);
  // Moves the window on, keeping [begin_, end_), and adds what comes next.
  bool Advance();
  // Counts the line feeds before |to|, for the missing-ID reports.
  void CountLinesTo(size_t to);
  bool WriteFailed();

  Window* window_;
  const BlockLibrary& library_;
  const ExpandSettings& settings_;
  Reports* reports_;
  const bool report_missing_;
  UsedBlocks* used_;
  BlockWriter writer_;
  ChunkRoom room_;
  Sink* out_;
  Error* error_;
  const size_t threads_;  // that search a long stretch

  const char* data_ = nullptr;  // window_->data(), until Advance
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scan_ = 0;  // where the next search resumes: nothing before matters
  // [begin_, clean_) holds no line feed: a long line is searched once.
  size_t clean_ = 0;
  // Start of a directive line not yet read to its end, or kNone.
  size_t directive_ = kNone;
  bool at_end_ = false;
  // Line feeds before |counted_| number |lines_before_|; kept up only for
  // reports, so that a plain merge never counts.
  size_t counted_ = 0;
  uint64_t lines_before_ = 0;
  Directive batches_[2][kBatch];
};

bool Expander::Run() {
  for (;;) {
    data_ = window_->data();
    if (!ExpandDirectives()) return false;
    if (directive_ != kNone) {
      if (!PassPlain(directive_)) return false;
    } else if (at_end_) {
      return PassPlain(end_);
    } else if (!PassWholeLines()) {
      return false;
    }
    if (!Advance()) return false;
  }
}

bool Expander::ExpandDirectives() {
  // Two batches in turn, each lookup's memory fetched in two steps spread
  // over the work between: the next batch's index slots as it is found,
  // before the current batch is written, and the blocks those slots name
  // one after each directive of the current batch written, so that the
  // fetches of a batch do not all wait at once for the cache's few places
  // for lines in flight.
  Directive* current = batches_[0];
  Directive* next = batches_[1];
  size_t count = FindDirectives(current, begin_);
  FetchBlocks(current, count);
  for (;;) {
    const size_t next_count =
        count == kBatch ? FindDirectives(next, current[count - 1].end) : 0;
    if (!WriteBatch(current, count, next, next_count)) return false;
    if (count < kBatch) return true;
    std::swap(current, next);
    count = next_count;
  }
}

void Expander::FetchBlocks(Directive* batch, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    batch[i].guess = PrefetchLookup(library_, batch[i].hash, 1);
  }
}

size_t Expander::FindDirectives(Directive* batch, size_t floor) {
  size_t count = 0;
  while (count < kBatch) {
    if (directive_ == kNone &&
        !FindNextDirective(count == 0 ? floor : batch[count - 1].end)) {
      break;
    }
    // Most directive lines start with the marker, after an indent at most:
    // it is then the start of their first token, and the ID and the line's
    // end are found in one pass, unless the line's end was searched for
    // before the window last moved on (a long line is searched once).
    const std::string_view rest(data_ + directive_, end_ - directive_);
    const size_t blanks =
        rest.starts_with(kInsertMarker) ? 0 : LeadingBlanks(rest).size();
    const bool first = rest.substr(blanks).starts_with(kInsertMarker) &&
                       scan_ == directive_ + blanks + kInsertMarker.size();
    IdAndLineFeed found = {};
    if (first) {
      found = IdAfterMarker(rest.data() + blanks, data_ + end_);
    } else {
      found.newline =
          static_cast<const char*>(memchr(data_ + scan_, '\n', end_ - scan_));
    }
    if (found.newline == nullptr && !at_end_) {
      scan_ = end_;  // the line goes on past what the window holds
      break;
    }
    const size_t line_end =
        found.newline == nullptr
            ? end_
            : static_cast<size_t>(found.newline - data_) + 1;
    std::string_view id = found.id;
    if (!first) {
      const std::string_view line(data_ + directive_, line_end - directive_);
      id = SecondToken(WithoutLineEnd(line).substr(blanks));
    }
    const uint64_t hash = LookupHash(library_, id);
    PrefetchLookup(library_, hash, 0);
    batch[count++] = {directive_, line_end, id, hash, blanks};
    scan_ = line_end;
    directive_ = kNone;
  }
  return count;
}

bool Expander::FindNextDirective(size_t floor) {
  const char* hit =
      FindInParallel(data_ + scan_, end_ - scan_, kInsertMarker, threads_);
  if (hit == nullptr) return false;
  const size_t marker = static_cast<size_t>(hit - data_);
  // Most directive lines start with their marker: the line feed before it
  // then ends the search back for the line's start at once.
  const void* newline = marker > floor && data_[marker - 1] == '\n'
                            ? data_ + marker - 1
                            : memrchr(data_ + floor, '\n', marker - floor);
  directive_ =
      newline == nullptr
          ? floor
          : static_cast<size_t>(static_cast<const char*>(newline) - data_) + 1;
  scan_ = marker + kInsertMarker.size();
  return true;
}

bool Expander::WriteBatch(const Directive* batch, size_t count, Directive* next,
                          size_t next_count) {
  // Under --nested, what a block inserts is listed where the index and
  // nested_begin say: the third step of its fetch, two directives ahead.
  constexpr size_t kNestedAhead = 2;
  if (settings_.nested) {
    // The first few, which the batch before could not fetch ahead.
    for (size_t i = 0; i < std::min(count, kNestedAhead); ++i) {
      PrefetchNested(library_, batch[i].guess);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (settings_.nested && i + kNestedAhead < count) {
      PrefetchNested(library_, batch[i + kNestedAhead].guess);
    }
    const Directive& d = batch[i];
    if (!PassPlain(d.start) || !WriteDirective(d)) return false;
    begin_ = d.end;
    if (i < next_count) FetchBlocks(next + i, 1);
  }
  if (next_count > count) FetchBlocks(next + count, next_count - count);
  return true;
}

bool Expander::WriteDirective(const Directive& d) {
  const std::string_view line(data_ + d.start, d.end - d.start);
  const std::string_view blanks =
      settings_.indent ? line.substr(0, d.blanks) : std::string_view();
  const std::optional<FoundBlock> found = FindBlockText(library_, d.id, d.hash);
  if (found && writer_.Rewrites(found->position)) {
    return Rewrite(*found, blanks);
  }
  if (found) {
    if (used_ != nullptr) used_->Mark(found->position);
    return out_->Write(found->text) || WriteFailed();
  }
  if (report_missing_) {
    CountLinesTo(d.start);
    reports_->Missing(lines_before_ + 1, d.id);
  }
  return WriteNotFound(line, d.id, blanks) || WriteFailed();
}

bool Expander::Rewrite(const FoundBlock& found, std::string_view blanks) {
  switch (writer_.Write(found, blanks, out_, room_.writes)) {
    case BlockWriter::kDone:
      break;
    case BlockWriter::kFailed:
      return WriteFailed();
    case BlockWriter::kOverBudget:
      room_.unfinished->Defer(writer_.TakeState());
      break;
  }
  room_.writes = writer_.writes_left();
  return true;
}

bool Expander::WriteNotFound(std::string_view line, std::string_view id,
                             std::string_view blanks) {
  std::string_view end = LineEnd(line);
  // Flushed at once, so whoever watches the output sees the miss right away.
  return out_->Write(blanks) && out_->Write(kErrorLine) && out_->Write(id) &&
         out_->Write(kNotFound) && out_->Write(end.empty() ? "\n" : end) &&
         out_->Flush();
}

bool Expander::PassWholeLines() {
  // Only the bytes added since the last search can hold a line feed.
  const size_t from = std::max(begin_, clean_);
  const char* newline =
      FindLastInParallel(data_ + from, end_ - from, '\n', threads_);
  clean_ = end_;
  if (newline != nullptr &&
      !PassPlain(static_cast<size_t>(newline - data_) + 1)) {
    return false;
  }
  // A marker may be cut by the end of what was read: search its tail again.
  scan_ = std::max(begin_, end_ - std::min(end_, kInsertMarker.size() - 1));
  return true;
}

bool Expander::PassPlain(size_t to) {
  if (!out_->Write({data_ + begin_, to - begin_})) return WriteFailed();
  begin_ = to;
  return true;
}

bool Expander::Advance() {
  // Before waiting for a slow stream, what is written goes out, so that a
  // reader sees each line as soon as the stream has given it whole.
  if (!window_->Ready() && !out_->Flush()) return WriteFailed();
  if (report_missing_) CountLinesTo(begin_);
  clean_ = std::max(clean_, begin_);
  ptrdiff_t moved = 0;
  size_t got = 0;
  if (!window_->Advance(begin_, end_, &moved, &got)) {
    *error_ = Error::kInputUnreadable;
    return false;
  }
  begin_ += moved;
  end_ += moved;
  scan_ += moved;
  clean_ += moved;
  counted_ = begin_;
  if (directive_ != kNone) directive_ += moved;
  if (got == 0) {
    at_end_ = true;
  } else {
    end_ += got;
  }
  return true;
}

void Expander::CountLinesTo(size_t to) {
  lines_before_ +=
      static_cast<uint64_t>(std::count(data_ + counted_, data_ + to, '\n'));
  counted_ = to;
}

bool Expander::WriteFailed() {
  *error_ = out_->failure();
  return false;
}

// Regular files are mapped rather than read, if the kernel lets them be:
// some, such as those under /proc, report no size or refuse mmap, and are
// read like pipes. Some map only from their first page (the kernel's BTF,
// /sys/kernel/btf/vmlinux), while the window moves on through the file:
// its last page must map too.
bool Mappable(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return false;
  }
  const off_t page = sysconf(_SC_PAGESIZE);
  for (off_t at : {off_t{0}, (st.st_size - 1) / page * page}) {
    void* probe = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, at);
    if (probe == MAP_FAILED) return false;
    munmap(probe, 1);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

InputPath ChooseInputPath(int fd, const InputPlan& plan, uint64_t* end) {
  if (!Mappable(fd, end)) return InputPath::kStream;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const uint64_t left = *end - std::min<uint64_t>(at > 0 ? at : 0, *end);
  return left < plan.min_chunks * plan.chunk_size ? InputPath::kMapped
                                                  : InputPath::kChunked;
}

bool ExpandInput(int fd, const Expansion& expansion, Sink* out, Error* error) {
  uint64_t end = 0;
  switch (ChooseInputPath(fd, expansion.plan, &end)) {
    case InputPath::kStream: {
      EnlargePipe(fd);
      FdSource input(fd);
      // Threads can take only whole chunks: without them, the stream is read
      // straight into the window.
      return expansion.plan.workers > 0
                 ? ExpandStreamInChunks(&input, expansion, out, error)
                 : ExpandStream(&input, expansion, out, error);
    }
    case InputPath::kMapped:
      return ExpandMapped(fd, end, expansion, out, error);
    case InputPath::kChunked:
      return ExpandInChunks(fd, end, expansion, out, error);
  }
  return false;
}

bool ExpandStream(Source* input, const Expansion& expansion, Sink* out,
                  Error* error) {
  ReadWindow window(input, expansion.plan.read_size);
  return Expander(&window, expansion, out, error, 1).Run();
}

bool ExpandMapped(int fd, uint64_t end, const Expansion& expansion, Sink* out,
                  Error* error) {
  MappedWindow window(fd, expansion.plan.window_size, end);
  CheckedSink checked(out, &window);
  bool ran = false;
  try {
    ran = Expander(&window, expansion, &checked, error,
                   expansion.plan.workers + 1)
              .Run();
  } catch (const std::bad_alloc&) {
    // The caller keeps what its sink holds when memory runs out: the
    // buffer's share of that goes to it first.
    checked.Finish();
    throw;
  }
  // What was merged before a read error (a cut, memory for a long line)
  // stays too, as on the other paths, as far as the file still holds it;
  // that error is the one told.
  const bool passed = checked.Finish();
  if (ran && !passed) *error = checked.failure();
  return ran && passed;
}

bool ExpandWindow(Window* window, const Expansion& expansion, Sink* out,
                  Error* error, const ChunkRoom& room) {
  return Expander(window, expansion, out, error, 1, room).Run();
}

}  // namespace korvane
