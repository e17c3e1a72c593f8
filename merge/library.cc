#include "merge/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace korvane {

bool Library::Load(const std::vector<std::string>& paths, size_t threads,
                   Error* error) {
  try {
    for (const std::string& path : paths) {
      files_.push_back(std::make_unique<File>());
      files_.back()->path = path;
      int fd = OpenForReading(path.c_str());
      if (fd < 0) {
        *error = Error::kReferenceUnopenable;
        return false;
      }
      struct stat st;
      if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        streams_.emplace_back(st.st_dev, st.st_ino);
      }
      bool read = ReadAll(fd, &files_.back()->text, threads);
      CloseAfterReading(fd);
      if (!read) {
        *error = Error::kReferenceUnreadable;
        return false;
      }
      Parse({.threads = threads});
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
    Parse(plan);
  }
  BuildIndex(&blocks_, plan.threads);
}

bool Library::ReadWhole(int fd) const {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return false;
  return std::find(streams_.begin(), streams_.end(),
                   std::make_pair(st.st_dev, st.st_ino)) != streams_.end();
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

std::vector<uint8_t> Library::Shadowed() const {
  // Each slot of the index names the first block of its ID: every block
  // that no slot names is shadowed.
  std::vector<uint8_t> shadowed(blocks_.ids.size(), 1);
  for (const BlockLibrary::Slot& slot : blocks_.index) {
    if (slot.position_plus_one != 0) shadowed[slot.position_plus_one - 1] = 0;
  }
  return shadowed;
}

void Library::Parse(const ReadPlan& plan) {
  const size_t first = warnings_.size();
  LoadReference(files_.back()->text.view(), &blocks_, &warnings_, plan);
  for (size_t i = first; i < warnings_.size(); ++i) {
    warnings_[i].file = files_.size() - 1;
  }
}

}  // namespace korvane
