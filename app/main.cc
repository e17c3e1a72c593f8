// korvane: copies an input file to standard output with each INSERT
// directive replaced by a named block of the reference file.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/application.h"
#include "app/exit_status.h"
#include "app/texts.h"
#include "merge/io.h"
#include "merge/merge.h"

namespace korvane {

namespace {

void Report(std::string_view message) {
  std::string line(message);
  line += '\n';
  WriteAllTo(STDERR_FILENO, line);
}

int Main(int argc, char** argv) {
  Application app;
  if (!app.Init()) {
    Report("Fatal Error: MFC initialization failed");
    return kExitInitFailed;
  }
  if (argc != 3) {
    std::string usage(app.LoadString(kUsageText));
    usage += '\n';
    WriteAllTo(STDOUT_FILENO, usage);
    return kExitUsage;
  }

  const char* reference_path = argv[2];
  MergeEvents events;
  events.warning = [reference_path](const Warning& w) {
    Report(std::string(reference_path) + ":" + std::to_string(w.line) +
           ": warning: " + w.message);
  };
  FdSink out(STDOUT_FILENO);
  std::string err;
  bool ok = MergeBlocks(argv[1], reference_path, &out, events, &err);
  // Closed on failure too: what was merged before a read error stays.
  bool closed = out.Close();
  if (ok && !closed) {
    ok = false;
    err = "Cannot write output.";
  }
  if (ok) return kExitSuccess;
  // A reader that stopped reading wants no more output and no complaint.
  if (out.error() != EPIPE) Report(err);
  return kExitFailure;
}

}  // namespace

}  // namespace korvane

int main(int argc, char** argv) { return korvane::Main(argc, argv); }
