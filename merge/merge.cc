#include "merge/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include "merge/block_library.h"
#include "merge/expand.h"

namespace korvane {

namespace {

int OpenForReading(const char* path) {
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

bool MergeBlocks(const char* inputPath, const char* referencePath, Sink* out,
                 const WarningHandler& warn, std::string* err) {
  // Block texts are views into this one copy of the reference file.
  std::string reference;
  int fd = OpenForReading(referencePath);
  if (fd < 0) {
    *err = "Cannot open reference file.";
    return false;
  }
  bool read_ok = ReadAll(fd, &reference);
  ::close(fd);
  if (!read_ok) {
    *err = "Cannot read reference file.";
    return false;
  }

  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference(reference, &library, &warnings);
  for (const Warning& w : warnings) warn(w);

  fd = OpenForReading(inputPath);
  if (fd < 0) {
    *err = "Cannot open input file.";
    return false;
  }
  FdSource input(fd);
  bool ok = ExpandInput(&input, library, out, err);
  ::close(fd);
  return ok;
}

}  // namespace korvane
