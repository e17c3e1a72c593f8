#include "app/application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/exit_status.h"
#include "app/texts.h"

namespace korvane {

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The bus-error handler's message, looked up before any fault can happen.
std::string_view bus_error_text;

// The input is mapped, and a file cut short by another process while mapped
// faults on the pages past its new end. That is a read error like any other:
// say so and fail, rather than crash. Only async-signal-safe calls here.
// Several threads may fault at once: the first one tells, the others wait
// for it to end the process.
void OnBusError(int) {
  static std::atomic_flag told = ATOMIC_FLAG_INIT;
  if (told.test_and_set()) {
    for (;;) pause();
  }
  ssize_t ignored =
      write(STDERR_FILENO, bus_error_text.data(), bus_error_text.size());
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(kExitFailure);
}

}  // namespace

bool Application::Init() {
  // A closed standard input would hand its number to the first file opened,
  // which '-' would then read. /dev/null opened for writing keeps the number
  // taken and still fails every read, as the closed descriptor did.
  if (!IsOpen(STDIN_FILENO)) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd > STDIN_FILENO) close(fd);
  }
  bus_error_text = ErrorText(Error::kInputUnreadable);
  struct sigaction action = {};
  action.sa_handler = OnBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
  return IsOpen(STDOUT_FILENO) && IsOpen(STDERR_FILENO);
}

std::string_view Application::LoadString(unsigned id) const {
  return LoadText(id);
}

}  // namespace korvane
