#include "app/diagnostics.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>

#include "app/texts.h"
#include "merge/lines.h"
#include "merge/threads.h"

namespace korvane {

namespace {

// The error for a missing ID. An ID that holds the marker comes from a
// directive that is not its line's first word, as in "// #####INSERT x".
std::string NotFound(std::string_view id) {
  return MissingIdText(id, id.find(kInsertMarker) != std::string_view::npos);
}

// What the byte-by-byte writers below write a byte as, at most.
constexpr size_t kMostPerByte = 4;
// Threads that make the messages of many blocks, and the blocks that make
// one worth starting.
constexpr size_t kMostWriters = 4;
constexpr size_t kBlocksPerWriter = 4096;
// What PutNumber writes at most: a number, with the ':' before it.
constexpr size_t kMostPerNumber = 21;
// Texts up to this long are given kMostPerByte bytes of room a byte
// unread; a longer one (a long ID) is measured. Four times a few hundred
// MiB is more than a string can hold where size_t is 32 bits wide, and
// wraps past 1 GiB.
constexpr size_t kUnmeasured = 4096;

// |a| + |b|, or SIZE_MAX where that does not fit: room that large is never
// had, and fails as memory that runs out.
size_t Add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Whether PutPrintable writes |c| as \xNN.
bool Escaped(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The room that PutPrintable needs for |text|, at least.
size_t RoomFor(std::string_view text) {
  if (text.size() <= kUnmeasured) return text.size() * kMostPerByte;
  const size_t escaped = static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char byte) { return Escaped(static_cast<unsigned char>(byte)); }));
  constexpr size_t kMoreEscaped = kMostPerByte - 1;
  return escaped > (SIZE_MAX - text.size()) / kMoreEscaped
             ? SIZE_MAX
             : text.size() + escaped * kMoreEscaped;
}

// Writes |text| at |p| and returns where it ends.
char* Put(char* p, std::string_view text) {
  memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Writes ':' and |number| at |p|.
char* PutNumber(char* p, uint64_t number) {
  *p++ = ':';
  return std::to_chars(p, p + kMostPerNumber - 1, number).ptr;
}

// Writes |text| at |p|, its control bytes as \xNN.
char* PutPrintable(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (!Escaped(c)) {
      *p++ = byte;
      continue;
    }
    *p++ = '\\';
    *p++ = 'x';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  return p;
}

// Appends what |write| writes, given room for |most| bytes: the messages
// are written in place, since --warn-unused may make a great many. Room
// past what a string can hold is memory that runs out, which fails the run
// as a failed allocation does, rather than a length error that aborts it.
template <typename Writer>
void AppendWritten(std::string* out, size_t most, Writer write) {
  const size_t at = out->size();
  if (most > out->max_size() - at) throw std::bad_alloc();
  out->resize(at + most);
  char* end = write(out->data() + at);
  out->resize(static_cast<size_t>(end - out->data()));
}

void AppendPrintable(std::string* out, std::string_view text) {
  AppendWritten(out, RoomFor(text),
                [&](char* p) { return PutPrintable(p, text); });
}

// The most bytes that the line telling of |block| takes.
size_t MostForBlock(const BlockInfo& block) {
  const size_t fixed =
      2 * kMostPerNumber + std::max(kWarningMark.size(), kErrorMark.size()) +
      kBlockNamed.size() + kShadowedBy.size() + kNeverInserted.size() + 1;
  return Add(Add(Add(fixed, RoomFor(block.place.path)), RoomFor(block.id)),
             RoomFor(block.found.path));
}

// Writes at |p| the line that tells of |block| (an unused or a shadowed
// one), whose path made printable is |path|.
char* PutBlockMessage(char* p, std::string_view path, const BlockInfo& block,
                      bool error) {
  p = Put(p, path);
  p = PutNumber(p, block.place.line);
  p = Put(p, error ? kErrorMark : kWarningMark);
  p = Put(p, kBlockNamed);
  p = PutPrintable(p, block.id);
  if (block.shadowed) {
    p = Put(p, kShadowedBy);
    p = PutPrintable(p, block.found.path);
    p = PutNumber(p, block.found.line);
  } else {
    p = Put(p, kNeverInserted);
  }
  *p++ = '\n';
  return p;
}

// Writes at |p| the lines that tell of |blocks|; the blocks of a file share
// its path, made printable once.
char* PutBlockMessages(char* p, std::span<const BlockInfo> blocks, bool error) {
  std::string_view path;
  std::string printable_path;
  // The IDs lie far apart in the library's text, each a cache miss: the
  // next ones are fetched while this one is written.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < std::min(kAhead, blocks.size()); ++i) {
    __builtin_prefetch(blocks[i].id.data());
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i + kAhead < blocks.size()) {
      __builtin_prefetch(blocks[i + kAhead].id.data());
    }
    if (blocks[i].place.path.data() != path.data()) {
      path = blocks[i].place.path;
      printable_path = Printable(path);
    }
    p = PutBlockMessage(p, printable_path, blocks[i], error);
  }
  return p;
}

}  // namespace

std::string Printable(std::string_view message) {
  std::string out;
  AppendPrintable(&out, message);
  return out;
}

void Report(std::string_view message) {
  // A message that needs no escapes is told without allocating: the one
  // that says memory ran out must be told when none is left.
  char fixed[512];
  if (message.size() < sizeof fixed &&
      std::none_of(message.begin(), message.end(), [](char byte) {
        return Escaped(static_cast<unsigned char>(byte));
      })) {
    memcpy(fixed, message.data(), message.size());
    fixed[message.size()] = '\n';
    FdSink sink(STDERR_FILENO, 0);
    sink.Write({fixed, message.size() + 1});
    return;
  }
  std::string line = Printable(message);
  line += '\n';
  FdSink sink(STDERR_FILENO, 0);
  sink.Write(line);
}

Diagnostics::Diagnostics(const Options& options)
    : options_(options), err_(STDERR_FILENO) {}

Diagnostics::~Diagnostics() { err_.Flush(); }

std::string Diagnostics::Prefix(std::string_view path, uint64_t line,
                                bool error) {
  if (error) strict_failed_ = true;
  std::string prefix(path);
  AppendWritten(&prefix, kMostPerNumber,
                [&](char* p) { return PutNumber(p, line); });
  prefix += error ? kErrorMark : kWarningMark;
  return prefix;
}

void Diagnostics::Tell(std::string_view message) {
  line_.clear();
  AppendPrintable(&line_, message);
  line_ += '\n';
  err_.Write(line_);
  err_.Flush();
}

void Diagnostics::Flaw(std::string_view path, const Warning& warning) {
  Tell(Prefix(path, warning.line, options_.strict) + warning.message);
}

void Diagnostics::Loaded(size_t blocks) {
  // Swapped paths (the library as the input) leave a reference of no block:
  // with --strict that fails rather than print the library.
  if (blocks == 0 && options_.strict) {
    Tell(Prefix(options_.reference, 1, true) + std::string(kNoBlocks));
  }
}

void Diagnostics::Missing(uint64_t line, std::string_view id) {
  Tell(Prefix(options_.input, line, true) + NotFound(id));
}

void Diagnostics::MissingInBlock(Place place, std::string_view id) {
  if (!options_.strict) return;
  Tell(Prefix(place.path, place.line, true) + NotFound(id));
}

void Diagnostics::Cycle(Place place, std::string_view id,
                        std::string_view chain) {
  Tell(Prefix(place.path, place.line, options_.strict) +
       InsertsItselfText(id, chain));
}

void Diagnostics::Blocks(std::span<const BlockInfo> blocks) {
  if (blocks.empty()) return;
  if (options_.strict) strict_failed_ = true;
  // --warn-unused may tell of most of a large library: a few threads each
  // make the messages of a stretch of the blocks in place, in a buffer of
  // their own that is kept from call to call, and they go out in order.
  // The room for a stretch's messages is made at once: growing the buffer
  // for each would clear it each time.
  const size_t threads = UsableCpus(kMostWriters);
  const size_t stretches = Stretches(blocks.size(), threads, kBlocksPerWriter);
  if (parts_.size() < stretches) parts_.resize(stretches);
  RunInStretches(blocks.size(), threads, kBlocksPerWriter,
                 [&](size_t s, size_t begin, size_t end) {
                   const std::span<const BlockInfo> mine =
                       blocks.subspan(begin, end - begin);
                   size_t most = 0;
                   for (const BlockInfo& block : mine) {
                     most = Add(most, MostForBlock(block));
                   }
                   parts_[s].clear();
                   AppendWritten(&parts_[s], most, [&](char* p) {
                     return PutBlockMessages(p, mine, options_.strict);
                   });
                 });
  for (size_t s = 0; s < stretches; ++s) err_.Write(parts_[s]);
}

}  // namespace korvane
