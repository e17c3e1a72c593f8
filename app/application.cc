#include "app/application.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "app/signals.h"
#include "app/texts.h"

namespace korvane {

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

bool Application::Init() {
  // A closed standard input would hand its number to the first file opened,
  // which '-' would then read. An epoll instance keeps the number taken,
  // fails every read as the closed descriptor did, and, unlike a file, is
  // not opened again through /dev/stdin or /proc/self/fd/0 (ENXIO): /dev/null
  // there would read as an empty input.
  if (!IsOpen(STDIN_FILENO)) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd > STDIN_FILENO) close(fd);
  }
  HandleBusErrors();
  return IsOpen(STDOUT_FILENO) && IsOpen(STDERR_FILENO);
}

std::string_view Application::LoadString(unsigned id) const {
  return LoadText(id);
}

}  // namespace korvane
