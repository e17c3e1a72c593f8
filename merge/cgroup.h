// The CPU time that the control groups holding this process allow it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

/// The CPUs' worth of time that the CPU bandwidth limits of the control
/// groups holding this process allow it, rounded up, or 0 where none sets
/// one. A container limited to one CPU on a large host may still run on
/// every CPU, one at a time: threads there only take turns. Files are
/// looked for under |root|, "" for the system's own.
size_t CgroupCpus(const std::string& root = "");

/// Calls |visit| with the folder of each control group that holds this
/// process, and of every group above it, in cgroup v2 (|v2| true) and in
/// cgroup v1's hierarchy of |controller|: the groups whose limits on that
/// resource bind it. In a container the path may name a group of the host's
/// that its own mount shows as the root: folders that are not there hold no
/// files, and the root's are visited too. Files are looked for under |root|.
void ForEachCgroup(
    std::string_view controller, const std::string& root,
    const std::function<void(const std::string& dir, bool v2)>& visit);

/// What a cgroup v2 cpu.max allows ("quota period", or "max period" for no
/// limit), rounded up; 0 for no limit or a text it cannot read.
size_t CpusOfMax(std::string_view text);

/// The same for cgroup v1's cpu.cfs_quota_us (-1 for no limit) and
/// cpu.cfs_period_us.
size_t CpusOfQuota(std::string_view quota, std::string_view period);

}  // namespace korvane
