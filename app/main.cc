// korvane: copies an input file to standard output with each INSERT
// directive replaced by a named block of the reference file.

#include <unistd.h>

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
      return Shown(WriteTo(STDOUT_FILENO,
                           std::string(app.LoadString(kUsageText)) + "\n" +
                               std::string(app.LoadString(kHelpText))));
    case Command::kVersion:
      return Shown(WriteTo(STDOUT_FILENO,
                           "korvane " KORVANE_VERSION "\nLicense: MIT\n"));
    case Command::kUsageError:
      if (!err.empty()) Report(err);
      WriteTo(STDOUT_FILENO, std::string(app.LoadString(kUsageText)) + "\n");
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

}  // namespace

}  // namespace korvane

int main(int argc, char** argv) { return korvane::Main(argc, argv); }
