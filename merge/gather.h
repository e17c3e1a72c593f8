// A sink that gathers output to be written later, by another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "merge/io.h"

namespace korvane {

/// Keeps what is written as a list of pieces: small writes are copied into
/// an arena of fixed capacity, so that they go out later in few large
/// writes; large ones, and everything once the arena is full, are kept as
/// views, which must stay valid until the pieces are written. Never fails.
class GatherSink : public Sink {
 public:
  /// Writes below |copy_below| bytes are copied while |arena_size| lasts.
  explicit GatherSink(size_t arena_size = 1 << 20,
                      size_t copy_below = 16 * 1024);
  bool Write(std::string_view data) override;
  bool Flush() override;
  /// Copies the lines and their blanks into the arena in one pass, as one
  /// piece, while the arena has room; writes the rest as Write would.
  bool WriteIndented(std::string_view text, std::string_view blanks,
                     size_t* lines) override;

  /// What was written, in order, as contiguous pieces.
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  /// True when a Flush asked for what precedes it to be passed on at once.
  bool flushed() const { return flushed_; }
  /// Starts a new piece with the next write, so that what the caller notes
  /// at pieces().size() falls between the two.
  void Break() { unbroken_from_ = pieces_.size(); }
  /// Forgets everything, keeping the arena for reuse.
  void Clear();

 private:
  // Adds the |size| bytes just copied to |at|, the arena's first free byte,
  // to the last piece when they follow it.
  void Copied(char* at, size_t size);

  std::unique_ptr<char[]> arena_;
  size_t arena_size_;
  size_t copy_below_;
  size_t used_ = 0;
  std::vector<std::string_view> pieces_;
  size_t unbroken_from_ = 0;  // pieces before this may not grow
  bool flushed_ = false;
};

}  // namespace korvane
