#include "merge/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>

namespace korvane {

namespace {

// Where cgroup v2 is mounted, and cgroup v1's hierarchies, one folder per
// controller. Distributions that mount v1's cpu controller with cpuacct
// keep "cpu" as a link to the pair.
constexpr const char* kV2Mount = "/sys/fs/cgroup";
constexpr const char* kV1Mounts = "/sys/fs/cgroup/";

// The text of a small file (a control file, /proc/self/cgroup), or "" when
// it cannot be read: a group without the file sets no limit there.
std::string ReadSmall(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (64 << 10)) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// A whole decimal number, but for the line feed that ends a control file.
bool ParseNumber(std::string_view text, int64_t* value) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && at == end && !text.empty();
}

// |quota| microseconds of CPU time in every |period|, in CPUs rounded up;
// 0 for no limit.
size_t Cpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>(quota / period + (quota % period != 0));
}

// The lesser of two limits, where 0 is none.
size_t Tighter(size_t a, size_t b) {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// Whether the comma-separated |list| names |controller|.
bool HasController(std::string_view list, std::string_view controller) {
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    if (list.substr(0, comma) == controller) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// Visits the group at |path| (as /proc/self/cgroup names it) under |mount|,
// then every group above it.
void VisitPath(const std::string& mount, std::string path, bool v2,
               const std::function<void(const std::string&, bool)>& visit) {
  for (;;) {
    visit(mount + path, v2);
    if (path.empty() || path == "/") return;
    // A path that does not start at "/" (no kernel writes one) ends at the
    // root all the same, rather than past the end of the text.
    const size_t slash = path.find_last_of('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
}

// The tightest limit in the folder of a group of |v2|'s version.
size_t GroupCpus(const std::string& dir, bool v2) {
  if (v2) return CpusOfMax(ReadSmall(dir + "/cpu.max"));
  // Most groups set none: their period need not be read.
  const std::string quota = ReadSmall(dir + "/cpu.cfs_quota_us");
  if (quota.empty() || quota[0] == '-') return 0;
  return CpusOfQuota(quota, ReadSmall(dir + "/cpu.cfs_period_us"));
}

}  // namespace

void ForEachCgroup(
    std::string_view controller, const std::string& root,
    const std::function<void(const std::string& dir, bool v2)>& visit) {
  const std::string groups = ReadSmall(root + "/proc/self/cgroup");
  std::string_view rest = groups;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "hierarchy-ID:controllers:path"; v2's has no controllers.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      VisitPath(root + kV2Mount, path, true, visit);
    } else if (HasController(controllers, controller)) {
      VisitPath(root + kV1Mounts + std::string(controller), path, false, visit);
    }
  }
}

size_t CpusOfMax(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  int64_t quota, period;
  if (!ParseNumber(text.substr(0, space), &quota) ||
      !ParseNumber(text.substr(space + 1), &period)) {
    return 0;  // "max", or what this does not read
  }
  return Cpus(quota, period);
}

size_t CpusOfQuota(std::string_view quota, std::string_view period) {
  int64_t q, p;
  if (!ParseNumber(quota, &q) || !ParseNumber(period, &p)) return 0;
  return Cpus(q, p);
}

size_t CgroupCpus(const std::string& root) {
  // Memory that runs out this early, for a few names, only leaves threads
  // unlimited by the groups; the merge will report it soon enough.
  try {
    size_t cpus = 0;
    ForEachCgroup("cpu", root, [&](const std::string& dir, bool v2) {
      cpus = Tighter(cpus, GroupCpus(dir, v2));
    });
    return cpus;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace korvane
