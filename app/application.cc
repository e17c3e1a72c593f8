#include "app/application.h"

#include <fcntl.h>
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
  // which '-' would then read. /dev/null opened for writing keeps the number
  // taken and still fails every read, as the closed descriptor did.
  if (!IsOpen(STDIN_FILENO)) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd > STDIN_FILENO) close(fd);
  }
  HandleBusErrors();
  return IsOpen(STDOUT_FILENO) && IsOpen(STDERR_FILENO);
}

std::string_view Application::LoadString(unsigned id) const {
  return LoadText(id);
}

}  // namespace korvane
