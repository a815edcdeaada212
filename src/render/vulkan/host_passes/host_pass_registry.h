#pragma once

// The host-pass registry: which of the game's pixel shaders the program stands in for, and
// the dispatch of one draw to the matching pass. The process's registry is made once, at the
// first lookup, from the static table and the switches VANTOR_HOST_PASSES (entry names, or
// "all") and VANTOR_HOST_PASS_PROBE (a hexadecimal pixel-shader hash, optionally "@" and a
// target key, whose draws are painted magenta). Read-only afterwards: lookups take no lock.

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render::Vk {

struct HostPassEntry {
    std::string_view name;
    u64 ps_hash = 0;
    u64 target_key = 0; ///< 0: any target
    u32 width = 0;      ///< 0: any width
    u32 height = 0;     ///< 0: any height
    HostPassFn run = nullptr;
};

/// The 39 entries of the passes, in table order.
std::span<const HostPassEntry> HostPassTable();

class HostPassRegistry {
public:
    /// The table's entries that `passes` names ("all": every entry with a name and a run
    /// function; else a comma-separated list compared with whole names), then the probe entry
    /// of `probe`, stably sorted by pixel-shader hash. Null switches count as unset.
    HostPassRegistry(std::span<const HostPassEntry> table, const char* passes, const char* probe);

    std::span<const HostPassEntry> Entries() const { return entries; }
    /// The first entry whose hash is not below ps_hash (Entries().size() when none).
    std::size_t Find(u64 ps_hash) const {
        return static_cast<std::size_t>(std::lower_bound(hashes.begin(), hashes.end(), ps_hash) -
                                        hashes.begin());
    }
    bool Contains(u64 ps_hash) const;
    /// The first entry of the draw's pixel shader whose key and size match the draw; null
    /// when none.
    const HostPassEntry* Match(const HostPassDraw& draw) const {
        return MatchFrom(Find(draw.ps_hash), draw);
    }
    /// Matches the context's draw and runs its entry; on true counts and reports the run.
    bool Run(HostPassContext& context);
    u64 RunCount(std::size_t index) const { return run_counts[index].load(); }

private:
    /// The first of entries i on with the draw's hash whose key and size match the draw (i is
    /// the hash's lower bound).
    const HostPassEntry* MatchFrom(std::size_t i, const HostPassDraw& draw) const;

    std::vector<HostPassEntry> entries;
    /// The entries' pixel-shader hashes, in their order: the search reads these alone.
    std::vector<u64> hashes;
    std::unique_ptr<std::atomic<u64>[]> run_counts;
};

/// The process's registry, made on first use.
HostPassRegistry& ProcessHostPasses();
bool IsHostPassShader(u64 ps_hash);
/// The lower bound of ps_hash among the process registry's entries.
std::size_t FindHostPasses(u64 ps_hash);

/// The draw record of a register file and its colour-target extents.
HostPassDraw MakeHostPassDraw(const u32* regs, const u32* color_extents, u64 ps_hash,
                              u64 vs_hash);

/// Offers one of the rasterizer's draws to the process registry: true when a pass drew in
/// its place. Recording thread only.
bool RunHostPass(Rasterizer& rasterizer, const GraphicsPipeline& pipeline, const u32* regs,
                 const u32* color_extents, u32 depth_extent, bool is_indexed, u32 index_offset,
                 VAddr draw_data);

/// The game's lighting dispatch, whose G-buffer images the power lights and the mirror read.
inline constexpr u64 LightingShaderHash = 0xce1675e0;
/// Notes that dispatch's G-buffer images through the rasterizer's texture cache, before the
/// dispatch is recorded. Recording thread only.
void NotePowerLightsTargets(const Shader::Info& info, Rasterizer& rasterizer);

/// The probe's pass: clears colour target 0 to magenta.
bool RunProbe(HostPassContext* context, const HostPassDraw* draw);

/// The image of colour target index through the context's image lookup (null above 7, for
/// an unbound target, or when the cache has no image of exactly its format).
Image* TargetImage(const HostPassContext& context, u32 index);

/// VANTOR_EFFECTS: 1 for "enhanced", 0 for "native", -1 otherwise; read once.
int EnhancedEffects();
int ReadEffectsSwitch(const char* value);

} // namespace Render::Vk
