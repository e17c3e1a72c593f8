#include "merge/io.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

// A single read or write moves at most this much; Linux caps it near 2 GiB.
constexpr size_t kMaxTransfer = 1 << 30;

}  // namespace

bool FdSource::Read(char* buf, size_t size, size_t* got) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size < kMaxTransfer ? size : kMaxTransfer);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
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
  if (error_ != 0) return false;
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
  if (error_ != 0) return false;
  return WriteOut({});
}

bool FdSink::Close() {
  bool ok = Flush();
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close is interrupted, so EINTR
    // is no failure; any other error means data may not have arrived.
    if (::close(fd_) != 0 && errno != EINTR && ok) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
  }
  return ok;
}

// Writes the buffer and then |extra| in as few system calls as the kernel
// allows, resuming after partial writes and interruptions.
bool FdSink::WriteOut(std::string_view extra) {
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
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {  // no progress and no error: give up rather than spin
      error_ = EIO;
      return false;
    }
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

bool ReadAll(int fd, std::string* contents) {
  contents->clear();
  struct stat st;
  size_t capacity = 64 * 1024;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One more byte than the size, so the end shows without another resize.
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  FdSource source(fd);
  size_t used = 0;
  contents->resize(capacity);
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    size_t got = 0;
    if (!source.Read(contents->data() + used, contents->size() - used, &got)) {
      return false;
    }
    if (got == 0) break;
    used += got;
  }
  contents->resize(used);
  return true;
}

}  // namespace korvane
