// What the signals that end a run do: the output file's temporary name is
// never left behind, nor a diff running on.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace korvane {

/// Installs the handler for SIGBUS, which a mapped input cut short raises:
/// it reports a read error and exits with the failure status.
void HandleBusErrors();

/// Names a temporary file, |name| in the folder open at |dir|, that a signal
/// ending the run must remove until ForgetOnSignal is given the number this
/// returns; -1 when it cannot be kept. Two can be named at once: FILE's and
/// DEPFILE's. The first call also lets every signal that ends a process but
/// SIGKILL, SIGSTOP and the faults (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
/// SIGQUIT, SIGXFSZ, SIGALRM and the like) remove them before it ends the
/// process as it would have; ignored signals stay ignored.
int RemoveOnSignal(int dir, const char* name);

/// Leaves the file that RemoveOnSignal returned |slot| for alone; nothing
/// for -1.
void ForgetOnSignal(int slot);

/// Holds back, for as long as it lives, the signals that end a run, on
/// the thread that makes it: a temporary file named meanwhile is then
/// known to RemoveOnSignal before any of them can end the run, and those
/// that came in between remove it once it is let go. The faults are not
/// held, since the kernel ends a process that faults with them held. Only
/// sound where korvane runs on one thread, before the merge's threads start
/// or after they end: another thread would take a process-directed signal
/// meanwhile, and end the run before the name is known.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

/// Sets how the process takes |signal_number| for as long as it lives, or
/// until Restore, then puts back what was there before, once: a second
/// put-back would undo a handler installed in between (the one that removes
/// a temporary file once it is named).
class Disposition {
 public:
  Disposition(int signal_number, void (*handler)(int));
  ~Disposition();
  Disposition(const Disposition&) = delete;
  Disposition& operator=(const Disposition&) = delete;
  void Restore();

 private:
  int signal_number_;
  struct sigaction old_;
  bool restored_ = false;
};

/// Names the child process, |pid|, that a signal ending the run must end
/// too, with SIGKILL, or none when |pid| is 0: diff, which would otherwise
/// read the end of its input and print a diff to a merge cut short. Lets
/// the same signals as RemoveOnSignal do so, and the bus error's handler.
void EndOnSignal(pid_t pid);

}  // namespace korvane
