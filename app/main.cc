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

// Writes |text| to |fd| whole, unbuffered; a failure has nowhere to be told.
void WriteTo(int fd, std::string_view text) {
  FdSink sink(fd, 0);
  sink.Write(text);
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
      WriteTo(STDOUT_FILENO, std::string(app.LoadString(kUsageText)) + "\n" +
                                 std::string(app.LoadString(kHelpText)));
      return kExitSuccess;
    case Command::kVersion:
      WriteTo(STDOUT_FILENO, "korvane " KORVANE_VERSION "\nLicense: MIT\n");
      return kExitSuccess;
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
