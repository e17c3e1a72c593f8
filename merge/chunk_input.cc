/*
 * Fills page-aligned buffers with parts of a file, or with whole lines cut from a stream. Load
 * reads a range at its offset, while StreamCutter::Next reads into the space Room gives and ends
 * each chunk after a line feed. Bytes past that point wait in left_, or in the input itself when
 * the source is not ready, and Rest hands them out before reading on from the source.
 */
#include "merge/chunk_input.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace korvane {

bool ChunkInput::Load(int fd, uint64_t from, uint64_t to) {
  const uint64_t base = from / kPage * kPage;
  // The same start keeps what is already there, so a larger |to| reads only the bytes that are
  // missing.
  if (base != base_ || from != from_) read_ = 0;
  base_ = base;
  from_ = from;
  const size_t size = static_cast<size_t>(to - base);
  // Chunks one byte long start at the same byte, 0, and the second may ask
  // for less than the first read.
  if (size <= read_) return true;
  if (size > capacity_) Grow(size, read_);
  size_t got = 0;
  if (!ReadAt(fd, buffer_.get() + read_, size - read_, base + read_, &got) ||
      got < size - read_) {
    return false;
  }
  read_ = size;
  return true;
}

char* ChunkInput::Room(size_t size, size_t keep) {
  // The bytes are no longer a file's range, so a later Load must start afresh.
  base_ = from_ = 0;
  read_ = 0;
  if (size > capacity_) Grow(size, keep);
  return buffer_.get();
}

void ChunkInput::Grow(size_t size, size_t keep) {
  // aligned_alloc wants a multiple of the alignment; doubling keeps repeated growth from copying
  // each time.
  const size_t capacity =
      (std::max(size, 2 * capacity_) + kPage - 1) / kPage * kPage;
  // Left uninitialised: only the bytes read are ever looked at.
  Aligned bigger(static_cast<char*>(aligned_alloc(kPage, capacity)));
  if (bigger == nullptr) throw std::bad_alloc();
  if (keep > 0) memcpy(bigger.get(), buffer_.get(), keep);
  buffer_ = std::move(bigger);
  capacity_ = capacity;
}

// At least 1, since a read with no room would get 0 bytes, which Next takes for the end.
StreamCutter::StreamCutter(Source* source, size_t read_size, size_t max_line)
    : source_(source),
      read_size_(std::max<size_t>(read_size, 1)),
      max_line_(max_line) {}

bool StreamCutter::Next(ChunkInput* input, bool wait, size_t* size,
                        bool* last) {
  *size = 0;
  *last = true;
  if (ended_) return true;
  size_t have = 0;
  char* data = nullptr;
  if (kept_in_ == input) {
    have = kept_;
    data = input->Room(have + read_size_, have);
  } else {
    Unkeep();
    have = left_.size();
    data = input->Room(have + read_size_, 0);
    memcpy(data, left_.data(), have);
    left_.clear();
  }
  kept_in_ = nullptr;
  bool may_wait = wait;
  while (!at_end_) {
    if (!may_wait && !source_->Ready()) {
      // The bytes stay in |input|, which must live and keep them until the next call here or on
      // Rest.
      kept_in_ = input;
      kept_ = have;
      *last = false;
      return true;
    }
    // |wait| covers the first read only; later ones need a ready source.
    may_wait = false;
    if (input->capacity() - have < read_size_) {
      data = input->Room(have + read_size_, have);
    }
    size_t got = 0;
    if (!source_->Read(data + have, input->capacity() - have, &got)) {
      ended_ = true;
      return false;
    }
    at_end_ = got == 0;
    // Only the bytes just read can hold a line feed.
    const void* newline = memrchr(data + have, '\n', got);
    have += got;
    if (newline != nullptr) {
      // With "ab" left over and "c\nd\nef" read, |end| is 6 and "ef" starts the next chunk.
      const size_t end =
          static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
      left_.assign(data + end, have - end);
      *size = end;
      *last = false;
      return true;
    }
    if (have > max_line_) break;
  }
  // The end, or a line too long for a chunk: it starts what is left.
  left_.assign(data, have);
  ended_ = true;
  return true;
}

void StreamCutter::Unkeep() {
  if (kept_in_ == nullptr) return;
  left_.assign(kept_in_->data(), kept_);
  kept_in_ = nullptr;
}

bool StreamCutter::Rest::Read(char* buf, size_t size, size_t* got) {
  cutter_->Unkeep();
  std::string& left = cutter_->left_;
  if (!left.empty()) {
    *got = std::min(size, left.size());
    memcpy(buf, left.data(), *got);
    left.erase(0, *got);
    return true;
  }
  if (cutter_->at_end_) {
    *got = 0;
    return true;
  }
  return cutter_->source_->Read(buf, size, got);
}

bool StreamCutter::Rest::Ready() {
  cutter_->Unkeep();
  return !cutter_->left_.empty() || cutter_->at_end_ ||
         cutter_->source_->Ready();
}

}  // namespace korvane
