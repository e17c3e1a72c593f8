#include "merge/window.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {

namespace {

constexpr size_t kPage = 4096;
// CheckedSink's buffer, and the stretch of mapped bytes that it rather has
// copied by the kernel.
constexpr size_t kCheckedBuffer = 128 * 1024;
constexpr size_t kFromFile = 64 * 1024;

}  // namespace

void ReadWindow::Free::operator()(char* p) const { free(p); }

ReadWindow::ReadWindow(Source* input, size_t size)
    : input_(input), align_(size >= kPage * 4 ? kPage : 1) {
  size_ = RoundUp(std::max<size_t>(size, 1));
  data_.reset(Allocate(size_));
}

char* ReadWindow::Allocate(size_t size) const {
  // aligned_alloc wants a size that is a multiple of the alignment.
  size_t alignment = std::max(align_, sizeof(void*));
  return static_cast<char*>(
      aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
}

// A short rest of a line moves to the front, ending on an alignment
// boundary, so reads stay aligned; a long line stays where it is, since
// moving it would cost more than aligning gains, and the buffer grows when
// it fills up. The kept bytes move only once at least as many before them
// are free, or once the room after them runs short: a line that a slow
// stream gives a few bytes at a time would otherwise be moved again at
// every read, at a cost that grows with the square of its length.
bool ReadWindow::Advance(size_t from, size_t to, ptrdiff_t* moved,
                         size_t* got) {
  // Memory that runs out for a line fails the run like a read error.
  if (data_ == nullptr) return false;
  size_t kept = to - from;
  size_t new_from = from;
  const bool short_of_room = size_ - to < std::max<size_t>(size_ / 4, 1);
  if (kept * 2 <= size_ && (from >= kept || short_of_room)) {
    new_from = RoundUp(kept) - kept;
    memmove(data_.get() + new_from, data_.get() + from, kept);
  } else if (kept * 2 > size_ && short_of_room) {
    // Twice the buffer must be counted by size_t (where that is 32 bits
    // wide, a line of 2 GiB is more than memory holds).
    if (size_ > (SIZE_MAX - align_) / 2) return false;
    size_t size = RoundUp(2 * size_);
    std::unique_ptr<char, Free> bigger(Allocate(size));
    if (bigger == nullptr) return false;
    new_from = 0;
    memcpy(bigger.get(), data_.get() + from, kept);
    data_ = std::move(bigger);
    size_ = size;
  }
  *moved = static_cast<ptrdiff_t>(new_from) - static_cast<ptrdiff_t>(from);
  size_t end = new_from + kept;
  return input_->Read(data_.get() + end, size_ - end, got);
}

MappedWindow::MappedWindow(int fd, size_t chunk, uint64_t end)
    : fd_(fd),
      page_(static_cast<uint64_t>(std::max(sysconf(_SC_PAGESIZE), 1L))),
      chunk_(std::max(chunk, kPage)),
      end_(end) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  base_ = at > 0 ? static_cast<uint64_t>(at) : 0;
}

bool MappedWindow::Holds(uint64_t offset) const {
  struct stat st;
  return fstat(fd_, &st) == 0 && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) >= offset;
}

MappedWindow::~MappedWindow() {
  if (map_ != nullptr) munmap(map_, length_);
}

bool MappedWindow::Advance(size_t from, size_t to, ptrdiff_t* moved,
                           size_t* got) {
  const uint64_t keep_from = base_ + from;
  const uint64_t keep_to = base_ + to;
  *moved = 0;
  *got = 0;
  // A file cut short meanwhile must not be mapped past its new end.
  if (!Holds(end_)) return false;
  const uint64_t size = end_;
  if (keep_to >= size) return true;

  const uint64_t new_base = keep_from / page_ * page_;
  // Beyond the kept bytes, a chunk or as much again as is kept, whichever is
  // more: a long line then takes few remappings.
  const uint64_t ahead = std::max<uint64_t>(chunk_, keep_to - keep_from);
  const uint64_t length = std::min(keep_to - new_base + ahead, size - new_base);
  // A mapping is counted by size_t: where that is 32 bits wide, a line of
  // 2 GiB is more than memory holds.
  if (length > SIZE_MAX) return false;
  void* map = MAP_FAILED;
  if (map_ != nullptr && new_base == base_ && length > length_) {
    // A long line: extend the mapping, keeping the pages already mapped.
    map = mremap(map_, length_, length, MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return false;
  } else {
    if (map_ != nullptr) munmap(map_, length_);
    map_ = nullptr;
    length_ = 0;
    map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_,
               static_cast<off_t>(new_base));
    if (map == MAP_FAILED) return false;
  }
  madvise(map, length, MADV_SEQUENTIAL);
  map_ = static_cast<char*>(map);
  length_ = length;
  *moved = static_cast<ptrdiff_t>(static_cast<int64_t>(base_ - new_base));
  base_ = new_base;
  *got = length - (keep_to - new_base);
  lseek(fd_, static_cast<off_t>(new_base + length), SEEK_SET);
  return true;
}

CheckedSink::CheckedSink(Sink* out, const MappedWindow* window)
    : out_(out), window_(window), buffer_(new char[kCheckedBuffer]) {}

bool CheckedSink::Write(std::string_view data) {
  if (failure_ != Error::kNone) return false;
  if (data.empty()) return true;
  const bool mapped = window_->Maps(data.data());
  if (data.size() >= kFromFile) {
    if (!Pass()) return false;
    if (mapped) {
      return Forward(out_->WriteFile(
          window_->fd(), window_->OffsetOf(data.data()), data.size()));
    }
    return Forward(out_->Write(data));
  }
  if ((data.size() > kCheckedBuffer - used_ ||
       (mapped && zeros_count_ == kMaxZeros)) &&
      !Pass()) {
    return false;
  }
  char* copy = buffer_.get() + used_;
  memcpy(copy, data.data(), data.size());
  if (mapped) {
    const uint64_t offset = window_->OffsetOf(data.data());
    mapped_end_ = std::max(mapped_end_, offset + data.size());
    // The copy, not the mapping, which may have changed since.
    if (memchr(copy, 0, data.size()) != nullptr) {
      zeros_[zeros_count_++] = {used_, offset, data.size()};
    }
  }
  used_ += data.size();
  return true;
}

bool CheckedSink::FileHoldsZeros() const {
  char file[4096];
  for (size_t i = 0; i < zeros_count_; ++i) {
    const Zeros& zeros = zeros_[i];
    for (size_t done = 0; done < zeros.size;) {
      const size_t size = std::min(sizeof file, zeros.size - done);
      size_t got = 0;
      if (!ReadAt(window_->fd(), file, size, zeros.offset + done, &got) ||
          got != size ||
          memcmp(file, buffer_.get() + zeros.at + done, size) != 0) {
        return false;
      }
      done += size;
    }
  }
  return true;
}

bool CheckedSink::Flush() { return Pass() && Forward(out_->Flush()); }

bool CheckedSink::Finish() { return Pass(); }

bool CheckedSink::Pass() {
  if (failure_ != Error::kNone) return false;
  if (used_ == 0) return true;
  if (mapped_end_ > 0 && (!window_->Holds(mapped_end_) || !FileHoldsZeros())) {
    failure_ = Error::kInputUnreadable;
    return false;
  }
  const size_t size = used_;
  used_ = 0;
  mapped_end_ = 0;
  zeros_count_ = 0;
  return Forward(out_->Write({buffer_.get(), size}));
}

bool CheckedSink::Forward(bool ok) {
  if (!ok) failure_ = out_->failure();
  return ok;
}

}  // namespace korvane
