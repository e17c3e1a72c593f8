// Every input path of the engine, with reads, windows and chunks of many
// sizes, as one table of named runners: the unit tests and the comparison
// with the model drive the same table.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/error.h"
#include "merge/expand.h"
#include "merge/io.h"

namespace korvane {

/// One way of running the expansion over an input held in memory.
struct Runner {
  std::string name;  ///< told in each failure: which path, which sizes
  /// Expands |input| with |expansion|, whose plan the runner sets, into
  /// |out|.
  std::function<bool(std::string_view input, const Expansion& expansion,
                     Sink* out, Error* error)>
      run;
};

/// How many runners to make.
enum class Coverage {
  kThorough,  ///< for unit tests: every size that has found a fault
  kQuick,     ///< for the fuzzer: a few, whose sizes vary with |seed|
};

/// The runners: streams read in pieces of many sizes, straight or in chunks,
/// the mapped window of many sizes, and chunks of many sizes with and
/// without worker threads, over memory files. |seed| varies the sizes of
/// kQuick.
std::vector<Runner> EveryPath(Coverage coverage, size_t seed = 0);

/// A file in memory holding |text|, offset at its start, or -1.
int MemoryFile(std::string_view text);

/// A sink that cuts the file open at |fd| down to |keep| bytes as its first
/// write arrives, as another process may while the file is read.
class CuttingSink : public StringSink {
 public:
  CuttingSink(int fd, off_t keep) : fd_(fd), keep_(keep) {}
  bool Write(std::string_view data) override {
    if (!cut_) cut_ = ftruncate(fd_, keep_) == 0;
    return StringSink::Write(data);
  }

 private:
  int fd_;
  off_t keep_;
  bool cut_ = false;
};

}  // namespace korvane
