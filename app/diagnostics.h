// The messages of a run on standard error: flaws of the libraries, missing
// IDs, cycles and unused blocks, as warnings, or under --strict as errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "merge/io.h"
#include "merge/merge.h"

namespace korvane {

/// |message| with its control bytes written as \xNN: a file name or an ID
/// may hold any byte, and a message must not move the cursor or retitle
/// the terminal.
std::string Printable(std::string_view message);

/// Writes |message| (Printable) and a line end to standard error, at once.
void Report(std::string_view message);

/// Tells a run's events on standard error, and whether they fail a strict
/// run.
class Diagnostics : public MergeListener {
 public:
  explicit Diagnostics(const Options& options);
  /// Passes on the messages still buffered.
  ~Diagnostics() override;

  /// Tells a library's flaw: a warning, or under --strict an error.
  void Flaw(std::string_view path, const Warning& warning) override;
  /// Under --strict, a reference and libraries of no block are an error.
  void Loaded(size_t blocks) override;
  /// Tells a missing ID at its line of the input, as an error.
  void Missing(uint64_t line, std::string_view id) override;
  /// Under --strict, tells a missing ID at its line of a library.
  void MissingInBlock(Place place, std::string_view id) override;
  /// Tells a cycle: a warning, or under --strict an error.
  void Cycle(Place place, std::string_view id, std::string_view chain) override;
  /// Buffered, unlike the others: they go out with the next message, or at
  /// the end.
  void Blocks(std::span<const BlockInfo> blocks) override;

  /// Passes on the messages still buffered.
  void Flush() { err_.Flush(); }
  /// True once a message made a strict run fail.
  bool strict_failed() const { return strict_failed_; }

 private:
  // "PATH:LINE: warning: " or, under --strict, "PATH:LINE: error: ".
  std::string Prefix(std::string_view path, uint64_t line, bool error);
  // Writes a message, and passes it on at once.
  void Tell(std::string_view message);

  const Options& options_;
  FdSink err_;
  std::string line_;                // the message being written, made printable
  std::vector<std::string> parts_;  // Blocks' messages, a stretch each
  bool strict_failed_ = false;
};

}  // namespace korvane
