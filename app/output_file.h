// The file named by -o, replaced atomically.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace korvane {

/// The descriptor of this process's that |path| names, through any symbolic
/// links, as /dev/stdin, /dev/fd/N and /proc/self/fd/N do: the one that
/// OutputFile writes directly, whether /proc is there or not.
std::optional<int> NamedDescriptor(const char* path);

/// Opens |path| as open() does, and one longer than PATH_MAX, in a folder
/// whose path is not, through that folder, as OutputFile reaches FILE.
int OpenPath(const char* path, int flags);

/// The name under /proc that reaches whatever descriptor |fd| is open on.
std::string ProcPath(int fd);

/// True when /proc is there to reach descriptors by ProcPath.
bool ProcReaches();

/// Writes into a temporary file beside FILE and renames it over FILE only on
/// Commit, so that FILE is either untouched or whole. The temporary file has
/// no name until then where the filesystem allows (O_TMPFILE), so a run that
/// is killed leaves nothing behind; a named one is removed by the signals
/// that end a run, but SIGKILL. A FILE that exists but is not a regular file
/// (a device, a FIFO) is written directly instead, and so is a FILE that
/// names one of the process's descriptors (/dev/stdout, /dev/fd/N).
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Removes the temporary file unless committed.
  ~OutputFile();

  /// Prepares to replace |path|; a symbolic link is followed, so the file it
  /// points to is replaced and the link stays. Returns false on failure,
  /// and for a loop of links.
  bool Open(const char* path);
  /// Where to write the merged text.
  int fd() const { return fd_; }
  /// The file replaced, symbolic links followed.
  const std::string& target() const { return target_; }
  /// True when FILE itself is written, not replaced (a device, a
  /// descriptor).
  bool direct() const { return direct_; }
  /// True when FILE's name still names the file that |before| describes,
  /// unchanged since: the same inode, size and change time.
  bool StillNames(const struct stat& before) const;
  /// True when this and |other| would both be renamed over one file: the
  /// same name in the same folder, which links may make of two paths that
  /// name no file yet.
  bool SameTarget(const OutputFile& other) const;
  /// Syncs the written text to disk and renames it over FILE.
  bool Commit();
  /// Drops the written text, leaving FILE as it was.
  void Discard();

 private:
  // How preparing to replace FILE went: kGone when FILE was removed
  // meanwhile, and is to be made anew.
  enum class Prepared { kReady, kFailed, kGone };
  // Makes the temporary file that replaces FILE, or opens FILE to write it.
  Prepared Prepare();
  // Makes the temporary file, unnamed where |proc| (/proc can name it).
  bool CreateTemporary(bool replaces, bool proc);
  // Gives the temporary file the owner, attributes and mode of FILE, |st|.
  Prepared TakeOver(const struct stat& st, bool proc);
  // Copies FILE's ACL and extended attributes to the temporary file.
  bool CopyAttributes(bool proc) const;
  // Sets |temp_| to the hidden name beside FILE that try number |attempt|
  // takes, in the room that Open made for it.
  void HiddenName(int attempt);
  // Gives the temporary file the first free hidden name that |make| takes.
  template <typename Make>
  bool TakeHiddenName(Make make);
  // Makes the temporary file under a hidden name, where no unnamed one can.
  bool CreateNamed(mode_t mode);
  // Names the unnamed temporary file, to rename it over FILE.
  bool NameTemporary();
  // True when no other user can have written the temporary file, so that
  // FILE's set-ID bits may be given to it again.
  bool OnlyOursToWrite() const;
  // Renames the temporary file over FILE.
  bool Rename();

  std::string target_;  // FILE, symbolic links resolved
  std::string base_;    // its name in its folder
  int dir_ = -1;        // its folder
  // The temporary file's name there, once it has one: room for the
  // longest is made in Open, so that naming it, right before FILE or
  // DEPFILE is replaced, needs no memory.
  std::string temp_;
  int signal_slot_ = -1;  // what RemoveOnSignal returned for it
  int fd_ = -1;
  bool direct_ = false;         // writing FILE itself
  std::optional<mode_t> mode_;  // FILE's permission bits, when it exists
};

}  // namespace korvane
