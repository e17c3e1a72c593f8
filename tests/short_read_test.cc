// A file that changes size between the moment its size is read and the
// reads of its slices: the engine's preads are wrapped at link time
// (--wrap), so that the first one cuts or grows the file before it reads.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "merge/io.h"

namespace {

// The file that the first pread changes, to what size, and the text that a
// file grown takes its new bytes from; -1: none.
std::mutex change_mutex;
int change_fd = -1;
off_t change_to = 0;
const char* grown_text = nullptr;

// Changes the file that a test armed, once, before any of its slices is
// read: every pread waits until the change is made.
void ChangeOnce() {
  std::lock_guard<std::mutex> lock(change_mutex);
  if (change_fd < 0) return;
  struct stat st;
  ASSERT_EQ(fstat(change_fd, &st), 0);
  if (change_to <= st.st_size) {
    EXPECT_EQ(ftruncate(change_fd, change_to), 0);
  } else {
    const size_t more = static_cast<size_t>(change_to - st.st_size);
    EXPECT_EQ(pwrite(change_fd, grown_text + st.st_size, more, st.st_size),
              static_cast<ssize_t>(more));
  }
  change_fd = -1;
}

// Makes the first pread change |fd| to |size| bytes, of |text| if grown.
void Arm(int fd, off_t size, const std::string& text) {
  std::lock_guard<std::mutex> lock(change_mutex);
  change_fd = fd;
  change_to = size;
  grown_text = text.data();
}

}  // namespace

extern "C" {

ssize_t __real_pread(int fd, void* buf, size_t size, off_t offset);
ssize_t __wrap_pread(int fd, void* buf, size_t size, off_t offset) {
  ChangeOnce();
  return __real_pread(fd, buf, size, offset);
}

// With _FILE_OFFSET_BITS=64 where off_t is 32 bits wide, the C library's
// headers send pread to pread64.
ssize_t __real_pread64(int fd, void* buf, size_t size, off64_t offset);
ssize_t __wrap_pread64(int fd, void* buf, size_t size, off64_t offset) {
  ChangeOnce();
  return __real_pread64(fd, buf, size, offset);
}

}  // extern "C"

namespace korvane {
namespace {

// A file larger than the size past which it is read in slices by several
// threads, cut or grown once its size is known: what is read is the file as
// it is after the change, never its old size's worth with what the cut took
// left as zeros, nor the bytes before a growth alone.
TEST(ShortReadTest, AFileThatChangesSizeBeforeItsSlicesIsReadAsItIsThen) {
  constexpr off_t kSize = 12 << 20;
  constexpr off_t kSlice = kSize / 3;
  const struct {
    const char* name;
    off_t to;
  } cases[] = {
      {"cut inside the last slice", 2 * kSlice + 4097},
      {"cut inside the first slice", 12345},
      {"cut where a slice starts", kSlice},
      {"cut to nothing", 0},
      {"grown by a few bytes", kSize + 3},
      {"grown past a slice", kSize + kSlice + 1},
  };
  std::string text;
  for (int i = 0; static_cast<off_t>(text.size()) < kSize + kSlice + 1; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  for (const auto& c : cases) {
    const int fd = memfd_create("reference", MFD_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, text.data(), kSize), kSize) << c.name;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0) << c.name;
    Arm(fd, c.to, text);
    FileText read;
    EXPECT_TRUE(ReadAll(fd, &read, 3)) << c.name;
    Arm(-1, 0, text);
    const std::string_view expected(text.data(), static_cast<size_t>(c.to));
    EXPECT_EQ(read.view().size(), expected.size()) << c.name;
    EXPECT_TRUE(read.view() == expected) << c.name;
    close(fd);
  }
}

}  // namespace
}  // namespace korvane
