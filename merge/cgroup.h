// The CPU time that the control groups holding this process allow it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

/// The CPUs' worth of time that the CPU bandwidth limits of the control
/// groups holding this process allow it, rounded up, or 0 where none sets
/// one. A container limited to one CPU on a large host may still run on
/// every CPU, one at a time: threads there only take turns. Files are
/// looked for under |root|, "" for the system's own.
size_t CgroupCpus(const std::string& root = "");

/// What a cgroup v2 cpu.max allows ("quota period", or "max period" for no
/// limit), rounded up; 0 for no limit or a text it cannot read.
size_t CpusOfMax(std::string_view text);

/// The same for cgroup v1's cpu.cfs_quota_us (-1 for no limit) and
/// cpu.cfs_period_us.
size_t CpusOfQuota(std::string_view quota, std::string_view period);

}  // namespace korvane
