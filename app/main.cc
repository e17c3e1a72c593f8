// korvane: copies an input file to standard output with each INSERT
// directive replaced by a named block of the reference file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/diagnostics.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "app/output_file.h"
#include "app/texts.h"
#include "merge/io.h"
#include "merge/merge.h"

namespace korvane {

namespace {

// Writes |text| to |fd| whole, unbuffered; a failure has nowhere to be told.
void WriteTo(int fd, std::string_view text) {
  FdSink sink(fd, 0);
  sink.Write(text);
}

// The regular file that |fd| writes to, if it is one.
std::optional<OutputFileId> FileOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = fcntl(fd, F_GETFL);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return OutputFileId{st.st_dev, st.st_ino, flags >= 0 && (flags & O_APPEND),
                      at > 0 ? static_cast<uint64_t>(at) : 0};
}

// What the options ask of a merge, told to |diagnostics|.
MergeSettings SettingsFor(const Options& options, Diagnostics* diagnostics) {
  MergeSettings settings;
  settings.expand = {.indent = options.indent, .nested = options.nested};
  settings.libraries.assign(options.libraries.begin(), options.libraries.end());
  settings.find_unused = options.warn_unused;
  settings.report_missing = options.strict;
  settings.listener = diagnostics;
  return settings;
}

// Reports a failed run, unless a reader that stopped reading made it fail:
// that one wants no more output and no complaint.
int Failed(Error error, const Options& options) {
  if (error == Error::kInputIsOutput) {
    Report("korvane: " + std::string(options.input) +
           ": input file is output file");
  }
  std::string_view text = ErrorText(error);
  if (!text.empty()) Report(text);
  return kExitFailure;
}

int MergeToStdout(const Options& options) {
  Diagnostics diagnostics(options);
  FdSink out(STDOUT_FILENO);
  MergeSettings settings = SettingsFor(options, &diagnostics);
  const std::optional<OutputFileId> file = FileOf(STDOUT_FILENO);
  if (file) settings.output = &*file;
  Error error = Error::kNone;
  bool ok =
      MergeBlocks(options.input, options.reference, &out, settings, &error);
  diagnostics.Flush();
  // Closed on failure too: what was merged before a read error stays.
  bool closed = out.Close();
  if (!ok) return Failed(error, options);
  if (!closed) return Failed(out.failure(), options);
  return diagnostics.strict_failed() ? kExitStrict : kExitSuccess;
}

int MergeToFile(const Options& options) {
  OutputFile file;
  if (!file.Open(options.output)) {
    return Failed(Error::kOutputUnwritable, options);
  }
  Diagnostics diagnostics(options);
  FdSink out(file.fd());
  MergeSettings settings = SettingsFor(options, &diagnostics);
  // Written directly, FILE may be the input's file (/dev/stdout, say).
  const std::optional<OutputFileId> written = FileOf(file.fd());
  if (written) settings.output = &*written;
  Error error = Error::kNone;
  bool ok =
      MergeBlocks(options.input, options.reference, &out, settings, &error);
  diagnostics.Flush();
  if (!ok) return Failed(error, options);
  if (!out.Flush()) return Failed(out.failure(), options);
  if (diagnostics.strict_failed()) return kExitStrict;
  if (!file.Commit()) return Failed(Error::kOutputUnwritable, options);
  return kExitSuccess;
}

int Check(const Options& options) {
  const std::string cannot_read =
      "Cannot read " + std::string(options.output) + ".";
  // Opened without blocking, or a FIFO would wait for a writer for ever.
  int fd = open(options.output, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  bool missing = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (fd < 0 && !missing) {
    Report(cannot_read);
    return kExitFailure;
  }
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    // A FIFO or a device holds no fixed text to compare with.
    close(fd);
    Report("korvane: " + std::string(options.output) + ": not a regular file");
    Report(cannot_read);
    return kExitFailure;
  }
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A missing FILE is out of date whatever the merge writes; it is still run
  // for the strict verdict and the read errors.
  FdSource existing(fd);
  StringSource nothing("");
  CompareSink compare(missing ? static_cast<Source*>(&nothing) : &existing);
  Diagnostics diagnostics(options);
  Error error = Error::kNone;
  bool ok = MergeBlocks(options.input, options.reference, &compare,
                        SettingsFor(options, &diagnostics), &error);
  diagnostics.Flush();
  bool same = ok && !missing && compare.Same();
  if (fd >= 0) close(fd);
  if (!ok) return Failed(error, options);
  if (compare.read_error()) {
    Report(cannot_read);
    return kExitFailure;
  }
  if (diagnostics.strict_failed()) return kExitStrict;
  if (!same) {
    Report(std::string(options.output) + " is out of date");
    return kExitOutOfDate;
  }
  return kExitSuccess;
}

// Tells the blocks of the library on standard output, each on a line.
class Lister : public Diagnostics {
 public:
  explicit Lister(const Options& options, Sink* out)
      : Diagnostics(options), out_(out) {}
  void Block(const BlockInfo& block) override {
    std::string line = std::string(block.place.path) + ":" +
                       std::to_string(block.place.line) + ": " +
                       std::string(block.id);
    if (block.shadowed) {
      line += " (shadowed by " + std::string(block.found.path) + ":" +
              std::to_string(block.found.line) + ")";
    }
    line += '\n';
    out_->Write(line);
  }

 private:
  Sink* out_;
};

int List(const Options& options) {
  FdSink out(STDOUT_FILENO);
  Lister lister(options, &out);
  Error error = Error::kNone;
  bool ok =
      ListBlocks(options.reference, SettingsFor(options, &lister), &error);
  lister.Flush();
  bool closed = out.Close();
  if (!ok) return Failed(error, options);
  if (!closed) return Failed(out.failure(), options);
  return lister.strict_failed() ? kExitStrict : kExitSuccess;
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
      WriteTo(STDOUT_FILENO, "korvane " KORVANE_VERSION "\n");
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
