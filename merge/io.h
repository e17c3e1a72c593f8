// Where the merge reads from and writes to: byte sources and sinks, and
// their POSIX file-descriptor forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "merge/error.h"

namespace korvane {

/// A sequential source of bytes.
class Source {
 public:
  virtual ~Source() = default;
  /// Reads up to |size| bytes into |buf| and sets |*got|; 0 means the end.
  /// Returns false on a read error.
  virtual bool Read(char* buf, size_t size, size_t* got) = 0;
  /// True when a Read would not wait: bytes, or the end, are there. A
  /// source that cannot tell says true.
  virtual bool Ready() { return true; }
};

/// A destination for bytes. After a failed call every later call fails too.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Writes all of |data|, or returns false.
  virtual bool Write(std::string_view data) = 0;
  /// Passes on whatever is buffered, or returns false.
  virtual bool Flush() = 0;
  /// Writes |size| bytes of the file open at |fd|, from |offset| on, as the
  /// file holds them now: bytes of a mapping of a file that was cut short
  /// may read as zeros, the file's own bytes never do. Returns false when
  /// writing fails, or when the file ends before them.
  virtual bool WriteFile(int fd, uint64_t offset, size_t size);
  /// Writes |text| a line at a time, each after |blanks| unless it is only
  /// a line end (the last line may lack one), and adds how many lines that
  /// was to |*lines|. Returns false when writing fails.
  virtual bool WriteIndented(std::string_view text, std::string_view blanks,
                             size_t* lines);
  /// Why the first failed call failed.
  Error failure() const {
    return failure_ == Error::kNone ? Error::kOutputUnwritable : failure_;
  }

 protected:
  /// Set by a sink that knows better than "the output cannot be written".
  Error failure_ = Error::kNone;
  /// Reads |size| bytes of |fd| from |offset| into |buf|, |capacity| at a
  /// time, and hands each piece read to put(got), which writes it; a read
  /// that fails or meets the file's end fails the sink as the input's.
  template <typename Put>
  bool CopyThrough(int fd, uint64_t offset, size_t size, char* buf,
                   size_t capacity, Put put);
};

/// Reads an open file descriptor, which it does not own.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  bool Read(char* buf, size_t size, size_t* got) override;
  bool Ready() override;

 private:
  int fd_;
};

/// Buffers writes to an open file descriptor, which it does not own until
/// Close(). Large writes go straight from the caller's memory.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, size_t buffer_size = 64 * 1024);
  bool Write(std::string_view data) override;
  bool Flush() override;
  /// Copies in the kernel where the two files allow it, so that the bytes
  /// never enter this process; through the buffer otherwise.
  bool WriteFile(int fd, uint64_t offset, size_t size) override;
  /// Flushes and closes the descriptor, reporting an error of either.
  bool Close();
  /// errno of the first failure, or 0.
  int error() const { return error_; }

 private:
  bool WriteOut(std::string_view extra);
  // WriteOut for an |extra| of at most kMaxTransfer bytes.
  bool WriteVector(std::string_view extra);
  // Records the write error |errno_value|; returns false.
  bool Fail(int errno_value);

  int fd_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  int error_ = 0;
  bool kernel_copy_ = true;  // until copy_file_range refuses these files
};

/// Serves a string, at most |chunk| bytes a read: what stands for a missing
/// file in --check, and the input of tests.
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view text, size_t chunk = 1 << 20)
      : text_(text), chunk_(chunk) {}
  bool Read(char* buf, size_t size, size_t* got) override;

 private:
  std::string_view text_;
  size_t chunk_;
};

/// Collects everything written, for tests.
class StringSink : public Sink {
 public:
  bool Write(std::string_view data) override {
    text += data;
    return true;
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  std::string text;  ///< everything written
  int flushes = 0;   ///< how many times Flush was called
};

/// Writes everything to |main| and, as long as it takes it, to |side| too:
/// the side's failure is not the tee's, which stops feeding it, but for a
/// file that WriteFile finds cut short when the side reads it.
class TeeSink : public Sink {
 public:
  TeeSink(Sink* main, Sink* side) : main_(main), side_(side) {}
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool WriteFile(int fd, uint64_t offset, size_t size) override;

 private:
  bool Main(bool ok);
  Sink* main_;
  Sink* side_;
  bool side_ok_ = true;
};

/// Compares what is written with what |expected| holds, writing nothing.
/// Never fails: a read error of |expected| shows in read_error(), so that a
/// run can tell it from a write error.
class CompareSink : public Sink {
 public:
  explicit CompareSink(Source* expected) : expected_(expected) {}
  bool Write(std::string_view data) override;
  bool Flush() override { return true; }
  /// True when everything written so far matches, and |expected| has no
  /// more bytes. Call once, after the last write.
  bool Same();
  /// True once |expected| failed to read.
  bool read_error() const { return read_error_; }

 private:
  // Makes [pos_, buf_.size()) non-empty; false at the end or on error.
  bool Fill();

  Source* expected_;
  std::string buf_;
  size_t pos_ = 0;
  bool differs_ = false;
  bool read_error_ = false;
};

/// Reads [offset, offset + size) of |fd| into |buf|, whatever the file
/// offset, and sets |*got|, short only at the end of the file. Returns false
/// on a read error.
bool ReadAt(int fd, char* buf, size_t size, uint64_t offset, size_t* got);

/// A whole file's bytes, in memory of their own that ReadAll fills.
class FileText {
 public:
  FileText() = default;
  ~FileText();
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  /// The bytes held; empty where there are none.
  std::string_view view() const {
    return {data_ != nullptr ? data_ : "", size_};
  }
  /// Holds a copy of |bytes| instead, as if a file held them; false if there
  /// is no memory for them.
  bool Assign(std::string_view bytes);

 private:
  friend bool ReadAll(int fd, FileText* text, size_t threads);
  // Makes room for |capacity| bytes, keeping those read; false if there is
  // no memory for them.
  bool Reserve(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// Reads all of |fd|, from its offset on, into |*text|, a large regular file
/// in slices read by up to |threads| threads, and leaves the offset at the
/// end. Returns false on a read error, or when memory runs out.
bool ReadAll(int fd, FileText* text, size_t threads = 1);

/// Makes the pipe open at |fd|, if it is one, hold up to 1 MiB, as an
/// unprivileged process may: the reader and the writer at its ends then
/// wake each other sixteen times less often. Nothing else changes.
void EnlargePipe(int fd);

/// Opens |path| for reading; "-" is standard input. -1 when it cannot be.
int OpenForReading(const char* path);

/// Closes what OpenForReading opened; standard input stays open.
void CloseAfterReading(int fd);

}  // namespace korvane
