#pragma once

#include <atomic>
#include <span>
#include <string>
#include <vector>
#include "common/types.h"

// A diagnostic: would the driver accept chosen ranges of guest memory as imported host
// memory? Each attempt is made for real, freed at once and logged; nothing keeps its result.
namespace Render::Vk {

class Instance;

/// The particle arena's range as the buffer cache last published it (0, 0 until then).
void PublishParticleArena(u64 start, u64 end);

struct HostImportRange {
    std::string name;
    u64 start = 0;
    u64 length = 0;
};

/// The ranges the probe tries: the backing view's first 64 MiB and 1 GiB (from backing_base,
/// the memory manager's backing view as the program hands it in; 0 while there is none), the
/// hot fault region and the particle arena.
std::vector<HostImportRange> HostImportProbeRanges(u64 backing_base);

/// Runs the probe when VANTOR_HOST_IMPORT_PROBE begins with 1; logs only.
void ProbeHostImport(const Instance& instance, u64 backing_base);

/// The probe over given ranges (the switch is not read).
void ProbeHostImportRanges(const Instance& instance, std::span<const HostImportRange> ranges);

} // namespace Render::Vk
