#include "merge/gather.h"

#include <cstring>

namespace korvane {

GatherSink::GatherSink(size_t arena_size, size_t copy_below)
    // Left uninitialised: only the bytes written are ever read.
    : arena_(new char[arena_size]),
      arena_size_(arena_size),
      copy_below_(copy_below) {}

bool GatherSink::Write(std::string_view data) {
  if (data.empty()) return true;
  if (data.size() < copy_below_ && data.size() <= arena_size_ - used_) {
    char* at = arena_.get() + used_;
    memcpy(at, data.data(), data.size());
    used_ += data.size();
    if (pieces_.size() > unbroken_from_ &&
        pieces_.back().data() + pieces_.back().size() == at) {
      pieces_.back() = {pieces_.back().data(),
                        pieces_.back().size() + data.size()};
    } else {
      pieces_.push_back({at, data.size()});
    }
    return true;
  }
  pieces_.push_back(data);
  return true;
}

bool GatherSink::Flush() {
  flushed_ = true;
  return true;
}

void GatherSink::Clear() {
  used_ = 0;
  pieces_.clear();
  unbroken_from_ = 0;
  flushed_ = false;
}

}  // namespace korvane
