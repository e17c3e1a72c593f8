#include "app/output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "app/signals.h"

namespace korvane {

namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The descriptor that |path| names when it names one of this process's own
// open descriptors, as /dev/stdout and /proc/self/fd/1 do.
std::optional<int> OwnDescriptor(std::string_view path) {
  if (path == "/dev/stdin") return STDIN_FILENO;
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view number = path.substr(prefix.size());
    int fd = 0;
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), fd);
    if (error == std::errc() && end == number.data() + number.size() &&
        !number.empty()) {
      return fd;
    }
  }
  return std::nullopt;
}

// Follows the symbolic links of |path| to the file they finally name, which
// need not exist yet, or to one of this process's descriptors. Fails on a
// loop of links, as open() would ("Too many levels of symbolic links").
bool Resolve(std::string path, std::string* target, std::optional<int>* fd) {
  for (int hops = 0; hops < 40; ++hops) {
    if ((*fd = OwnDescriptor(path))) return true;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) return false;
    std::string next(link, static_cast<size_t>(n));
    path = next[0] == '/' ? next : DirName(path) + "/" + next;
  }
  return false;
}

mode_t NewFileMode() {
  // umask can only be read by setting it; nothing else runs meanwhile.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const char* path) {
  std::optional<int> own;
  if (!Resolve(path, &target_, &own)) return false;
  if (own) {
    // As shells and tee do: the descriptor is written as it stands, in
    // append mode if it is in it, from its position.
    fd_ = fcntl(*own, F_DUPFD_CLOEXEC, 3);
    direct_ = true;
    return fd_ >= 0;
  }
  struct stat st;
  bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Renaming over a device or a FIFO would replace it; write to it instead.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    direct_ = true;
    return fd_ >= 0;
  }
  // An unnamed file first: whatever ends the run, even SIGKILL, nothing is
  // left behind. Filesystems without O_TMPFILE get a hidden named file.
  // Naming it at the end goes through /proc, so that must be there too.
  if (access("/proc/self/fd", X_OK) == 0) {
    fd_ =
        open(DirName(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  }
  if (fd_ < 0) {
    temp_ = DirName(target_) + "/.korvane-XXXXXX";
    fd_ = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    RemoveOnSignal(temp_.c_str());
  }
  mode_t mode = exists ? (st.st_mode & 07777) : NewFileMode();
  if (fchmod(fd_, mode) != 0) {
    Discard();
    return false;
  }
  return true;
}

// Gives the unnamed file a hidden name beside FILE, to rename over it.
bool OutputFile::NameTemporary() {
  std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = DirName(target_) + "/.korvane-" +
                       std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      RemoveOnSignal(temp_.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  if (direct_) {
    bool ok = close(fd_) == 0 || errno == EINTR;
    fd_ = -1;
    return ok;
  }
  bool ok = fsync(fd_) == 0 && (!temp_.empty() || NameTemporary());
  ok = (close(fd_) == 0 || errno == EINTR) && ok;
  fd_ = -1;
  if (ok && rename(temp_.c_str(), target_.c_str()) == 0) {
    RemoveOnSignal(nullptr);
    temp_.clear();
    // Makes the rename itself durable; the file is in place either way.
    int dir =
        open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }
  Discard();
  return false;
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  RemoveOnSignal(nullptr);
  temp_.clear();
}

}  // namespace korvane
