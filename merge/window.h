// Windows onto the input: the stretch of it that the expansion looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "merge/io.h"

namespace korvane {

/// Bytes of the input, of which the caller has passed on a prefix.
class Window {
 public:
  virtual ~Window() = default;
  /// The bytes; positions are relative to this, and change only in Advance.
  virtual const char* data() const = 0;
  /// Keeps [from, to), which may move, and adds what the input holds next
  /// right after it. Sets |*moved| to how far the kept bytes moved and |*got|
  /// to how many bytes were added, 0 at the end of the input. Returns false
  /// on a read error.
  virtual bool Advance(size_t from, size_t to, ptrdiff_t* moved,
                       size_t* got) = 0;
  /// True when Advance would not wait for the input: a file's bytes, or
  /// those a stream holds already.
  virtual bool Ready() { return true; }
};

/// Reads a Source into a buffer that is never zero-filled, aligned to pages
/// when large: the kernel copies page-aligned reads fastest. The buffer
/// grows to hold the line being looked at; memory running out for it is a
/// read error.
class ReadWindow : public Window {
 public:
  ReadWindow(Source* input, size_t size);
  // Never null, for the same reason as MappedWindow's.
  const char* data() const override {
    return data_ != nullptr ? data_.get() : &nothing_;
  }
  bool Advance(size_t from, size_t to, ptrdiff_t* moved, size_t* got) override;
  bool Ready() override { return input_->Ready(); }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  size_t RoundUp(size_t n) const { return (n + align_ - 1) / align_ * align_; }
  char* Allocate(size_t size) const;

  Source* input_;
  size_t align_;
  size_t size_;
  std::unique_ptr<char, Free> data_;
  char nothing_ = 0;
};

/// Bytes already in memory, whole: the first Advance adds them all.
class FixedWindow : public Window {
 public:
  explicit FixedWindow(std::string_view bytes) : bytes_(bytes) {}
  // Never null, for the same reason as MappedWindow's.
  const char* data() const override {
    return bytes_.empty() ? &nothing_ : bytes_.data();
  }
  bool Advance(size_t, size_t, ptrdiff_t* moved, size_t* got) override {
    *moved = 0;
    *got = given_ ? 0 : bytes_.size();
    given_ = true;
    return true;
  }

 private:
  std::string_view bytes_;
  bool given_ = false;
  char nothing_ = 0;
};

/// Maps a regular file, from its offset at construction on up to the offset
/// |end|, a window at a time; the window always holds the line being looked
/// at, however long. Stopping at |end|, the size the file had when the merge
/// began, keeps a run from reading its own output when that goes to the
/// same file. A file found shorter than |end| was cut short: that is a read
/// error. Moves the file offset to where the window ends, so that the offset
/// ends up past what was used, as reading would have left it.
///
/// A file cut short while mapped reads as zeros up to the end of the page
/// that holds its new end, and faults beyond it: the caller must handle
/// SIGBUS, and must write the mapped bytes through a CheckedSink.
class MappedWindow : public Window {
 public:
  MappedWindow(int fd, size_t chunk, uint64_t end);
  ~MappedWindow() override;
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  // Never null, even with nothing mapped: the C string functions want a
  // valid pointer even for no bytes.
  const char* data() const override {
    return map_ != nullptr ? map_ : &nothing_;
  }
  bool Advance(size_t from, size_t to, ptrdiff_t* moved, size_t* got) override;

  int fd() const { return fd_; }
  /// True when |p| points into the mapping.
  bool Maps(const char* p) const {
    return map_ != nullptr && p >= map_ && p < map_ + length_;
  }
  /// The file offset of the mapped byte at |p|.
  uint64_t OffsetOf(const char* p) const {
    return base_ + static_cast<uint64_t>(p - map_);
  }
  /// True when the file still holds every byte before |offset|, so that
  /// what was copied from the mapping below it was the file's.
  bool Holds(uint64_t offset) const;

 private:
  int fd_;
  // A mapping starts at a multiple of the kernel's page size, which is not
  // 4 KiB everywhere (64 KiB on many ppc64el and some arm64 kernels).
  uint64_t page_;
  size_t chunk_;
  uint64_t end_;
  uint64_t base_;  // the file offset of data()[0]
  char* map_ = nullptr;
  size_t length_ = 0;
  char nothing_ = 0;
};

/// Passes on what the expansion of a mapped input writes, such that no byte
/// that a cut made zero can reach |out|: small writes are copied into a
/// buffer, which goes on only once the file is seen to still hold the
/// mapped bytes copied; long stretches of mapped bytes are written from the
/// file itself (Sink::WriteFile). A cut leaves only zeros, so a copied
/// stretch without one was the file's when it was copied; one with a zero
/// byte goes on only if the file still holds it, since a file cut and grown
/// back again is as long as it was, but not with the zeros copied meanwhile.
class CheckedSink : public Sink {
 public:
  CheckedSink(Sink* out, const MappedWindow* window);
  bool Write(std::string_view data) override;
  bool Flush() override;
  /// Passes on what is buffered, without flushing |out|.
  bool Finish();

 private:
  // A stretch of the buffer copied from the mapping, at file offset
  // |offset|, that holds a zero byte.
  struct Zeros {
    size_t at;
    uint64_t offset;
    size_t size;
  };
  static constexpr size_t kMaxZeros = 32;

  bool Pass();
  // True when the file still holds every stretch in |zeros_|.
  bool FileHoldsZeros() const;
  bool Forward(bool ok);

  Sink* out_;
  const MappedWindow* window_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  uint64_t mapped_end_ = 0;  // the file offset after the last mapped byte
  Zeros zeros_[kMaxZeros];
  size_t zeros_count_ = 0;
};

}  // namespace korvane
