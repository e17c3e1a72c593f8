#include "merge/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>

#include "merge/threads.h"

namespace korvane {

namespace {

// True for a file whose bytes are gone once read: a pipe or a socket. A
// device gives what comes next (a terminal its next lines, /dev/null its
// end again), and a regular file or a disk is read again from its start.
bool ConsumedByReading(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

// The 1-based lines of the bytes at offset(0) to offset(n - 1), ascending,
// in |text|. Each thread counts the line feeds of one stretch of the
// places, from its first to the next stretch's first; the stretches'
// counts then add up to the line each one starts on.
std::vector<size_t> LinesAt(std::string_view text, size_t n,
                            const std::function<size_t(size_t)>& offset,
                            size_t threads, size_t per_thread) {
  auto line_feeds = [&](size_t from, size_t to) {
    return static_cast<size_t>(
        std::count(text.begin() + from, text.begin() + to, '\n'));
  };
  std::vector<size_t> lines(n);
  std::vector<size_t> starts(Stretches(n, threads, per_thread));
  std::vector<size_t> spans(starts.size());
  RunInStretches(n, threads, per_thread,
                 [&](size_t s, size_t begin, size_t end) {
                   size_t at = s == 0 || begin == n ? 0 : offset(begin);
                   size_t count = 0;
                   for (size_t i = begin; i < end; ++i) {
                     const size_t next = offset(i);
                     count += line_feeds(at, next);
                     at = next;
                     lines[i] = count + 1;
                   }
                   if (end < n) count += line_feeds(at, offset(end));
                   starts[s] = begin;
                   spans[s] = count;
                 });
  size_t before = 0;
  for (size_t s = 0; s < spans.size(); ++s) {
    const size_t end = s + 1 < spans.size() ? starts[s + 1] : n;
    for (size_t i = starts[s]; i < end; ++i) lines[i] += before;
    before += spans[s];
  }
  return lines;
}

}  // namespace

bool Library::Load(const std::vector<std::string>& paths, size_t threads,
                   Error* error) {
  try {
    // The regular files read so far. One named again, by the same path or
    // another, would only add blocks that its first reading shadows, each
    // then said to be shadowed by itself: it is read once.
    std::vector<std::pair<dev_t, ino_t>> regular;
    for (const std::string& path : paths) {
      // A stream named again, a FIFO by any of its names: what its writer
      // gave is read, and opening it again would wait for another one.
      if (ReadWhole(path.c_str())) continue;
      files_.push_back(std::make_unique<File>());
      files_.back()->path = path;
      int fd = OpenForReading(path.c_str());
      if (fd < 0) {
        *error = Error::kReferenceUnopenable;
        return false;
      }
      struct stat st;
      if (fstat(fd, &st) == 0) {
        const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
        // A pipe read here cannot be the input too, and a regular file named
        // again is skipped. A device (a terminal) is neither: it is read each
        // time it is named, and gives what comes next.
        if (ConsumedByReading(st.st_mode)) {
          streams_.push_back(id);
        } else if (S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) {
          // Only a file read from its first byte: standard input may start
          // further on, and then holds a tail of the file, not its text.
          if (std::find(regular.begin(), regular.end(), id) != regular.end()) {
            CloseAfterReading(fd);
            files_.pop_back();
            continue;
          }
          regular.push_back(id);
        }
      }
      bool read = ReadAll(fd, &files_.back()->text, threads);
      CloseAfterReading(fd);
      if (!read) {
        *error = Error::kReferenceUnreadable;
        return false;
      }
    }
    // Every file is read before any is parsed, so that the first one's
    // blocks come with room for all the others'.
    size_t to_come = 0;
    for (const auto& file : files_) to_come += file->text.view().size();
    for (size_t f = 0; f < files_.size(); ++f) {
      to_come -= files_[f]->text.view().size();
      Parse(f, {.threads = threads, .bytes_to_come = to_come});
    }
    BuildIndex(&blocks_, threads);
  } catch (const std::bad_alloc&) {
    // A library too large to hold cannot be read.
    *error = Error::kReferenceUnreadable;
    return false;
  }
  return true;
}

void Library::LoadTexts(const std::vector<std::string_view>& texts,
                        const ReadPlan& plan) {
  for (std::string_view text : texts) {
    files_.push_back(std::make_unique<File>());
    files_.back()->path = "text " + std::to_string(files_.size());
    files_.back()->text.Assign(text);
    Parse(files_.size() - 1, plan);
  }
  BuildIndex(&blocks_, plan.threads);
}

bool Library::ReadWhole(int fd) const {
  struct stat st;
  return fstat(fd, &st) == 0 && ReadWhole(st);
}

bool Library::ReadWhole(const char* path) const {
  if (path[0] == '-' && path[1] == 0) return ReadWhole(STDIN_FILENO);
  // Only a FIFO: opening one waits for a writer. A socket, which no path
  // opens, fails to open as it always has, read here already or not.
  struct stat st;
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode) && ReadWhole(st);
}

bool Library::ReadWhole(const struct stat& st) const {
  if (!ConsumedByReading(st.st_mode)) return false;
  return std::find(streams_.begin(), streams_.end(),
                   std::make_pair(st.st_dev, st.st_ino)) != streams_.end();
}

std::string Library::ChainOf(const std::vector<size_t>& chain) const {
  std::string names;
  for (size_t k : chain) {
    names += blocks_.ids[k];
    names += " -> ";
  }
  names += blocks_.ids[chain.front()];
  return names;
}

Library::Place Library::Locate(const char* p) const {
  for (size_t f = 0; f < files_.size(); ++f) {
    const File& file = *files_[f];
    const std::string_view text = file.text.view();
    if (p < text.data() || p > text.data() + text.size()) continue;
    const size_t offset = static_cast<size_t>(p - text.data());
    if (offset < file.counted) {
      if (file.line_feeds.empty()) {
        for (size_t i = text.find('\n'); i != std::string_view::npos;
             i = text.find('\n', i + 1)) {
          file.line_feeds.push_back(i);
        }
      }
      return {f, static_cast<size_t>(std::lower_bound(file.line_feeds.begin(),
                                                      file.line_feeds.end(),
                                                      offset) -
                                     file.line_feeds.begin()) +
                     1};
    }
    file.lines_before += static_cast<size_t>(
        std::count(text.begin() + file.counted, text.begin() + offset, '\n'));
    file.counted = offset;
    return {f, file.lines_before + 1};
  }
  return {0, 0};
}

std::vector<Library::Place> Library::Origins(const std::vector<size_t>& blocks,
                                             size_t threads,
                                             size_t per_thread) const {
  std::vector<Place> places(blocks.size());
  size_t first = 0;
  for (size_t f = 0; f < files_.size(); ++f) {
    // The blocks of a file come after those of the files before it.
    const size_t end =
        f + 1 < files_.size()
            ? static_cast<size_t>(std::lower_bound(blocks.begin() + first,
                                                   blocks.end(),
                                                   files_[f + 1]->first_block) -
                                  blocks.begin())
            : blocks.size();
    const char* text = files_[f]->text.view().data();
    const std::vector<size_t> lines = LinesAt(
        files_[f]->text.view(), end - first,
        [&](size_t i) {
          return static_cast<size_t>(blocks_.ids[blocks[first + i]].data() -
                                     text);
        },
        threads, per_thread);
    for (size_t j = 0; j < lines.size(); ++j) places[first + j] = {f, lines[j]};
    first = end;
  }
  return places;
}

std::vector<uint8_t> Library::Shadowed(size_t threads,
                                       size_t per_thread) const {
  // Each slot of the index names the first block of its ID: every block
  // that no slot names is shadowed. Threads take a stretch of slots each,
  // unless, as is usual, no block is.
  if (blocks_.shadowed == 0) return std::vector<uint8_t>(blocks_.ids.size());
  std::vector<uint8_t> shadowed(blocks_.ids.size(), 1);
  const auto& index = blocks_.index;
  RunInStretches(index.size(), threads, per_thread,
                 [&](size_t, size_t begin, size_t end) {
                   for (size_t i = begin; i < end; ++i) {
                     const size_t k = index[i].position_plus_one;
                     if (k != 0) shadowed[k - 1] = 0;
                   }
                 });
  return shadowed;
}

void Library::Parse(size_t file, const ReadPlan& plan) {
  files_[file]->first_block = blocks_.ids.size();
  const size_t first = warnings_.size();
  LoadReference(files_[file]->text.view(), &blocks_, &warnings_, plan);
  for (size_t i = first; i < warnings_.size(); ++i) warnings_[i].file = file;
}

}  // namespace korvane
