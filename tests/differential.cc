#include "tests/differential.h"

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "merge/expand.h"
#include "merge/parallel.h"
#include "merge/reference.h"
#include "tests/model.h"

namespace korvane {

namespace {

constexpr std::string_view kSeparator = "\n@@@@\n";

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace

bool MatchesModel(std::string_view data, std::string* diff) {
  std::string_view reference, input = data;
  if (size_t split = data.find(kSeparator); split != std::string_view::npos) {
    reference = data.substr(0, split);
    input = data.substr(split + kSeparator.size());
  }

  std::vector<model::ModelWarning> expected_warnings;
  std::string expected = model::Merge(input, reference, &expected_warnings);

  BlockLibrary library;
  std::vector<Warning> warnings;
  LoadReference(reference, &library, &warnings);
  std::vector<model::ModelWarning> got_warnings;
  for (const Warning& w : warnings) got_warnings.push_back({w.line, w.message});
  if (got_warnings != expected_warnings) {
    *diff = "warnings differ for reference " + Quote(reference);
    return false;
  }
  // Read in stretches by several threads, the library is the same.
  for (size_t min_region : {size_t{1}, size_t{16}}) {
    BlockLibrary parallel;
    std::vector<Warning> parallel_warnings;
    LoadReferenceInParallel(reference, &parallel, &parallel_warnings,
                            {.threads = 3, .min_region = min_region});
    bool same = parallel.ids == library.ids &&
                parallel.texts == library.texts &&
                parallel_warnings.size() == warnings.size();
    for (size_t i = 0; same && i < warnings.size(); ++i) {
      same = parallel_warnings[i].line == warnings[i].line &&
             parallel_warnings[i].message == warnings[i].message;
    }
    if (!same) {
      *diff = "reference read in stretches of " + std::to_string(min_region) +
              " differs for " + Quote(reference);
      return false;
    }
  }

  const size_t chunks[] = {1 + data.size() % 7, 1 << 20};
  const size_t buffers[] = {1 + data.size() % 13, kExpandReadSize};
  for (size_t chunk : chunks) {
    for (size_t buffer : buffers) {
      StringSource source(input, chunk);
      StringSink out;
      Error err = Error::kNone;
      if (!ExpandInput(&source, library, &out, nullptr, &err, buffer)) {
        *diff = "expansion failed: " + std::to_string(static_cast<int>(err));
        return false;
      }
      if (out.text != expected) {
        *diff = "output differs for reference " + Quote(reference) +
                " and input " + Quote(input) + " (reads of " +
                std::to_string(chunk) + ", buffer of " +
                std::to_string(buffer) + "):\n  engine " + Quote(out.text) +
                "\n  model  " + Quote(expected);
        return false;
      }
    }
  }
  // The mapped paths, over a file in memory: one window at a time, with a
  // window small enough to move on longer inputs, and cut into chunks for
  // threads, with chunks small enough that lines cross them.
  int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0 || write(fd, input.data(), input.size()) !=
                    static_cast<ssize_t>(input.size())) {
    *diff = "cannot make a memory file";
    if (fd >= 0) close(fd);
    return false;
  }
  struct Mapped {
    const char* name;
    std::function<bool(StringSink*, Error*)> expand;
  } runs[] = {
      {"one window at a time",
       [&](StringSink* out, Error* err) {
         return ExpandMapped(fd, library, out, nullptr, err, 4096);
       }},
      {"in chunks of 1 to 5 bytes",
       [&](StringSink* out, Error* err) {
         return ExpandInParallel(
             fd, library, out, nullptr, err,
             {.workers = 2, .chunk_size = 1 + data.size() % 5});
       }},
      // The chunks' bounds do not depend on the threads: these run on the
      // caller's, which keeps the fuzzer quick.
      {"in chunks of 64 bytes",
       [&](StringSink* out, Error* err) {
         return ExpandInParallel(fd, library, out, nullptr, err,
                                 {.workers = 0, .chunk_size = 64});
       }},
      {"in chunks until a line of over 16 bytes",
       [&](StringSink* out, Error* err) {
         return ExpandInParallel(
             fd, library, out, nullptr, err,
             {.workers = 0, .chunk_size = 8, .max_line = 16});
       }},
  };
  for (const Mapped& run : runs) {
    lseek(fd, 0, SEEK_SET);
    StringSink out;
    Error err = Error::kNone;
    bool ok = run.expand(&out, &err);
    if (!ok || out.text != expected) {
      *diff = std::string("mapped output (") + run.name +
              ") differs for reference " + Quote(reference) + " and input " +
              Quote(input) + ": error " +
              std::to_string(static_cast<int>(err)) + "\n  engine " +
              Quote(out.text) + "\n  model  " + Quote(expected);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace korvane
