#include "app/runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/depfile.h"
#include "app/exit_status.h"
#include "app/output_file.h"
#include "app/signals.h"
#include "app/texts.h"
#include "merge/io.h"

namespace korvane {

namespace {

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

}  // namespace

bool MergeInto(const Options& options, Sink* out, int written,
               Diagnostics* diagnostics, Error* error) {
  MergeSettings settings = SettingsFor(options, diagnostics);
  const std::optional<OutputFileId> file = FileOf(written);
  if (file) settings.output = &*file;
  return MergeBlocks(options.input, options.reference, out, settings, error);
}

// Reports a failed run, unless a reader that stopped reading made it fail:
// that one wants no more output and no complaint.
int Failed(Error error, const Options& options) {
  if (error == Error::kInputIsOutput) {
    Report(InputIsOutputText(options.input));
  }
  if (error == Error::kInputReadAsLibrary) {
    Report(InputReadAsLibraryText(options.input));
  }
  std::string_view text = ErrorText(error);
  if (!text.empty()) Report(text);
  return kExitFailure;
}

namespace {

// The status of a run to standard output, |out|, that ended as |ok| and
// |error| and told |*diagnostics| what it met; passes on their messages and
// closes |out|, on failure too: what was written before a read error stays.
int Ended(bool ok, Error error, FdSink* out, Diagnostics* diagnostics,
          const Options& options) {
  diagnostics->Flush();
  bool closed = out->Close();
  if (!ok) return Failed(error, options);
  if (!closed) return Failed(out->failure(), options);
  return diagnostics->strict_failed() ? kExitStrict : kExitSuccess;
}

}  // namespace

int MergeToStdout(const Options& options) {
  Diagnostics diagnostics(options);
  EnlargePipe(STDOUT_FILENO);
  FdSink out(STDOUT_FILENO);
  Error error = Error::kNone;
  bool ok = MergeInto(options, &out, STDOUT_FILENO, &diagnostics, &error);
  return Ended(ok, error, &out, &diagnostics, options);
}

namespace {

// Opens FILE for reading, to tell whether the merge would change it, and
// sets |*st| to what it is then: -1 when there is no regular file to compare
// with.
int OpenToCompare(const std::string& path, struct stat* st) {
  int fd = OpenPath(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a file size limit (RLIMIT_FSIZE) holds korvane's writes: one past
// it fails with EFBIG, and SIGXFSZ ends the process unless it is ignored.
bool FileSizeLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY;
}

// --depfile's dependency file is written in two steps around FILE's
// replacement: its temporary file is filled before FILE is replaced, so that
// a DEPFILE that cannot be written fails the run with FILE as it was (a FILE
// newer than its prerequisites would not be made again), and is renamed over
// DEPFILE after.
class DepfileWriter {
 public:
  explicit DepfileWriter(const Options& options) : options_(options) {}

  /// Fills the temporary file beside DEPFILE, which must not be where
  /// |output| is to go (two links may lead to one file that is not there
  /// yet); a device is written only in Commit, once FILE is in place, but
  /// one that cannot be written at all (a descriptor open only for reading)
  /// fails here, with FILE as it was.
  bool Prepare(const OutputFile& output) {
    std::vector<std::string_view> prerequisites;
    for (const char* path : {options_.input, options_.reference}) {
      Prerequisite(path, &prerequisites);
    }
    for (const char* path : options_.libraries) {
      Prerequisite(path, &prerequisites);
    }
    return DependencyText(options_.output, prerequisites, &text_) &&
           file_.Open(options_.depfile) && !file_.SameTarget(output) &&
           (file_.direct() ? OpenForWriting(file_.fd()) : Fill());
  }
  /// Renames the text over DEPFILE.
  bool Commit() { return (!file_.direct() || Fill()) && file_.Commit(); }
  /// Says that DEPFILE could not be written.
  int Failed() const {
    Report(DepfileUnwritableText(options_.depfile));
    return kExitFailure;
  }

 private:
  // Adds |path| to |*prerequisites| unless it names one of korvane's own
  // descriptors (/dev/stdin, /dev/fd/N), which is no file that make or
  // ninja could look at: there they would find their own.
  static void Prerequisite(const char* path,
                           std::vector<std::string_view>* prerequisites) {
    if (!NamedDescriptor(path)) prerequisites->push_back(path);
  }

  // Whether |fd| may be written at all: a descriptor that DEPFILE names is
  // written as it stands, and one open only for reading never takes the
  // text.
  static bool OpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) == 0 &&
           (flags & O_ACCMODE) != O_RDONLY;
  }

  // Unbuffered: the text goes out in one write anyway, and a device's is
  // written once FILE is in place, where memory that runs out for a buffer
  // would fail the run with FILE replaced.
  bool Fill() {
    FdSink out(file_.fd(), 0);
    return out.Write(text_) && out.Flush();
  }

  const Options& options_;
  std::string text_;
  OutputFile file_;
};

// Puts a whole merge in place: replaces FILE with |*file|, or leaves it as
// it is where it is |unchanged|, with DEPFILE's text ready beforehand and
// renamed over DEPFILE after.
int PutInPlace(OutputFile* file, bool unchanged, const Options& options) {
  DepfileWriter depfile(options);
  if (options.depfile != nullptr && !depfile.Prepare(*file)) {
    return depfile.Failed();
  }
  if (unchanged) {
    // Left as it was, contents, times and all: what follows it in a build
    // need not be made again.
    file->Discard();
  } else if (!file->Commit()) {
    return Failed(Error::kOutputUnwritable, options);
  }
  if (options.depfile != nullptr && !depfile.Commit()) return depfile.Failed();
  return kExitSuccess;
}

}  // namespace

int MergeToFile(const Options& options) {
  OutputFile file;
  const bool opened = file.Open(options.output);
  // --if-changed compares FILE with what is written as it is written. A
  // FILE that already holds the merge needs nothing written, so there a
  // temporary file that cannot be made or filled (a read-only folder, a
  // full disk, a file size limit) fails the run only once FILE differs.
  struct stat compared = {};
  const int existing =
      options.if_changed && !file.direct() && !file.target().empty()
          ? OpenToCompare(file.target(), &compared)
          : -1;
  if (!opened && existing < 0) {
    return Failed(Error::kOutputUnwritable, options);
  }
  // A file size limit that the temporary file passes would end the run
  // with SIGXFSZ at that write: the signal waits until FILE is seen to
  // differ, and then ends the run as it would have.
  std::optional<Disposition> size_signal_held;
  if (existing >= 0 && opened && FileSizeLimited()) {
    size_signal_held.emplace(SIGXFSZ, SIG_IGN);
  }
  Diagnostics diagnostics(options);
  FdSink written(file.fd());
  FdSource existing_text(existing);
  CompareSink compare(&existing_text);
  // FILE first: the tee stops feeding the temporary file when it fails,
  // and goes on comparing.
  TeeSink tee(&compare, &written);
  Sink* out = existing < 0 ? static_cast<Sink*>(&written)
              : opened     ? static_cast<Sink*>(&tee)
                           : &compare;
  Error error = Error::kNone;
  // Written directly, FILE may be the input's file (/dev/stdout, say).
  bool ok = MergeInto(options, out, file.fd(), &diagnostics, &error);
  diagnostics.Flush();
  // FILE was read while the merge ran, and another process may have
  // removed, replaced or rewritten it since: what its name holds now is
  // what must be the merge.
  const bool unchanged =
      ok && existing >= 0 && compare.Same() && file.StillNames(compared);
  if (existing >= 0) close(existing);
  if (size_signal_held) {
    size_signal_held->Restore();
    if (!unchanged && written.error() == EFBIG) raise(SIGXFSZ);
  }
  if (!ok) return Failed(error, options);
  if (!unchanged && !(opened && written.Flush())) {
    return Failed(opened ? written.failure() : Error::kOutputUnwritable,
                  options);
  }
  if (diagnostics.strict_failed()) return kExitStrict;
  return PutInPlace(&file, unchanged, options);
}

namespace {

class Lister : public Diagnostics {
 public:
  explicit Lister(const Options& options, Sink* out)
      : Diagnostics(options), out_(out) {}
  // Each line goes out in its pieces, the ID as a view into the library:
  // copied into a line of its own, an ID of more than 2 GiB would be more
  // than a string can hold where size_t is 32 bits wide. A write that fails
  // stays failed, and closing the output tells.
  void Blocks(std::span<const BlockInfo> blocks) override {
    for (const BlockInfo& block : blocks) {
      Put(block.place);
      out_->Write(": ");
      out_->Write(block.id);
      if (block.shadowed) {
        out_->Write(kListShadowedBy);
        Put(block.found);
        out_->Write(kListShadowedByEnd);
      }
      out_->Write("\n");
    }
  }

 private:
  // Writes "PATH:LINE".
  void Put(const Place& place) {
    out_->Write(place.path);
    out_->Write(":");
    out_->Write(std::to_string(place.line));
  }

  Sink* out_;
};

}  // namespace

int List(const Options& options) {
  FdSink out(STDOUT_FILENO);
  Lister lister(options, &out);
  Error error = Error::kNone;
  bool ok =
      ListBlocks(options.reference, SettingsFor(options, &lister), &error);
  return Ended(ok, error, &out, &lister, options);
}

}  // namespace korvane
