/*
 * Checks how control files' texts become a count of CPUs, and which folders are visited for them.
 * Two tests hand texts straight to the parsers; the other two lay out a tree in a temporary folder
 * through FakeRoot and pass its path as |root|, so limits on the machine running them play no
 * part. Each loops over a table and names the failing row.
 */
#include "merge/cgroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Part of a CPU counts as a whole one: 1000 / 100000 is 0 with a remainder, so 1. The text is
// split at its first space and a number must fill its part: two spaces leave " 100000", which
// from_chars does not accept, and "1e5" stops at the "e", so both give 0.
TEST(CgroupTest, CpusOfMax) {
  struct {
    const char* text;
    size_t cpus;
  } cases[] = {
      {"max 100000\n", 0},     {"100000 100000\n", 1}, {"150000 100000\n", 2},
      {"50000 100000\n", 1},   {"400000 100000", 4},   {"1000 100000\n", 1},
      {"100000 0\n", 0},       {"100000\n", 0},        {"", 0},
      {"x 100000\n", 0},       {"100000 1e5\n", 0},    {"-1 100000\n", 0},
      {"100000  100000\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfMax(c.text), c.cpus) << "cpu.max: " << c.text;
  }
}

// An empty text, which is also how a missing file reads, gives 0 on either side.
TEST(CgroupTest, CpusOfQuota) {
  struct {
    const char* quota;
    const char* period;
    size_t cpus;
  } cases[] = {
      {"-1\n", "100000\n", 0},     {"100000\n", "100000\n", 1},
      {"250000\n", "100000\n", 3}, {"200000\n", "100000\n", 2},
      {"100000\n", "", 0},         {"", "100000\n", 0},
      {"100000\n", "0\n", 0},      {"0\n", "100000\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.quota, c.period), c.cpus)
        << "quota: " << c.quota << " period: " << c.period;
  }
}

// Lays out a folder as a system's /proc/self/cgroup and cgroup mounts would
// be, from paths under it and their texts.
class FakeRoot {
 public:
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    // An array, not a pointer to a literal: mkdtemp writes the folder's real name over the X's.
    char name[] = "/tmp/korvane-cgroup-XXXXXX";
    root_ = mkdtemp(name) != nullptr ? name : "";
    for (const auto& [path, text] : files) {
      const std::filesystem::path file = root_ + path;
      std::filesystem::create_directories(file.parent_path());
      // The unnamed stream closes at the end of this statement, so the text is written before
      // anything reads it.
      std::ofstream(file) << text;
    }
  }
  ~FakeRoot() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// Limits are rounded up before they are compared: with the tighter parent, 8 from 800000 / 100000
// meets 2 from 150000 / 100000, and 2 wins. The container row has no folder for its named path, so
// its 1 comes from the mount's root, visited last.
TEST(CgroupTest, TightestLimitOfEveryGroupOnThePath) {
  struct {
    const char* what;
    std::map<std::string, std::string> files;
    size_t cpus;
  } cases[] = {
      {"no /proc", {}, 0},
      {"v2, no limit anywhere",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       0},
      {"v2, the group's own",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       2},
      {"v2, a parent's, tighter",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
       2},
      {"v2, a container's root, the path the host's",
       {{"/proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v1, cpu with cpuacct",
       {{"/proc/self/cgroup", "4:memory:/m\n3:cpu,cpuacct:/c/d\n0::/\n"},
        {"/sys/fs/cgroup/cpu/c/d/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/c/d/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, cpuacct alone sets nothing",
       {{"/proc/self/cgroup", "2:cpuacct:/c\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 both, the tighter",
       {{"/proc/self/cgroup", "1:cpu:/c\n0::/v\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu/c/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/v/cpu.max", "300000 100000\n"}},
       3},
      {"a path that does not start at the root",
       {{"/proc/self/cgroup", "0::v\n1:cpu:c\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"lines it cannot read are passed over",
       {{"/proc/self/cgroup", "garbage\n\n0:/x\n0::/v"},
        {"/sys/fs/cgroup/v/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const auto& c : cases) {
    // Removed at the end of each pass, so one row's files cannot set a limit in the next.
    const FakeRoot root(c.files);
    ASSERT_FALSE(root.path().empty());
    EXPECT_EQ(CgroupCpus(root.path()), c.cpus) << c.what;
  }
}

// The order counts too: lines as the file lists them, the deepest group of each first.
TEST(CgroupTest, VisitsEachGroupOfTheControllerAndThoseAbove) {
  struct {
    const char* groups;  // /proc/self/cgroup
    std::vector<std::string> visited;
  } cases[] = {
      {"0::/a/b\n",
       {"/sys/fs/cgroup/a/b/", "/sys/fs/cgroup/a/", "/sys/fs/cgroup/"}},
      {"5:cpu,cpuacct:/c\n4:memory:/m/n\n3:blkio:/b\n",
       {"/sys/fs/cgroup/memory/m/n/", "/sys/fs/cgroup/memory/m/",
        "/sys/fs/cgroup/memory/"}},
      {"4:memory:/\n0::/\n", {"/sys/fs/cgroup/memory/", "/sys/fs/cgroup/"}},
      {"4:memoryx:/m\n", {}},
  };
  for (const auto& c : cases) {
    const FakeRoot root(
        std::map<std::string, std::string>{{"/proc/self/cgroup", c.groups}});
    ASSERT_FALSE(root.path().empty());
    std::vector<std::string> visited;
    ForEachCgroup("memory", root.path(), [&](const std::string& dir, bool v2) {
      EXPECT_EQ(v2, dir.find("/memory") == std::string::npos) << dir;
      // One form for every folder, the root's included.
      std::string d = dir.substr(root.path().size());
      // The root comes without a final "/" when a longer path was cut down to it, but with one
      // when the line's path was "/".
      visited.push_back(d.ends_with('/') ? d : d + '/');
    });
    EXPECT_EQ(visited, c.visited) << c.groups;
  }
}

}  // namespace
}  // namespace korvane
