// What the run's log says about the host: its processor packages, its memory and its
// operating system, read from /proc/cpuinfo, /proc/meminfo and /etc/os-release.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Common::Host {

struct CpuPackage {
    std::string model;
    u32 physical_cores = 0;
    u32 logical_cores = 0;
};

/// One entry per "physical id" in /proc/cpuinfo's text, in the order they first appear.
std::vector<CpuPackage> ParseCpuInfo(std::string_view text);
/// PRETTY_NAME of os-release's text (quotes removed), else NAME, else "Linux".
std::string ParseOsName(std::string_view text);
/// MemTotal of /proc/meminfo's text in bytes, 0 when missing.
u64 ParseTotalMemory(std::string_view text);

/// The same read from this host's files.
std::vector<CpuPackage> HostCpuPackages();
std::string HostOsName();
u64 HostTotalMemory();

} // namespace Common::Host
