// korvane: copies an input file to standard output with each INSERT
// directive replaced by a named block of the reference file.

#include <unistd.h>

#include <new>
#include <string>

#include "app/application.h"
#include "app/diagnostics.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "app/runs.h"
#include "app/texts.h"
#include "merge/io.h"

namespace korvane {

namespace {

// Writes |text| to |fd| whole, unbuffered: kNone, or why it failed.
Error WriteTo(int fd, std::string_view text) {
  FdSink sink(fd, 0);
  return sink.Write(text) ? Error::kNone : sink.failure();
}

// The status of --help or --version, shown with |error|: a full disk fails
// them as it fails a merge, and a reader that went away ends them as
// quietly.
int Shown(Error error) {
  if (error == Error::kNone) return kExitSuccess;
  std::string_view text = ErrorText(error);
  if (!text.empty()) Report(text);
  return kExitFailure;
}

// The usage line, with its line end.
std::string UsageLine(const Application& app) {
  return std::string(app.LoadString(kUsageText)) + "\n";
}

int Main(int argc, char** argv) {
  Application app;
  if (!app.Init()) {
    Report(app.LoadString(kInitFailedText));
    return kExitInitFailed;
  }
  Options options;
  std::string err;
  switch (ParseOptions(argc, argv, &options, &err)) {
    case Command::kHelp:
      return Shown(
          WriteTo(STDOUT_FILENO,
                  UsageLine(app) + std::string(app.LoadString(kHelpText))));
    case Command::kVersion:
      return Shown(WriteTo(STDOUT_FILENO, app.LoadString(kVersionText)));
    case Command::kUsageError:
      if (!err.empty()) Report(err);
      WriteTo(STDOUT_FILENO, UsageLine(app));
      return kExitUsage;
    case Command::kList:
      return List(options);
    case Command::kMerge:
      break;
  }
  if (options.check) return Check(options);
  if (options.output != nullptr) return MergeToFile(options);
  return MergeToStdout(options);
}

// Runs Main. Memory runs out inside the merge as a read error, which the
// merge reports itself; what is left is what korvane sets up around it,
// before the reference is read (its buffers, the options), where memory
// that runs out fails the run as the reference's read would have, not as
// an abort. Told without allocating: there is no memory to build a
// message in.
int MainWithoutAbort(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    WriteTo(STDERR_FILENO, ErrorText(Error::kReferenceUnreadable));
    WriteTo(STDERR_FILENO, "\n");
    return kExitFailure;
  }
}

}  // namespace

}  // namespace korvane

int main(int argc, char** argv) {
  return korvane::MainWithoutAbort(argc, argv);
}
