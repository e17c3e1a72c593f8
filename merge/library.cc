#include "merge/library.h"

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

void Library::Parse(const ReadPlan& plan) {
  const size_t first = warnings_.size();
  LoadReference(files_.back()->text.view(), &blocks_, &warnings_, plan);
  for (size_t i = first; i < warnings_.size(); ++i) {
    warnings_[i].file = files_.size() - 1;
  }
}

}  // namespace korvane
