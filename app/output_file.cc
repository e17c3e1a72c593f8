#include "app/output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/signals.h"

namespace korvane {

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The descriptor that |path| names when it names one of this process's own
// open descriptors, as /dev/stdout and /proc/self/fd/1 do.
std::optional<int> OwnDescriptor(std::string_view path) {
  if (path == "/dev/stdin") return STDIN_FILENO;
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view number = path.substr(prefix.size());
    int fd = 0;
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), fd);
    if (error == std::errc() && end == number.data() + number.size() &&
        !number.empty()) {
      return fd;
    }
  }
  return std::nullopt;
}

// What the last name of a path is: a symbolic link, one that cannot be
// read or followed, or anything else (a file, or nothing yet).
enum class Named { kLink, kOther, kFailed };

// True when fs.protected_symlinks is on: unless /proc tells otherwise, as
// every distribution sets it.
bool SymlinksProtected() {
  const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char value = '1';
  const bool read_it = read(fd, &value, 1) == 1;
  close(fd);
  return !read_it || value != '0';
}

// True when fs.protected_symlinks keeps this process from following the
// link that |link| describes, in the folder that |folder| describes: a
// sticky folder that all may write, a link that neither this user nor the
// folder's owner owns (one planted in /tmp for root to write through).
bool Guarded(const struct stat& folder, const struct stat& link) {
  return link.st_uid != geteuid() &&
         (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
         folder.st_uid != link.st_uid && SymlinksProtected();
}

// Where the C library does not name it: a filesystem mounted nosymfollow.
#if defined(ST_NOSYMFOLLOW)
constexpr unsigned long kNoSymFollow = ST_NOSYMFOLLOW;
#else
constexpr unsigned long kNoSymFollow = 0x2000;
#endif

// True unless the kernel refuses to follow the symbolic link |name| in the
// folder open at |dir|, held open at |link| and described by |st|: a link
// that fs.protected_symlinks keeps a sticky folder's other users from
// following, or one on a filesystem mounted nosymfollow, or a loop. Read by
// hand, such a link would lead korvane where opening FILE, as a shell's
// redirection does, could not. The link held open is judged, not whatever
// its name holds by then, or a link swapped for a file between its reading
// and the kernel's answer would be followed all the same; the kernel is
// asked as well, for what else it may refuse (a loop, a security module).
bool Followable(int dir, const char* name, int link, const struct stat& st) {
  struct statvfs fs;
  struct stat folder;
  if (fstatvfs(link, &fs) != 0 || (fs.f_flag & kNoSymFollow) != 0 ||
      fstat(dir, &folder) != 0 || Guarded(folder, st)) {
    return false;
  }
  const int fd = openat(dir, name, O_PATH | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd >= 0 || (errno != EACCES && errno != ELOOP);
}

// Tells whether |path| is a symbolic link, and reads it into |*link|. Looked
// at through its folder, so that a path longer than PATH_MAX, in a folder
// whose path is not, is followed as a shorter one is. A path that cannot be
// looked at is kOther: the file to write, which then fails to open. The
// link is held open while it is read and judged, so that both are of one
// link.
Named ReadLink(const std::string& path, std::string* link) {
  const int dir = open(DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Named::kOther;
  const std::string base = BaseName(path);
  Named named = Named::kOther;
  const int held = openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (held >= 0 && fstat(held, &st) == 0 && S_ISLNK(st.st_mode)) {
    char text[PATH_MAX];
    const ssize_t n = readlinkat(held, "", text, sizeof text);
    named = n <= 0 || static_cast<size_t>(n) == sizeof text ||
                    !Followable(dir, base.c_str(), held, st)
                ? Named::kFailed
                : Named::kLink;
    if (named == Named::kLink) link->assign(text, static_cast<size_t>(n));
  }
  if (held >= 0) close(held);
  close(dir);
  return named;
}

// Follows the symbolic links of |path| to the file they finally name, which
// need not exist yet, or to one of this process's descriptors. Fails on a
// loop of links, as open() would ("Too many levels of symbolic links").
bool Resolve(std::string path, std::string* target, std::optional<int>* fd) {
  for (int hops = 0; hops < 40; ++hops) {
    if ((*fd = OwnDescriptor(path))) return true;
    std::string next;
    const Named named = ReadLink(path, &next);
    if (named == Named::kFailed) return false;
    if (named == Named::kOther) {
      *target = path;
      return true;
    }
    path = next[0] == '/' ? next : DirName(path) + "/" + next;
  }
  return false;
}

// The access ACL, which a replaced FILE must have exactly as it was, or
// not at all: its group permission bits are the ACL's mask.
constexpr const char kAccessAcl[] = "system.posix_acl_access";

// What reading an extended attribute gave.
enum class Read { kValue, kNone, kFailed };

// The file whose attributes are copied: by its path, or by a descriptor
// open on it where |fd| is not -1.
struct Origin {
  const char* path;
  int fd = -1;
};

// getxattr, or listxattr when |name| is null, of |from|.
ssize_t GetAttribute(const Origin& from, const char* name, char* value,
                     size_t size) {
  if (from.fd >= 0) {
    return name == nullptr ? flistxattr(from.fd, value, size)
                           : fgetxattr(from.fd, name, value, size);
  }
  return name == nullptr ? listxattr(from.path, value, size)
                         : getxattr(from.path, name, value, size);
}

// Reads an extended attribute, or all their names when |name| is null, into
// |value|. One that is gone, or that this user may not read, is kNone.
Read ReadAttribute(const Origin& from, const char* name,
                   std::vector<char>* value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    value->clear();
    ssize_t n = GetAttribute(from, name, nullptr, 0);
    if (n > 0) {
      value->resize(static_cast<size_t>(n));
      n = GetAttribute(from, name, value->data(), value->size());
    }
    if (n >= 0) {
      value->resize(static_cast<size_t>(n));
      return Read::kValue;
    }
    if (errno == ERANGE) continue;  // it grew meanwhile
    value->clear();
    return errno == ENODATA || errno == ENOTSUP || errno == EACCES ||
                   errno == EPERM
               ? Read::kNone
               : Read::kFailed;
  }
  return Read::kFailed;
}

// Gives |to| the access ACL and the extended attributes of the file at
// |from|, which it replaces, so that it is shared and labelled as that file
// was. Not file capabilities: they were granted to the old contents, and
// the kernel drops them on any write for that reason. Attributes the
// filesystem or this user cannot set are left, as the owner is; but an ACL
// that cannot be set, or an inherited one that cannot be removed, fails,
// since the group bits alone would then grant what the ACL's group entry
// did not.
bool KeepAttributes(const Origin& from, int to) {
  std::vector<char> names;
  if (ReadAttribute(from, nullptr, &names) == Read::kFailed) return false;
  bool acl = false;
  std::vector<char> value;
  for (size_t i = 0; i < names.size();) {
    const char* name = names.data() + i;
    const size_t length = strnlen(name, names.size() - i);
    // Each name ends in a NUL; the last one surely does.
    if (length == names.size() - i) break;
    const std::string_view view(name, length);
    i += length + 1;
    if (view == "security.capability") continue;
    const Read read = ReadAttribute(from, name, &value);
    if (read == Read::kFailed) return false;
    if (read == Read::kNone) continue;
    const bool is_acl = view == kAccessAcl;
    acl = acl || is_acl;
    // A security label, say, may be refused (EACCES under SELinux, EPERM
    // for one only an administrator may set, EINVAL for one the policy does
    // not know).
    if (fsetxattr(to, name, value.data(), value.size(), 0) != 0 &&
        (is_acl || (errno != EPERM && errno != EACCES && errno != ENOTSUP &&
                    errno != EINVAL))) {
      return false;
    }
  }
  if (acl) return true;
  // The file it replaces had none, but a folder's default ACL may have
  // given the new file one. Asked first, so that what a filesystem answers
  // to removing an ACL that is not there cannot fail the run.
  if (fgetxattr(to, kAccessAcl, nullptr, 0) < 0) {
    return errno == ENODATA || errno == ENOTSUP;
  }
  return fremovexattr(to, kAccessAcl) == 0;
}

// Gives |fd| the owner and group of the file that |st| describes, where
// they may be given: both as root; else the group alone, to a user who is
// in it, so that the group bits of the file replaced are still for its
// group, not for the user's own. False for an error other than that.
bool KeepOwner(int fd, const struct stat& st) {
  if (fchown(fd, st.st_uid, st.st_gid) == 0) return true;
  if (errno != EPERM) return false;
  return fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0 || errno == EPERM;
}

// FILE's permission bits, described by |file|, for the file open at |fd|
// that replaces it. A set-ID bit grants whoever runs the file its owner's
// or group's rights, so it stays only where |fd| has FILE's owner, or
// group: given to the replacing user's own, it would grant rights that
// FILE never did. As when the kernel changes a file's owner, set-group-ID
// without group execution grants nothing, and stays.
mode_t KeptMode(int fd, const struct stat& file) {
  mode_t mode = file.st_mode & 07777;
  struct stat now;
  const bool known = fstat(fd, &now) == 0;
  if (!known || now.st_uid != file.st_uid) mode &= ~S_ISUID;
  if ((!known || now.st_gid != file.st_gid) && (mode & S_IXGRP) != 0) {
    mode &= ~S_ISGID;
  }
  return mode;
}

}  // namespace

int OpenPath(const char* path, int flags) {
  const int fd = open(path, flags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  const std::string whole = path;
  // One that ends in a slash names the folder itself: no name in it.
  if (BaseName(whole).empty()) return -1;
  const int dir =
      open(DirName(whole).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int opened = openat(dir, BaseName(whole).c_str(), flags);
  const int error = errno;
  close(dir);
  errno = error;
  return opened;
}

// The most that a hidden name takes: ".korvane-", a process ID, '-' and an
// attempt, each number of at most 20 digits.
constexpr size_t kHiddenNameMost = 9 + 20 + 1 + 20;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool ProcReaches() { return access("/proc/self/fd", X_OK) == 0; }

std::optional<int> NamedDescriptor(const char* path) {
  std::string target;
  std::optional<int> fd;
  if (!Resolve(path, &target, &fd)) return std::nullopt;
  return fd;
}

OutputFile::~OutputFile() {
  Discard();
  if (dir_ >= 0) close(dir_);
}

bool OutputFile::Open(const char* path) {
  std::optional<int> own;
  if (!Resolve(path, &target_, &own)) return false;
  if (own) {
    // As shells and tee do: the descriptor is written as it stands, in
    // append mode if it is in it, from its position.
    fd_ = fcntl(*own, F_DUPFD_CLOEXEC, 3);
    direct_ = true;
    return fd_ >= 0;
  }
  temp_.reserve(kHiddenNameMost);
  // Everything else is done relative to the folder, which keeps the names
  // short however long its path is.
  base_ = BaseName(target_);
  // A path that ends in a slash names a folder ("out/", "/"), which nothing
  // can be renamed over: told now, not once the whole merge is written.
  if (base_.empty()) return false;
  dir_ = open(DirName(target_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) return false;
  // Another process may remove FILE while its attributes are copied: it is
  // then a new FILE, made as one. Bounded, should it keep coming and going.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const Prepared prepared = Prepare();
    if (prepared != Prepared::kGone) return prepared == Prepared::kReady;
  }
  return false;
}

OutputFile::Prepared OutputFile::Prepare() {
  struct stat st;
  bool exists = fstatat(dir_, base_.c_str(), &st, 0) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Renaming over a device or a FIFO would replace it; write to it instead.
    fd_ = openat(dir_, base_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    direct_ = true;
    return fd_ >= 0 ? Prepared::kReady : Prepared::kFailed;
  }
  const bool proc = ProcReaches();
  if (!CreateTemporary(exists, proc)) return Prepared::kFailed;
  return exists ? TakeOver(st, proc) : Prepared::kReady;
}

bool OutputFile::CreateTemporary(bool replaces, bool proc) {
  // An unnamed file first: whatever ends the run, even SIGKILL, nothing is
  // left behind. Filesystems without O_TMPFILE get a hidden named file.
  // Naming it at the end goes through /proc, so that must be there too.
  // A new FILE gets its mode, and its ACL, as any new file in its folder
  // does: from the umask, or from the folder's default ACL where it has
  // one, which the umask must not narrow. One that replaces FILE is the
  // user's alone until it has FILE's mode.
  const mode_t mode = replaces ? 0600 : 0666;
  mode_.reset();
  if (proc) {
    fd_ = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  }
  return fd_ >= 0 || CreateNamed(mode);
}

OutputFile::Prepared OutputFile::TakeOver(const struct stat& st, bool proc) {
  // The owner too, where it may be given: a file replaced keeps who owns
  // it as well as its permission bits. Before the mode, which a change of
  // owner may clear the set-ID bits of. The user's alone means the user's
  // to write as well, whatever the umask took from 0600: the attributes
  // are set only on a file its owner may write.
  if (fchmod(fd_, 0600) != 0 || !KeepOwner(fd_, st)) {
    Discard();
    return Prepared::kFailed;
  }
  // The attributes before the mode: FILE's mode may deny its owner writing
  // it, and with that setting its user attributes. Setting the mode after
  // the ACL changes nothing in it, since FILE's group bits are its ACL's
  // mask.
  const bool kept = CopyAttributes(proc);
  mode_ = KeptMode(fd_, st);
  if (!kept || fchmod(fd_, *mode_) != 0) {
    Discard();
    struct stat now;
    return fstatat(dir_, base_.c_str(), &now, 0) != 0 && errno == ENOENT
               ? Prepared::kGone
               : Prepared::kFailed;
  }
  return Prepared::kReady;
}

bool OutputFile::CopyAttributes(bool proc) const {
  // FILE is read through its folder, as everything here is, so that a path
  // longer than PATH_MAX is no trouble; without /proc, by its path, or
  // where the kernel takes that no more, through FILE itself, opened in its
  // folder where this user may read it.
  const std::string path = proc ? ProcPath(dir_) + "/" + base_ : target_;
  const int opened =
      path.size() < PATH_MAX
          ? -1
          : openat(dir_, base_.c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  const bool kept = KeepAttributes({path.c_str(), opened}, fd_);
  if (opened >= 0) close(opened);
  return kept;
}

bool OutputFile::StillNames(const struct stat& before) const {
  // Any write, rename onto it or change of its inode moves the change
  // time, which no user can set back.
  struct stat now;
  return fstatat(dir_, base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size &&
         now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

bool OutputFile::SameTarget(const OutputFile& other) const {
  struct stat a, b;
  return !direct_ && !other.direct_ && base_ == other.base_ &&
         fstat(dir_, &a) == 0 && fstat(other.dir_, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A hidden name beside FILE, for the temporary file.
void OutputFile::HiddenName(int attempt) {
  char name[kHiddenNameMost + 1];
  snprintf(name, sizeof name, ".korvane-%lld-%d",
           static_cast<long long>(getpid()), attempt);
  temp_.assign(name);
}

// Gives the temporary file the first hidden name beside FILE that |make|
// takes, where it fails with EEXIST for a name that is taken. Named and
// told to the signals' handlers at once: a signal in between would leave
// the name behind.
template <typename Make>
bool OutputFile::TakeHiddenName(Make make) {
  SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    HiddenName(attempt);
    if (make(temp_.c_str())) {
      signal_slot_ = RemoveOnSignal(dir_, temp_.c_str());
      return true;
    }
    temp_.clear();
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OutputFile::CreateNamed(mode_t mode) {
  return TakeHiddenName([&](const char* name) {
    fd_ = openat(dir_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd_ >= 0;
  });
}

// Gives the unnamed file a hidden name beside FILE, to rename over it.
// In place, as the hidden name is: FILE may be in place already, DEPFILE's
// name is given after it.
bool OutputFile::NameTemporary() {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  return TakeHiddenName([&](const char* name) {
    return linkat(AT_FDCWD, proc, dir_, name, AT_SYMLINK_FOLLOW) == 0;
  });
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  if (direct_) {
    bool ok = close(fd_) == 0 || errno == EINTR;
    fd_ = -1;
    return ok;
  }
  // A write by a process that is not root clears the set-ID bits, lest a
  // program changed by someone else keep them: the merge is the owner's
  // own, and FILE's bits are given again once it is written whole, where
  // no other user can have written it meanwhile.
  // Named right before the rename: only a run killed between the two calls
  // can leave the name behind (SIGKILL; the other signals remove it).
  if ((mode_ && OnlyOursToWrite() && fchmod(fd_, *mode_) != 0) ||
      fsync(fd_) != 0 || (temp_.empty() && !NameTemporary()) || !Rename()) {
    Discard();
    return false;
  }
  temp_.clear();
  // Synced already, the file holds its bytes whatever close says.
  close(fd_);
  fd_ = -1;
  // Makes the rename itself durable; the file is in place either way.
  int dir = openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// A named temporary file may be opened by its name: by FILE's owner, who
// owns it once root gives it FILE's owner, and by the group or others where
// FILE's mode lets them write. Their writes clear its set-ID bits, which
// must not then be given again to what they wrote. Unnamed, or this user's
// and writable by no other, it holds only the merge.
bool OutputFile::OnlyOursToWrite() const {
  if (temp_.empty()) return true;
  struct stat st;
  return fstat(fd_, &st) == 0 && st.st_uid == geteuid() &&
         (*mode_ & (S_IWGRP | S_IWOTH)) == 0;
}

// Renames the temporary file over FILE; once it is, the signals' handlers
// forget its name.
bool OutputFile::Rename() {
  // At once: the name is free after the rename, another run may take it
  // (one with the same process number in another PID namespace), and a
  // signal in between would remove that run's file.
  SignalsHeld held;
  if (renameat(dir_, temp_.c_str(), dir_, base_.c_str()) != 0) return false;
  ForgetOnSignal(signal_slot_);
  signal_slot_ = -1;
  return true;
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    // At once, as in Rename: once removed, the name is free for another
    // run to take, and a signal in between would remove that run's file.
    SignalsHeld held;
    unlinkat(dir_, temp_.c_str(), 0);
    ForgetOnSignal(signal_slot_);
  }
  signal_slot_ = -1;
  temp_.clear();
}

}  // namespace korvane
