#include "app/signals.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "app/exit_status.h"
#include "app/texts.h"

namespace korvane {

namespace {

// Set up before the handlers can run, and read by them only: handlers may
// call only async-signal-safe functions, so nothing here is built then.
std::string_view bus_error_text;
// A temporary file's name, in the folder open at |dir|: FILE's and
// DEPFILE's may both have one at once.
struct Leftover {
  int dir = -1;
  char name[NAME_MAX + 1];
  std::atomic<bool> named = false;
};
Leftover leftovers[2];
std::atomic<pid_t> child = 0;

// Makes |handler| handle |signal_number|; safe to call in a handler too.
void SetHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void RemoveLeftovers() {
  for (Leftover& leftover : leftovers) {
    if (leftover.named.exchange(false)) {
      unlinkat(leftover.dir, leftover.name, 0);
    }
  }
}

void EndChild() {
  const pid_t pid = child.exchange(0);
  if (pid > 0) kill(pid, SIGKILL);
}

// The input is mapped, and a file cut short by another process while mapped
// faults on the pages past its new end. That is a read error like any other:
// say so and fail, rather than crash; diff, fed a merge cut short, must not
// outlive the run to print it. Several threads may fault at once: the
// first one tells, the others wait for it to end the process.
void OnBusError(int) {
  static std::atomic_flag told = ATOMIC_FLAG_INIT;
  if (told.test_and_set()) {
    for (;;) pause();
  }
  RemoveLeftovers();
  EndChild();
  ssize_t ignored =
      write(STDERR_FILENO, bus_error_text.data(), bus_error_text.size());
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(kExitFailure);
}

// Removes the temporary file, then lets the signal end the process as it
// would have: it is delivered again once this handler returns.
void OnTermination(int signal_number) {
  RemoveLeftovers();
  EndChild();
  SetHandler(signal_number, SIG_DFL);
  raise(signal_number);
}

// Lets every signal that ends the process run OnTermination first, once.
void HandleTermination() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto handle = [](int signal_number) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) != 0 ||
        old.sa_handler == SIG_IGN) {
      return;
    }
    SetHandler(signal_number, OnTermination);
  };
  // Those whose default ends the process: Linux's own (SIGPWR, SIGIO,
  // SIGSTKFLT) and the real-time ones as well, which any process may send
  // as it may SIGTERM; SIGABRT too, so that even a fault of korvane's own
  // that aborts leaves nothing behind.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ,
                            SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1,
                            SIGUSR2, SIGABRT, SIGPWR, SIGIO, SIGSTKFLT}) {
    handle(signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX;
       ++signal_number) {
    handle(signal_number);
  }
}

}  // namespace

void HandleBusErrors() {
  bus_error_text = ErrorText(Error::kInputUnreadable);
  SetHandler(SIGBUS, OnBusError);
}

int RemoveOnSignal(int dir, const char* name) {
  if (strlen(name) >= sizeof leftovers[0].name) return -1;
  for (int slot = 0; slot < 2; ++slot) {
    Leftover& leftover = leftovers[slot];
    if (leftover.named) continue;
    strcpy(leftover.name, name);
    leftover.dir = dir;
    leftover.named = true;
    HandleTermination();
    return slot;
  }
  return -1;
}

void ForgetOnSignal(int slot) {
  if (slot >= 0) leftovers[slot].named = false;
}

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigfillset(&held);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP}) {
    sigdelset(&held, fault);
  }
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Disposition::Disposition(int signal_number, void (*handler)(int))
    : signal_number_(signal_number) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigaction(signal_number_, &action, &old_);
}

Disposition::~Disposition() { Restore(); }

void Disposition::Restore() {
  if (restored_) return;
  restored_ = true;
  sigaction(signal_number_, &old_, nullptr);
}

void EndOnSignal(pid_t pid) {
  child = pid;
  if (pid > 0) HandleTermination();
}

}  // namespace korvane
