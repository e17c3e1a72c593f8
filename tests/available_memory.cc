#include "tests/available_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "merge/cgroup.h"

namespace korvane::testing {
namespace {

// Where one cgroup version keeps a group's limit, its use, and the page
// cache inside that use.
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* active_file;
  const char* inactive_file;
};

constexpr CgroupFiles kCgroupV1 = {"memory.limit_in_bytes",
                                   "memory.usage_in_bytes", "total_active_file",
                                   "total_inactive_file"};
constexpr CgroupFiles kCgroupV2 = {"memory.max", "memory.current",
                                   "active_file", "inactive_file"};

// The number a file starts with; false if there is none ("max" included).
bool ReadNumber(const std::string& path, uint64_t* value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *value);
}

// The value of |key| in a file of "key value" lines, or 0.
uint64_t StatValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t value;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// The room left under the limit of the group in |dir|, or UINT64_MAX where
// it sets none.
uint64_t GroupRoom(const std::string& dir, const CgroupFiles& files) {
  uint64_t limit, usage;
  if (!ReadNumber(dir + "/" + files.limit, &limit) ||
      !ReadNumber(dir + "/" + files.usage, &usage)) {
    return UINT64_MAX;
  }
  const std::string stat = dir + "/memory.stat";
  const uint64_t cache =
      StatValue(stat, files.active_file) + StatValue(stat, files.inactive_file);
  const uint64_t held = usage > cache ? usage - cache : 0;
  return limit > held ? limit - held : 0;
}

// The least room left by the memory cgroups that hold this process.
uint64_t CgroupsRoom() {
  uint64_t room = UINT64_MAX;
  ForEachCgroup("memory", "", [&](const std::string& dir, bool v2) {
    room = std::min(room, GroupRoom(dir, v2 ? kCgroupV2 : kCgroupV1));
  });
  return room;
}

// MemAvailable in /proc/meminfo, in bytes, or UINT64_MAX without it.
uint64_t KernelAvailable() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("MemAvailable:")) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      uint64_t kib;
      if (fields >> kib) return kib * 1024;
    }
  }
  return UINT64_MAX;
}

}  // namespace

uint64_t AvailableMemory() {
  return std::min(KernelAvailable(), CgroupsRoom());
}

}  // namespace korvane::testing
