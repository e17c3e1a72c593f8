// The bytes of one chunk of the input: read from a file at an offset, or
// cut from a stream, one chunk of whole lines after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "merge/io.h"

namespace korvane {

/// A buffer that holds one chunk's bytes. Mapped, a file's chunk could be
/// scanned where it lies, but on the machines measured the page tables and
/// the unmapping, which interrupts every core the process runs on, cost
/// more CPU time than the copy.
class ChunkInput {
 public:
  /// Reads the file offsets [from, to); later calls for the same |from|
  /// read on from where the last one stopped, or read nothing when it went
  /// as far already. False on a read error, or for
  /// a file shorter than |to|; throws bad_alloc when memory runs out.
  bool Load(int fd, uint64_t from, uint64_t to);
  /// Makes room for |size| bytes at data(), keeping the first |keep| that
  /// the last Room made room for: for bytes from a stream. Throws bad_alloc
  /// when memory runs out.
  char* Room(size_t size, size_t keep);
  /// The byte at the offset |from| of the last Load, or the start of Room.
  const char* data() const { return buffer_.get() + (from_ - base_); }
  /// The bytes there is room for from the start of Room.
  size_t capacity() const { return capacity_; }

 private:
  // Reads start at the page that holds |from|, into a buffer aligned to
  // pages: the kernel copies aligned reads several times faster.
  static constexpr uint64_t kPage = 4096;
  struct Free {
    void operator()(char* p) const { free(p); }
  };
  using Aligned = std::unique_ptr<char, Free>;
  // Grows the buffer to hold |size| bytes, keeping the first |keep|.
  void Grow(size_t size, size_t keep);

  Aligned buffer_;
  size_t capacity_ = 0;
  uint64_t base_ = 0;  // the file offset of buffer_[0], a page's
  uint64_t from_ = 0;
  size_t read_ = 0;  // bytes of buffer_ read from the file, from base_
};

/// Cuts a stream into chunks of whole lines, one after another. A chunk is
/// what the reads since the last one gave, up to its last line feed: it
/// never waits for more than one whole line, so output follows a slow
/// writer's input as closely as with no chunks.
class StreamCutter {
 public:
  /// Reads from |source|, up to |read_size| bytes at a time; a line longer
  /// than |max_line| ends the chunks.
  StreamCutter(Source* source, size_t read_size, size_t max_line);
  /// Reads the next chunk into |input|: its lines are input->data()[0,
  /// *size). Sets |*last| when the chunks end with it: the stream ended, or
  /// the line after it is too long; what follows is left for rest(). Its
  /// first read may |wait| for the stream; every other read is made only
  /// when the stream holds bytes, so that the caller can let out what it
  /// wrote before it waits. When the bytes read end inside a line, it makes
  /// no chunk (*size 0, *last false) and keeps them for the next call, in
  /// |input|, which must live until then (or until rest() is read): given
  /// the same |input|, that call reads on after them.
  /// False on a read error; throws bad_alloc when memory runs out.
  bool Next(ChunkInput* input, bool wait, size_t* size, bool* last);
  /// True when Next would not wait for the stream.
  bool Ready() { return ended_ || source_->Ready(); }
  /// What follows the last chunk: a last line without a line feed, or a
  /// line too long for a chunk and all after it.
  Source* rest() { return &rest_; }

 private:
  // What is left over, then the rest of the stream.
  class Rest : public Source {
   public:
    explicit Rest(StreamCutter* cutter) : cutter_(cutter) {}
    bool Read(char* buf, size_t size, size_t* got) override;
    bool Ready() override;

   private:
    StreamCutter* cutter_;
  };

  // Moves the bytes kept in |kept_in_| to |left_|.
  void Unkeep();

  Source* source_;
  size_t read_size_;
  size_t max_line_;
  std::string left_;  // the start of a line that the last chunk left over
  // The start of a line that the last call read into |kept_in_| and made no
  // chunk of: it stays there, since a line that a slow stream gives a few
  // bytes at a time would otherwise be moved out and back at every call, at
  // a cost that grows with the square of its length.
  ChunkInput* kept_in_ = nullptr;
  size_t kept_ = 0;
  bool ended_ = false;   // no more chunks
  bool at_end_ = false;  // the stream has ended
  Rest rest_{this};
};

}  // namespace korvane
