#include "merge/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "merge/lines.h"
#include "merge/threads.h"

namespace korvane {

namespace {

// A single read or write moves at most this much; Linux caps it near 2 GiB.
constexpr size_t kMaxTransfer = 1 << 30;
// ReadAll gives each thread at least this much of a file.
constexpr size_t kMinSlice = 4 << 20;
// Slices read at once: an 80 MiB file on tmpfs takes 21 ms in one, 8 ms in
// four, and no less in more (bench/engine_bench.cc, BM_ReadAll).
constexpr size_t kMaxSlices = 4;

// How long a blocking read (POLLIN) or write (POLLOUT) on |fd| would wait
// before failing, in milliseconds, or -1 for as long as it takes: a
// socket's own timeout (SO_RCVTIMEO, SO_SNDTIMEO) limits it, other
// descriptors have none.
int BlockingTimeout(int fd, short events) {
  timeval timeout = {};
  socklen_t size = sizeof timeout;
  if (getsockopt(fd, SOL_SOCKET, events == POLLIN ? SO_RCVTIMEO : SO_SNDTIMEO,
                 &timeout, &size) != 0 ||
      (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
    return -1;
  }
  const int64_t ms = static_cast<int64_t>(timeout.tv_sec) * 1000 +
                     (timeout.tv_usec + 999) / 1000;
  return ms > INT_MAX ? -1 : static_cast<int>(ms);
}

// True when a call on |fd| for |events| failed with |errno_value| only
// because |fd| would have blocked: it is in non-blocking mode, often left so
// by a parent sharing a pipe or a terminal, and the flag is not ours to
// clear. The process that shares it may as well clear the flag again before
// it is looked at here, so the flag alone cannot tell: only a socket's own
// timeout (SO_RCVTIMEO, SO_SNDTIMEO) fails a blocking call so, and on a
// socket that has one and is blocking, the error is that timeout, which its
// owner set, and which ends the run, as it would end cat, rather than be
// waited out.
bool WouldBlock(int fd, int errno_value, short events) {
  if (errno_value != EAGAIN && errno_value != EWOULDBLOCK) return false;
  if (BlockingTimeout(fd, events) < 0) return true;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Waits until |fd| is ready for |events|, or until it never can be (a hang
// up or an error, which the next read or write then reports), as long as a
// blocking call would: false when a socket's own timeout runs out first, or
// when poll itself fails.
bool WaitFor(int fd, short events) {
  pollfd p = {.fd = fd, .events = events, .revents = 0};
  const int timeout = BlockingTimeout(fd, events);
  int n;
  while ((n = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

}  // namespace

bool FdSource::Read(char* buf, size_t size, size_t* got) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size < kMaxTransfer ? size : kMaxTransfer);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(fd_, errno, POLLIN) || !WaitFor(fd_, POLLIN)) {
      return false;
    }
  }
}

bool FdSource::Ready() {
  pollfd p = {.fd = fd_, .events = POLLIN, .revents = 0};
  int n;
  while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // A descriptor that poll cannot look at is read as if it were ready.
  return n != 0;
}

bool Sink::WriteIndented(std::string_view text, std::string_view blanks,
                         size_t* lines) {
  for (; !text.empty(); ++*lines) {
    const size_t newline = text.find('\n');
    const size_t size =
        newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(0, size);
    if (!OnlyALineEnd(line) && !Write(blanks)) return false;
    if (!Write(line)) return false;
    text.remove_prefix(size);
  }
  return true;
}

template <typename Put>
bool Sink::CopyThrough(int fd, uint64_t offset, size_t size, char* buf,
                       size_t capacity, Put put) {
  while (size > 0) {
    size_t got = 0;
    if (!ReadAt(fd, buf, std::min(size, capacity), offset, &got) || got == 0) {
      failure_ = Error::kInputUnreadable;
      return false;
    }
    if (!put(got)) return false;
    offset += got;
    size -= got;
  }
  return true;
}

bool Sink::WriteFile(int fd, uint64_t offset, size_t size) {
  char buf[16 * 1024];
  return CopyThrough(fd, offset, size, buf, sizeof buf, [&](size_t got) {
    return Write({buf, got});
  });
}

bool StringSource::Read(char* buf, size_t size, size_t* got) {
  size_t n = std::min({size, chunk_, text_.size()});
  memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  *got = n;
  return true;
}

FdSink::FdSink(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

bool FdSink::Write(std::string_view data) {
  if (failure_ != Error::kNone) return false;
  if (data.empty()) return true;  // whose data() may be null
  if (data.size() <= buffer_.size() - used_) {
    memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return true;
  }
  if (data.size() < buffer_.size()) {
    if (!WriteOut({})) return false;
    memcpy(buffer_.data(), data.data(), data.size());
    used_ = data.size();
    return true;
  }
  return WriteOut(data);
}

bool FdSink::Flush() {
  if (failure_ != Error::kNone) return false;
  return WriteOut({});
}

bool FdSink::WriteFile(int fd, uint64_t offset, size_t size) {
  if (failure_ != Error::kNone) return false;
  if (buffer_.empty()) return Sink::WriteFile(fd, offset, size);
  if (!WriteOut({})) return false;
  while (size > 0 && kernel_copy_) {
    loff_t from = static_cast<loff_t>(offset);
    ssize_t n = copy_file_range(fd, &from, fd_, nullptr,
                                std::min(size, kMaxTransfer), 0);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      failure_ = Error::kInputUnreadable;  // the file ends before them
      return false;
    } else if (errno != EINTR) {
      // Files that cannot be copied between in the kernel (a pipe, an
      // output opened for appending, two filesystems) go through the
      // buffer, which also meets any real error again and reports it.
      kernel_copy_ = false;
    }
  }
  return CopyThrough(fd, offset, size, buffer_.data(), buffer_.size(),
                     [&](size_t got) {
                       used_ = got;
                       return WriteOut({});
                     });
}

bool FdSink::Fail(int errno_value) {
  error_ = errno_value;
  // A reader that went away wants no more output and no complaint; a write
  // that faults on its own bytes read them from a mapping of a file cut
  // short meanwhile.
  failure_ = errno_value == EPIPE    ? Error::kReaderGone
             : errno_value == EFAULT ? Error::kInputUnreadable
                                     : Error::kOutputUnwritable;
  return false;
}

bool FdSink::Close() {
  bool ok = Flush();
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close is interrupted, so EINTR
    // is no failure; any other error means data may not have arrived.
    if (::close(fd_) != 0 && errno != EINTR && ok) ok = Fail(errno);
    fd_ = -1;
  }
  return ok;
}

// Writes the buffer and then |extra| in as few system calls as the kernel
// allows. writev refuses a call of more than SSIZE_MAX bytes, 2 GiB where
// size_t is 32 bits wide, so a larger |extra| (a block read whole) goes
// out in pieces.
bool FdSink::WriteOut(std::string_view extra) {
  while (extra.size() > kMaxTransfer) {
    if (!WriteVector(extra.substr(0, kMaxTransfer))) return false;
    extra.remove_prefix(kMaxTransfer);
  }
  return WriteVector(extra);
}

// Writes the buffer and then |extra|, resuming after partial writes and
// interruptions.
bool FdSink::WriteVector(std::string_view extra) {
  iovec iov[2] = {{buffer_.data(), used_},
                  {const_cast<char*>(extra.data()), extra.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd_, iov + first, 2 - first);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (WouldBlock(fd_, error, POLLOUT) && WaitFor(fd_, POLLOUT)) {
        continue;
      }
      return Fail(error);
    }
    if (n == 0) return Fail(EIO);  // no progress and no error: do not spin
    size_t left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  used_ = 0;
  return true;
}

bool TeeSink::Main(bool ok) {
  if (!ok) failure_ = main_->failure();
  return ok;
}

bool TeeSink::Write(std::string_view data) {
  if (failure_ != Error::kNone) return false;
  if (!Main(main_->Write(data))) return false;
  side_ok_ = side_ok_ && side_->Write(data);
  return true;
}

bool TeeSink::Flush() {
  if (failure_ != Error::kNone) return false;
  if (!Main(main_->Flush())) return false;
  side_ok_ = side_ok_ && side_->Flush();
  return true;
}

bool TeeSink::WriteFile(int fd, uint64_t offset, size_t size) {
  if (failure_ != Error::kNone) return false;
  if (!Main(main_->WriteFile(fd, offset, size))) return false;
  if (!side_ok_) return true;
  side_ok_ = side_->WriteFile(fd, offset, size);
  // The side reads the file again: one cut in between is the input's, and
  // the side would otherwise hold only part of what the main sink took.
  if (!side_ok_ && side_->failure() == Error::kInputUnreadable) {
    failure_ = Error::kInputUnreadable;
    return false;
  }
  return true;
}

bool CompareSink::Fill() {
  if (read_error_) return false;
  if (pos_ < buf_.size()) return true;
  buf_.resize(64 * 1024);
  size_t got = 0;
  if (!expected_->Read(buf_.data(), buf_.size(), &got)) {
    read_error_ = true;
    got = 0;
  }
  buf_.resize(got);
  pos_ = 0;
  return got > 0;
}

bool CompareSink::Write(std::string_view data) {
  while (!differs_ && !data.empty()) {
    if (!Fill()) {
      differs_ = true;
      break;
    }
    size_t n = std::min(data.size(), buf_.size() - pos_);
    if (memcmp(data.data(), buf_.data() + pos_, n) != 0) differs_ = true;
    pos_ += n;
    data.remove_prefix(n);
  }
  return true;
}

bool CompareSink::Same() { return !differs_ && !Fill() && !read_error_; }

bool FileText::Assign(std::string_view bytes) {
  size_ = 0;
  if (!Reserve(bytes.size() + 1)) return false;
  if (!bytes.empty()) memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
  return true;
}

void EnlargePipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
}

int OpenForReading(const char* path) {
  if (path[0] == '-' && path[1] == 0) return STDIN_FILENO;
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

void CloseAfterReading(int fd) {
  if (fd != STDIN_FILENO) ::close(fd);
}

FileText::~FileText() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

// The memory is mapped rather than allocated: nothing clears it a second
// time after the kernel, it grows without a copy, and a large file's bytes
// sit in huge pages, which the random reads of lookups find faster.
bool FileText::Reserve(size_t capacity) {
  void* p = data_ == nullptr
                ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  if (capacity >= (4 << 20)) madvise(p, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  return true;
}

bool ReadAt(int fd, char* buf, size_t size, uint64_t offset, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = pread(fd, buf + *got, std::min(size - *got, kMaxTransfer),
                      static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, FileText* text, size_t threads) {
  struct stat st;
  size_t capacity = 64 * 1024;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t at = regular ? lseek(fd, 0, SEEK_CUR) : -1;
  text->size_ = 0;
  if (at >= 0 && st.st_size > at) {
    // A file larger than memory can be counted in (where size_t is 32 bits
    // wide) cannot be held.
    if (static_cast<uint64_t>(st.st_size - at) >= SIZE_MAX) return false;
    // One more byte than the size, so the end shows without growing.
    const size_t size = static_cast<size_t>(st.st_size - at);
    capacity = size + 1;
    threads = std::min({threads, size / kMinSlice, kMaxSlices});
    if (threads > 1) {
      // Slices read at once: faulting in fresh memory, and copying into
      // it, then take a fraction of the time.
      if (!text->Reserve(capacity)) return false;
      const size_t slice = size / threads;
      std::vector<char> whole(threads, 0);  // not bool: written apart
      std::vector<char> failed(threads, 0);
      RunInParallel(threads, [&](size_t i) {
        size_t from = i * slice;
        size_t length = i + 1 == threads ? size - from : slice;
        size_t got = 0;
        failed[i] = !ReadAt(fd, text->data_ + from, length,
                            static_cast<uint64_t>(at) + from, &got);
        whole[i] = got == length;
      });
      auto yes = [](char c) { return c != 0; };
      if (std::any_of(failed.begin(), failed.end(), yes)) return false;
      // A file cut short meanwhile is read again, one read after another.
      if (std::all_of(whole.begin(), whole.end(), yes)) text->size_ = size;
      if (lseek(fd, at + static_cast<off_t>(text->size_), SEEK_SET) < 0) {
        return false;
      }
    }
  }
  // Whatever is left: a pipe's bytes, a small file's, or what was added to
  // a file while its slices were read.
  FdSource source(fd);
  for (;;) {
    if (text->size_ == text->capacity_ &&
        (text->capacity_ > SIZE_MAX / 2 ||
         !text->Reserve(std::max(capacity, 2 * text->capacity_)))) {
      return false;
    }
    size_t got = 0;
    if (!source.Read(text->data_ + text->size_, text->capacity_ - text->size_,
                     &got)) {
      return false;
    }
    if (got == 0) return true;
    text->size_ += got;
  }
}

}  // namespace korvane
