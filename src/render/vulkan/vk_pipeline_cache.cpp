/*
 * Turns guest register state into Vulkan pipelines. A lookup finds each stage's program by the
 * hash in its binary block, picks or makes a permutation whose specialization fits, and keys the
 * pipeline by stage keys and fixed state. Translations and builds may run on compiler threads;
 * meanwhile a lookup either waits or returns null with not_ready set. Stages pass state through
 * members (runtime_infos, infos, modules, key, stage_outputs), so they must be bound in the order
 * written. Stages and built keys go to the store, from which WarmUp remakes the pipelines at
 * construction.
 */
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_assert_scope.h"
#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_pipeline_stage_record.h"
#include "render/vulkan/vk_spirv_check.h"
#include "render/vulkan/vk_spirv_interface.h"
#include "render/vulkan/vk_spirv_mark.h"

#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/sampler.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/texture_quality.h"
#include "render/vulkan/epic_texture_shader.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_driver_pipeline_cache.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/format.h"
#include "shader_translator/frontend/translate.h"
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace Render::Vk {

using namespace LiverpoolToVK;

namespace {

using namespace AmdGpu::Regs;
using Shader::HwStage;
using Shader::SwStage;

constexpr u32 CodeMarker = 0xBEEB03FF;
// How far past the program's start SearchBinaryInfo looks for a block. The window it reads is
// BinaryInfoBytes longer, so that a block starting at the last offset tried, 0xFFFC, still lies in
// it whole.
constexpr u64 BinaryInfoScanBytes = 0x10000;
constexpr u32 BinaryInfoBytes = 24;
/// The program length field has 24 bits: no code is longer.
constexpr u32 MaxCodeBytes = 0xFFFFFF;

/// The report's first line after its "Assertion Failed!" heading.
std::string ReportText(const Common::AssertFailure& failure) {
    std::string_view text = failure.Message();
    constexpr std::string_view heading = "Assertion Failed!\n";
    if (text.starts_with(heading)) {
        text.remove_prefix(heading.size());
    }
    return std::string{text};
}

// Read once per process. It goes into the register key as well as the vertex stage's
// tess_emulated_primitive, and the two must agree for a pipeline to fit its translation.
bool DiagQuadTris() {
    static const bool on =
        Common::GetEnvSwitch("VANTOR_DIAG_QUAD_TRIS").value_or("").starts_with("1");
    return on;
}

// On unless the switch starts with 0: an unset switch becomes an empty string, which does not.
bool UpscalersOn() {
    static const bool on = !Common::GetEnvSwitch("VANTOR_UPSCALERS").value_or("").starts_with("0");
    return on;
}

/// The program address register of a graphics hardware stage.
u32 PgmLo(HwStage stage) {
    switch (stage) {
    case HwStage::Fragment:
        return SPI_SHADER_PGM_LO_PS;
    case HwStage::Vertex:
        return SPI_SHADER_PGM_LO_VS;
    case HwStage::Geometry:
        return SPI_SHADER_PGM_LO_GS;
    case HwStage::Export:
        return SPI_SHADER_PGM_LO_ES;
    case HwStage::Hull:
        return SPI_SHADER_PGM_LO_HS;
    case HwStage::Local:
        return SPI_SHADER_PGM_LO_LS;
    case HwStage::Compute:
        break;
    }
    return 0;
}

// The registers hold the address without its low 8 bits, and the high one gives 8 bits. With lo
// 0x00123456 and hi 0x1 the joined value is 0x100123456, and the address 0x10012345600.
u64 ProgramAddress(u32 lo, u32 hi) {
    return (u64{lo} | u64{hi & 0xFF} << 32) << 8;
}

/// On-chip geometry (VGT_GS_MODE bits 21-22) or geometry instancing, which no pipeline here
/// draws.
bool GeometryFeaturesUsed(const AmdGpu::RegisterFile& regs) {
    return ((regs[VGT_GS_MODE] >> 21) & 3) != 0 || regs[VGT_GS_INSTANCE_CNT] != 0;
}

// Starts at 1, so the zero in a fresh memo entry of GetBufferBounds matches no cache.
u64 NextCacheSerial() {
    static std::atomic<u64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

/// The names of the key records of a graphics pipeline (by its key's hash) and of a compute one.
std::string GraphicsKeyName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}
std::string ComputeKeyName(u64 compute_key) {
    return fmt::format("c_{:#018x}", compute_key);
}
/// The stage keys of a compute pipeline, by software stage: its key is its one stage's.
std::array<u64, 6> ComputeStageKeys(u64 compute_key) {
    std::array<u64, 6> stage_keys{};
    stage_keys[static_cast<std::size_t>(SwStage::Compute)] = compute_key;
    return stage_keys;
}

} // namespace

// Finds the block that gives a program's hash and length. The quick way follows the offset that
// code beginning with the marker carries in its second word; when there is no marker, or no block
// where it points, the memory after the address is scanned. Nothing is returned when the first
// eight bytes cannot be read or no block turns up.
std::optional<BinaryInfo> SearchBinaryInfo(AmdGpu::GuestMemory& memory, u64 address) {
    // The block holds a 7-byte signature, the length word at byte 8 and the hash at byte 16. The
    // length stands in the upper 24 bits of its word: 0x00012C00 gives 0x12C, 300 bytes.
    const auto parse = [](const u8* block) -> std::optional<BinaryInfo> {
        if (std::memcmp(block, "OrbShdr", 7) != 0) {
            return std::nullopt;
        }
        BinaryInfo info;
        u32 length_word = 0;
        std::memcpy(&length_word, block + 8, 4);
        std::memcpy(&info.hash, block + 16, 8);
        info.length_bytes = length_word >> 8;
        return info;
    };
    std::array<u32, 2> first{};
    if (!memory.Read(address, first.data(), sizeof(first))) {
        return std::nullopt;
    }
    if (first[0] == CodeMarker) {
        std::array<u8, BinaryInfoBytes> block{};
        // The second word counts pairs of dwords: 0x10 gives (0x20 + 2) * 4, so the block is
        // looked for 0x88 bytes after the program's start.
        const u64 at = address + (u64{first[1]} * 2 + 2) * 4;
        if (memory.Read(at, block.data(), block.size())) {
            if (auto info = parse(block.data())) {
                return info;
            }
        }
    }
    // The scan reads page by page and stops at the first page that cannot be read.
    std::vector<u8> window;
    window.reserve(BinaryInfoScanBytes + BinaryInfoBytes);
    constexpr u64 Page = 4096;
    u64 at = address;
    while (window.size() < BinaryInfoScanBytes + BinaryInfoBytes) {
        const u64 page_end = (at / Page + 1) * Page;
        // Each read ends at a page boundary, so a failed read concerns one page. From an address
        // ending in F00 the first read takes 0x100 bytes and the later ones whole pages, until the
        // window is full.
        const u64 want =
            std::min<u64>(page_end - at, BinaryInfoScanBytes + BinaryInfoBytes - window.size());
        const std::size_t old = window.size();
        window.resize(old + want);
        if (!memory.Read(at, window.data() + old, want)) {
            // The readable memory ends inside this page: take what of it can be read.
            std::size_t kept = old;
            while (kept + 4 <= old + want && memory.Read(at + (kept - old), &window[kept], 4)) {
                kept += 4;
            }
            // Cuts off the bytes that were never filled, so that the search below sees only what
            // was read from the guest.
            window.resize(kept);
            break;
        }
        at += want;
    }
    // Steps by dwords from the program's start and needs a whole block inside the window, which
    // may be short when the readable memory ended early. The first match wins.
    for (u64 offset = 0; offset < BinaryInfoScanBytes && offset + BinaryInfoBytes <= window.size();
         offset += 4) {
        if (auto info = parse(window.data() + offset)) {
            return info;
        }
    }
    return std::nullopt;
}

// Reads comma-separated hexadecimal numbers, each with or without 0x. Parsing ends at the first
// item that is no number or does not fit 64 bits, and what came before is kept: "0x1A,2b,zz,3"
// gives 0x1A and 0x2B. Spaces are not skipped, so "1, 2" gives only 1; a trailing comma does no
// harm.
std::vector<u64> ParseShaderHashList(std::string_view text) {
    std::vector<u64> list;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.substr(at).starts_with("0x") || text.substr(at).starts_with("0X")) {
            at += 2;
        }
        u64 value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + at, text.data() + text.size(), value, 16);
        if (error != std::errc{}) {
            break;
        }
        list.push_back(value);
        at = static_cast<std::size_t>(end - text.data());
        if (at >= text.size() || text[at] != ',') {
            break;
        }
        ++at;
    }
    return list;
}

// Parsed at the first call and kept for the process, so the reference stays valid and later
// changes of the switch go unseen.
const std::vector<u64>& LoadedShaderDumpList() {
    static const std::vector<u64> list =
        ParseShaderHashList(Common::GetEnvSwitch("VANTOR_DUMP_SHADER").value_or(""));
    return list;
}

// Makes the record for this pair current. The release store pairs with an acquire load, so a
// reader that sees the pointer also sees the record filled in, without taking the lock. The pair
// that is current already returns early; an older pair finds its record again instead of adding
// another.
void UpscalerTap::Publish(const Shader::Info* info, u64 user_data) {
    const UpscalerTapRecord* last = current.load(std::memory_order_acquire);
    if (last != nullptr && last->info == info && last->user_data == user_data) {
        return;
    }
    std::scoped_lock lock{writing};
    const auto it =
        records.try_emplace({info, user_data}, UpscalerTapRecord{info, user_data}).first;
    current.store(&it->second, std::memory_order_release);
}

// Lists the output vectors that the register switches on, packed without gaps, and returns how
// many there are. Bits 21, 22 and 23 each enable one. With 21 and 23 on and 22 off, groups[0] is
// the first kind, groups[1] the last, and the count is 2. At most three are filled, so the array
// of four is never overrun.
u32 GatherVsOutputSlots(std::array<Shader::VsOutputMap, 4>& groups, u32 cntl) {
    using Shader::VsOutput;
    const auto bit = [cntl](u32 n) { return ((cntl >> n) & 1) != 0; };
    u32 count = 0;
    if (bit(21)) {
        Shader::VsOutputMap& g = groups[count++];
        // Each component has its own enable bits, and where two could claim one component the
        // first tested wins: bit 17 before bit 25, bit 20 before bit 18.
        g[0] = bit(16) ? VsOutput::PointSize : VsOutput::None;
        g[1] = bit(17) ? VsOutput::EdgeFlag : bit(25) ? VsOutput::GsCutFlag : VsOutput::None;
        g[2] = bit(20)   ? VsOutput::KillFlag
               : bit(18) ? VsOutput::RenderTargetIndex
                         : VsOutput::None;
        g[3] = bit(19) ? VsOutput::ViewportIndex : VsOutput::None;
    }
    for (u32 vec = 0; vec < 2; ++vec) {
        if (!bit(22 + vec)) {
            continue;
        }
        Shader::VsOutputMap& g = groups[count++];
        for (u32 j = 0; j < 4; ++j) {
            const u32 n = 4 * vec + j;
            // Relies on VsOutput numbering two runs of eight consecutive values, from 15 and from
            // 7. For vec 1 and j 2, n is 6: bit 6 gives value 21, otherwise bit 14 gives value 13.
            g[j] = bit(n)       ? static_cast<VsOutput>(15 + n)
                   : bit(8 + n) ? static_cast<VsOutput>(7 + n)
                                : VsOutput::None;
        }
    }
    return count;
}

// Builds the parts in the order they need each other: caps, profile, driver and layout caches,
// scratch buffer, compiler threads, patch list. The warm-up comes after them because it makes
// pipelines out of all of these.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::GuestMemory& memory_, u32 buffer_page_shift,
                             PipelineCacheConfig config_)
    : serial{NextCacheSerial()}, instance{instance_}, scheduler{scheduler_}, memory{memory_},
      config{std::move(config_)},
      caps{QueryPipelineDeviceCaps(instance_)},
      desc_heap{instance_, &scheduler_.GetMasterSemaphore(), DefaultDescriptorPoolSizes, 1024,
                [&scheduler_](Common::UniqueFunction<void> operation) {
                    scheduler_.DeferDelete(std::move(operation));
                }} {
    // The caps are masked before the profile is built from them, and the switches change the
    // finished profile. Both therefore reach the translator and the profile record WarmUp
    // compares, so a changed mask or switch that shows in the profile also discards the stored
    // pipelines.
    if (config.mask_caps) {
        config.mask_caps(caps);
    }
    profile = BuildDeviceProfile(instance, caps, buffer_page_shift);
    if (config.apply_switches) {
        config.apply_switches(profile);
    }
    // Stays empty without a shader folder; then the driver cache is given no path and its saver is
    // not started. A folder that cannot be made is only logged.
    std::filesystem::path driver_path;
    if (!config.shader_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(config.shader_dir, ec);
        if (ec) {
            LOG_WARNING(Render_Vulkan, "Couldn't make the shader folder {}: {}",
                        config.shader_dir.string(), ec.message());
        }
        driver_path = config.shader_dir / "driver_pipelines.bin";
    }
    driver_cache = std::make_unique<DriverPipelineCache>(instance.GetDevice(),
                                                         instance.GetProperties(), driver_path);
    layout_cache = std::make_unique<PipelineLayoutCache>(instance.GetDevice());
    patch_scratch = std::make_unique<PatchScratch>(instance);
    own_shader_features = instance.GetFeatures().vertexPipelineStoresAndAtomics &&
                          instance.GetFeatures().shaderInt64 &&
                          instance.GetVk12Features().bufferDeviceAddress &&
                          instance.GetVk12Features().storageBuffer8BitAccess;

    // The standard library may report 0 hardware threads when it does not know, hence the minimum
    // of 1. A configured count is taken as it is, also 0, and then translate_on_threads stays off.
    const u32 threads = config.compiler_threads.value_or(
        CompilerThreadCount(std::max(1u, std::thread::hardware_concurrency())));
    compiler = std::make_unique<PipelineCompiler>(threads);
    // These three are read at every construction (not once per process).
    const auto starts_with = [](const char* name, char c) {
        const char* value = Common::GetEnvSwitchText(name);
        return value != nullptr && value[0] == c;
    };
    // With this on, MustRun is false for every stage, so a draw or dispatch whose shaders or
    // pipeline are not ready is skipped instead of waited for, even one that writes memory.
    skip_writing_shaders = starts_with("VANTOR_SKIP_WRITING_SHADERS", '1');
    // Needs at least one thread. Dumping turns it off as well, so with dumps on every translation
    // goes through CompileModule on the thread that looks it up.
    translate_on_threads = !starts_with("VANTOR_SYNC_TRANSLATE", '1') &&
                           compiler->ThreadCount() != 0 && !config.dump_shaders;
    prefetch = !starts_with("VANTOR_PREFETCH_SHADERS", '0');
    ab_fast_paths = Common::IsAbVariant("fast_paths");
    LOG_INFO(Render_Vulkan,
             "Compiling pipelines on {} threads, async shader compile: {}, translating new "
             "shaders on them: {}, dispatches and memory-writing draws waited for: {}",
             compiler->ThreadCount(), config.async_compile, translate_on_threads,
             !skip_writing_shaders);

    if (!config.shader_dir.empty()) {
        const std::filesystem::path patch_dir = config.shader_dir / "patch";
        std::error_code ec;
        std::filesystem::create_directories(patch_dir, ec);
        // The error-code forms are used so that a missing or unreadable folder ends the loop
        // instead of throwing. The names are listed here once: a patch file added while the cache
        // lives is not found by ReadPatch.
        for (std::filesystem::directory_iterator it{patch_dir, ec}, end; !ec && it != end;
             it.increment(ec)) {
            patch_files.insert(it->path().filename().string());
        }
    }
    if (!driver_path.empty()) {
        driver_cache->StartSaver();
    }
    WarmUp();
    PrepareGenericCompute();
}

PipelineCache::~PipelineCache() {
    // The compiler threads run jobs that write into pipelines: they end first. Then the
    // pipelines go, then the modules they were made from, then the layouts they shared.
    compiler.reset();
    // What the threads built before they ended is recorded; what they never built is not.
    WriteBuiltKeys();
    if (StoreOpen()) {
        config.store->Close();
    }
    // Translations that finished on a thread but were never taken over own their modules.
    const auto drop = [this](PendingShader& pending) {
        if (pending.module != VK_NULL_HANDLE) {
            Dispatch().vkDestroyShaderModule(instance.GetDevice(), pending.module, nullptr);
        }
    };
    for (auto& [hash, pending] : pending_shaders) {
        drop(*pending);
    }
    for (auto& [hash, program] : programs) {
        for (auto& pending : program->in_flight) {
            drop(*pending);
        }
    }
    pending_shaders.clear();
    // Points into graphics_pipelines, which goes next.
    last_pipeline = nullptr;
    graphics_pipelines.clear();
    compute_pipelines.clear();
    dropped_pipelines.clear();
    generic_computes.clear();
    const VkDevice device = instance.GetDevice();
    for (const VkShaderModule module : owned_modules) {
        Dispatch().vkDestroyShaderModule(device, module, nullptr);
    }
    owned_modules.clear();
    programs.clear();
    patch_scratch.reset();
    layout_cache.reset();
    driver_cache.reset();
}

void PipelineCache::SaveDriverCache() {
    if (!config.shader_dir.empty()) {
        driver_cache->Save();
    }
}

// Counts slots, including the empty ones LoadPipelineStage adds below a higher stored index. An
// unknown hash gives 0.
std::size_t PipelineCache::PermutationCount(u64 hash) const {
    const auto it = programs.find(hash);
    return it == programs.end() ? 0 : it->second->permutations.size();
}

// Notes why the current lookup gives nothing. The flag stays set until a lookup clears it, and a
// later call replaces the reason.
void PipelineCache::Skip(std::string reason) {
    stage_skipped = true;
    skip_reason = std::move(reason);
}

// Copies the program out of guest memory, so that translating it does not depend on what the guest
// writes there afterwards. A length of zero and an unreadable range both give nothing. The callers
// here check the length against MaxCodeBytes first, which keeps the copy under 16 MB.
std::optional<std::vector<u32>> PipelineCache::ReadCode(const ShaderParams& params) {
    std::vector<u32> code(params.code_dwords);
    if (code.empty() || !memory.Read(params.code_address, code.data(), code.size() * 4)) {
        return std::nullopt;
    }
    return code;
}

void PipelineCache::MakeModuleName(VkShaderModule module, HwStage hw, u64 hash, u64 permutation) {
    SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(module),
                  fmt::format("{}_{:#018x}_{}", Shader::ShortNameOf(hw), hash, permutation));
}

// Loads the replacement file for one permutation, if the folder had one. Each check that fails
// gives nothing, so the translation is used and the draw is not lost. The checks go from cheap to
// costly: name, size, magic number, validity, stage, and last the fit with the pipeline.
std::optional<std::vector<u32>> PipelineCache::ReadPatch(u64 hash, HwStage hw, u64 permutation,
                                                        std::span<const u32> translated) {
    if (!config.patch_shaders || config.shader_dir.empty()) {
        return std::nullopt;
    }
    // Only files listed when the cache was made: a stage without one costs one set probe.
    const std::string name =
        fmt::format("{}_{:#018x}_{}.spv", Shader::ShortNameOf(hw), hash, permutation);
    if (!patch_files.contains(name)) {
        return std::nullopt;
    }
    const std::filesystem::path path = config.shader_dir / "patch" / name;
    // A file the device would refuse as SPIR-V (unreadable, no regular file, too short or
    // without the magic number) is not used: the translation is.
    constexpr u64 MaxPatchBytes = 64ull << 20;
    std::string bytes;
    const int error = Common::Host::ReadRegularFile(path, bytes, MaxPatchBytes);
    const u64 size = bytes.size();
    // Twenty bytes are the five words of a SPIR-V header, the least a module can have; this also
    // makes the read of words[0] below valid.
    if (error != 0 || size < 20) {
        LOG_ERROR(Render_Vulkan, "Shader patch {} cannot be read ({} bytes): using the translation",
                  path.string(), size);
        return std::nullopt;
    }
    std::vector<u32> words(size / 4); // trailing bytes are not part of a word
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    if (words[0] != 0x07230203u) {
        LOG_ERROR(Render_Vulkan, "Shader patch {} is not SPIR-V: using the translation",
                  path.string());
        return std::nullopt;
    }
    if (const std::string problem = SpirvProblem(words); !problem.empty()) {
        LOG_ERROR(Render_Vulkan, "Shader patch {} is not valid SPIR-V ({}): using the translation",
                  path.string(), problem);
        return std::nullopt;
    }
    // Checked as a stored module is: a patch of another stage than the translation it stands
    // for would make no pipeline, and the draw would be skipped for the whole run.
    const std::optional<SpirvModel> model = SpirvEntryModel(translated);
    if (const std::string problem = model ? SpirvStageProblem(words, *model)
                                          : std::string{"the translation's stage is not known"};
        !problem.empty()) {
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} is not a module of its stage ({}): using the translation",
                    path.string(), problem);
        return std::nullopt;
    }
    // The module it replaces fits the pipeline: the patch must declare nothing more of it.
    if (const std::string problem = ReplacementFitProblem(words, translated, PushConstantSize,
                                                               caps.interface_limits);
        !problem.empty()) {
        LOG_WARNING(Render_Vulkan,
                    "Shader patch {} does not fit its pipeline ({}): using the translation",
                    path.string(), problem);
        return std::nullopt;
    }
    // Comes after all checks, so a refused patch does not cause the scratch buffer to be made.
    patch_scratch->Bind(words);
    return words;
}

// Writes words to the dumps folder when dumping is on. The extension tells the guest code from the
// translation of the same shader.
void PipelineCache::DumpShader(std::span<const u32> words, u64 hash, HwStage hw, u64 permutation,
                               std::string_view extension) {
    if (!config.dump_shaders || config.shader_dir.empty()) {
        return;
    }
    const std::filesystem::path folder = config.shader_dir / "dumps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string name =
        fmt::format("{}_{:#018x}_{}.{}", Shader::ShortNameOf(hw), hash, permutation, extension);
    std::ofstream file{folder / name, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(words.data()),
               static_cast<std::streamsize>(words.size_bytes()));
    if (ec || !file) {
        // A dump is a diagnostic: a full disk or a read-only folder must not stop the game.
        LOG_WARNING(Render_Vulkan, "Couldn't write the shader dump {}", name);
    }
}

// Translates a program on the calling thread and makes its module, using the cache's own pools. On
// failure it returns a null handle with the skip reason set, and the caller puts back the
// bindings, which may have been advanced by then. The module belongs to owned_modules and lives as
// long as the cache.
VkShaderModule PipelineCache::CompileModule(Shader::Info& info, const Shader::RuntimeInfo& runtime,
                                            std::span<const u32> code, u64 permutation,
                                            Shader::Backend::Bindings& bindings,
                                            std::vector<u32>* translated) {
    const std::string_view stage = Shader::ShortNameOf(info.stage);
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", stage, info.pgm_hash,
             permutation != 0 ? "(permutation)" : "");
    DumpShader(code, info.pgm_hash, info.stage, permutation, "bin");
    const s64 start = Common::SteadyNowNs();
    std::vector<u32> spirv;
    {
        Shader::TranslationResult result =
            Shader::TranslateProgram(code, pools, info, runtime, profile);
        if (!result.Ok()) {
            // Every way out of this block empties the pools, so the next translation does not
            // start with this one's contents in them.
            pools.ReleaseContents();
            LOG_WARNING(Render_Vulkan, "{} shader {:#x} cannot be translated: {}", stage,
                        info.pgm_hash, result.error);
            Skip(fmt::format("{} shader {:#x} cannot be translated: {}", stage, info.pgm_hash,
                             result.error));
            return VK_NULL_HANDLE;
        }
        try {
            // Inside this scope a failed assertion arrives as an AssertFailure. A shader the
            // backend cannot build then costs its own draws, not the whole program.
            const ThrowOnAssertScope throws;
            spirv = Shader::Backend::SPIRV::BuildModule(profile, result.runtime_info,
                                                        *result.program, bindings);
        } catch (const Common::AssertFailure& failure) {
            result.program.reset();
            pools.ReleaseContents();
            LOG_WARNING(Render_Vulkan, "{} shader {:#x} cannot be built: {}", stage, info.pgm_hash,
                        ReportText(failure));
            Skip(fmt::format("{} shader {:#x} cannot be built: {}", stage, info.pgm_hash,
                             ReportText(failure)));
            return VK_NULL_HANDLE;
        }
        result.program.reset();
        pools.ReleaseContents();
    }
    const s64 elapsed = Common::SteadyNowNs() - start;
    if (elapsed >= 3'000'000) {
        LOG_INFO(Render_Vulkan, "Translated {} shader {:#x} in {:.1f} ms", stage, info.pgm_hash,
                 static_cast<double>(elapsed) / 1e6);
    }
    if ((info.uses_buffer_float_min_max != 0 && !profile.supports_buffer_fp32_atomic_min_max) ||
        (info.uses_image_float_min_max != 0 && !profile.supports_image_fp32_atomic_min_max)) {
        LOG_INFO(Render_Vulkan, "{} shader {:#x} does float atomic min/max with integer atomics",
                 stage, info.pgm_hash);
    }
    DumpShader(spirv, info.pgm_hash, info.stage, permutation, "spv");
    // The caller gets the translation as it was before any replacement. That is what the store
    // keeps, so patches and own modules are chosen anew at each start.
    if (translated != nullptr) {
        *translated = spirv;
    }
    // From here on only the words given to the driver may be the replacement; the translation
    // stays available for the debug collection.
    const std::optional<std::vector<u32>> replacement =
        Replacement(info.pgm_hash, info.stage, permutation, spirv, false);
    const std::span<const u32> words = replacement ? std::span<const u32>{*replacement} : spirv;
    if (config.module_observer) {
        config.module_observer(words);
    }
    const VkShaderModule module = CompileSPV(words, instance.GetDevice());
    owned_modules.push_back(module);
    MakeModuleName(module, info.stage, info.pgm_hash, permutation);
    if (config.collect_shaders) {
        Core::GetDebugState().CollectShader(
            fmt::format("{}_{:#018x}_{}", stage, info.pgm_hash, permutation),
            static_cast<u32>(info.l_stage), reinterpret_cast<u64>(module), spirv, code,
            replacement ? std::span<const u32>{*replacement} : std::span<const u32>{},
            replacement.has_value());
    }
    return module;
}

// Tells whether work with this shader must be waited for rather than skipped while it is not
// ready. Compute always must, as its results are memory. A graphics stage must when its code holds
// an instruction that stores to memory; skipping such a draw would lose data that later work may
// read.
bool PipelineCache::MustRun(HwStage stage, u64 hash, std::span<const u32> code) {
    if (skip_writing_shaders) {
        return false;
    }
    if (stage == HwStage::Compute) {
        return true;
    }
    // Code with the same hash is decoded once. The answer is kept for both outcomes.
    if (const auto it = must_run_memo.find(hash); it != must_run_memo.end()) {
        return it->second;
    }
    bool writes = false;
    Shader::Gcn::InstDecoder decoder;
    Shader::Gcn::GcnInst inst;
    const u32* cursor = code.data();
    const u32* const end = code.data() + code.size();
    // Decoding stops at the end-of-program instruction, at a word the decoder refuses, at the end
    // of the code, or after 0x40000 instructions, whichever comes first. What was seen until then
    // decides.
    for (u32 count = 0; count < 0x40000 && cursor < end; ++count) {
        const u32* const at = cursor;
        if (decoder.decodeInstruction(cursor, end, inst) != Shader::Gcn::DecodeStatus::Ok ||
            inst.opcode == Shader::Gcn::Opcode::S_ENDPGM) {
            break;
        }
        const std::string_view name = Shader::Gcn::GetOpcodeName(inst.opcode);
        // The opcode names cover image, buffer and typed buffer stores and atomics. A DS
        // instruction counts only with bit 17 of its first word set, which is why the word where
        // the instruction began is remembered before decoding moves the cursor on.
        if (name.starts_with("IMAGE_STORE") || name.starts_with("IMAGE_ATOMIC_") ||
            name.starts_with("BUFFER_STORE_") || name.starts_with("BUFFER_ATOMIC_") ||
            name.starts_with("TBUFFER_STORE_FORMAT_") ||
            (inst.encoding == Shader::Gcn::InstEncoding::DS && ((at[0] >> 17) & 1) != 0)) {
            writes = true;
            break;
        }
    }
    must_run_memo.emplace(hash, writes);
    if (writes) {
        LOG_INFO(Render_Vulkan, "{} shader {:#x} writes memory: its draws wait for it",
                 Shader::ShortNameOf(stage), hash);
    }
    return writes;
}

// Finishes a job this thread cannot go on without. If no thread has started it, TryRun does it
// here at once. Otherwise the thread spins, serving ordered commands between looks, so that
// whatever depends on those commands is not held up by the wait.
void PipelineCache::WaitForMustRun(PipelineCompileJob& job, u64 hash, std::string_view what) {
    const s64 start = Common::SteadyNowNs();
    if (!job.TryRun()) {
        while (!job.IsDone()) {
            if (config.serve_ordered_commands) {
                config.serve_ordered_commands();
            }
            std::this_thread::yield();
        }
    }
    const s64 elapsed = Common::SteadyNowNs() - start;
    if (elapsed >= 5'000'000) {
        LOG_INFO(Render_Vulkan,
                 "Waited {:.1f} ms for {} of shader {:#x} instead of skipping its work",
                 static_cast<double>(elapsed) / 1e6, what, hash);
    }
}

// Packs everything a translation needs into a PendingShader and queues it. The guest code, user
// data and runtime info are copies, because the job may run long after the registers and
// runtime_infos have moved on to another draw. A null specialization means the first translation
// of a program; otherwise it is the permutation to be made.
std::unique_ptr<PipelineCache::PendingShader>
PipelineCache::StartTranslation(HwStage hw, SwStage sw, const ShaderParams& params,
                                std::vector<u32> code, Shader::Backend::Bindings bindings,
                                u64 permutation, const Shader::StageSpecialization* specialization,
                                bool prefetched) {
    auto pending = std::make_unique<PendingShader>();
    pending->is_new = specialization == nullptr;
    // The flag is kept for compute only, where TranslateShader also builds a pipeline ahead. The
    // queue position further down follows the argument itself.
    pending->prefetched = prefetched && hw == HwStage::Compute;
    pending->hw = hw;
    pending->hash = params.hash;
    std::copy_n(params.user_data.begin(), std::min<std::size_t>(params.user_data.size(), 16),
                pending->user_data.begin());
    pending->info = std::make_unique<Shader::Info>();
    Shader::Info& info = *pending->info;
    info.pgm_hash = params.hash;
    info.stage = hw;
    info.l_stage = sw;
    // Every thread slot reads the copy: the translation runs on whichever thread takes it.
    for (Shader::UserDataSlot& slot : info.user_data) {
        slot.user_data = std::span<const u32>{pending->user_data.data(), params.user_data.size()};
        slot.base_address = params.code_address;
    }
    // The runtime info of this stage must have been built before the call. The slot is overwritten
    // by the next lookup of the same stage.
    pending->runtime = runtime_infos[static_cast<std::size_t>(sw)];
    pending->bindings_in = bindings;
    pending->code = std::move(code);
    pending->permutation = permutation;
    if (specialization != nullptr) {
        pending->specialization = *specialization;
    }
    // The job keeps this raw pointer, so the PendingShader must stay at its address until the job
    // is over. Moving the unique_ptr into a map or list is fine, since the object itself does not
    // move. The job may start before its handle is stored below; TranslateShader does not read
    // that handle.
    PendingShader* const raw = pending.get();
    // Lookups wait for their translations: they go to the front of the queue, the prefetch's
    // behind them.
    pending->job = compiler->Submit([this, raw] { TranslateShader(*raw); }, !prefetched);
    return pending;
}

// The job itself, run by a compiler thread or by a lookup that would otherwise wait for it. It
// writes its results into the PendingShader and touches none of the program maps. Lookups read the
// result once the job is done: a module, an error text, or the stale flag.
void PipelineCache::TranslateShader(PendingShader& pending) {
    static const bool stale_check =
        !Common::GetEnvSwitch("VANTOR_STALE_CHECK").value_or("").starts_with("0");
    // One set of pools per thread, kept for its next translation, so that translations running
    // side by side do not share any.
    thread_local std::unique_ptr<Shader::TranslatorPools> thread_pools;
    if (!thread_pools) {
        thread_pools = std::make_unique<Shader::TranslatorPools>();
    }
    Shader::Info& info = *pending.info;
    const std::string_view stage = Shader::ShortNameOf(pending.hw);
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}on a compiler thread", stage,
             info.pgm_hash, pending.is_new ? "" : "(permutation) ");
    const s64 start = Common::SteadyNowNs();
    Shader::Backend::Bindings bindings = pending.bindings_in;
    {
        Shader::TranslationResult result =
            Shader::TranslateProgram(pending.code, *thread_pools, info, pending.runtime, profile);
        if (!result.Ok()) {
            thread_pools->ReleaseContents();
            pending.error = fmt::format("{} shader {:#x} cannot be translated: {}", stage,
                                        info.pgm_hash, result.error);
            return;
        }
        try {
            const ThrowOnAssertScope throws;
            pending.spirv = Shader::Backend::SPIRV::BuildModule(profile, result.runtime_info,
                                                                *result.program, bindings);
            // The other slots take what the translating thread's slot holds.
            const Shader::UserDataSlot done = info.CurrentSlot();
            for (Shader::UserDataSlot& slot : info.user_data) {
                slot = done;
            }
            // Describes what was in fact translated. A first translation takes this as its
            // specialization. For a permutation it is compared with the one the draw asked for:
            // the guest may have changed the memory the translator reads in between, and a module
            // made from the new contents must not be filed under the old ones.
            Shader::StageSpecialization made{info, pending.runtime, pending.bindings_in};
            if (pending.is_new) {
                pending.specialization = std::move(made);
            } else if (stale_check && pending.specialization &&
                       !pending.specialization->Valid(made)) {
                pending.stale = true;
            }
        } catch (const Common::AssertFailure& failure) {
            pending.error = fmt::format("{} shader {:#x} cannot be built: {}", stage, info.pgm_hash,
                                        ReportText(failure));
        }
        result.program.reset();
        thread_pools->ReleaseContents();
    }
    // Leaves before a module is made, so the handle stays null and the bindings handed on stay
    // untouched. The lookup thread does the logging.
    if (!pending.error.empty() || pending.stale) {
        return;
    }
    pending.bindings_out = bindings;
    const s64 elapsed = Common::SteadyNowNs() - start;
    if (elapsed >= 3'000'000) {
        LOG_INFO(Render_Vulkan, "Translated {} shader {:#x} in {:.1f} ms, off the GPU thread",
                 stage, info.pgm_hash, static_cast<double>(elapsed) / 1e6);
    }
    // The translation is set aside when something replaces it, as WriteStage records the
    // translation while the module is made from the replacement.
    if (std::optional<std::vector<u32>> replacement =
            Replacement(info.pgm_hash, pending.hw, pending.permutation, pending.spirv, false)) {
        pending.translated = std::move(pending.spirv);
        pending.spirv = std::move(*replacement);
    }
    pending.module = CompileSPV(pending.spirv, instance.GetDevice());
    MakeModuleName(pending.module, pending.hw, info.pgm_hash, pending.permutation);
    if (pending.prefetched) {
        // Built once here and dropped: the driver's cache keeps what the dispatch's own
        // pipeline build will need.
        const ComputePipeline warm{instance,
                                   scheduler,
                                   desc_heap,
                                   profile,
                                   driver_cache->Handle(),
                                   *layout_cache,
                                   caps,
                                   PermutationKey(info.pgm_hash, pending.permutation),
                                   info,
                                   pending.module,
                                   /*is_preloaded=*/false,
                                   nullptr};
    }
}

// Takes over a finished translation's module on the lookup thread: the cache frees it from now on.
// The observer is called here rather than in the job, so it sees these modules on the thread that
// does the lookups.
void PipelineCache::AdoptModule(PendingShader& pending) {
    owned_modules.push_back(pending.module);
    DumpShader(pending.code, pending.hash, pending.hw, pending.permutation, "bin");
    DumpShader(pending.spirv, pending.hash, pending.hw, pending.permutation, "spv");
    if (config.module_observer) {
        config.module_observer(pending.spirv);
    }
    // Cleared so that the destructor does not destroy the module a second time through the pending
    // entry.
    pending.module = VK_NULL_HANDLE;
}

namespace {

/// Whether two translations of one program bind the same descriptors.
bool SameResourceLayout(const Shader::Info& a, const Shader::Info& b) {
    return a.buffers.size() == b.buffers.size() && a.samplers.size() == b.samplers.size() &&
           std::ranges::equal(a.images, b.images, [](const auto& x, const auto& y) {
               return x.is_written == y.is_written && x.mip_kind == y.mip_kind;
           });
}

/// The parameters the pixel stage's inputs name that `written` lacks. Inputs its registers make
/// defaults name none: they read their constant whatever the vertex stage writes, and leaving
/// them out keeps vertex stages that differ only there on one translation of the pixel stage.
u32 UnwrittenParams(const Shader::FragmentRuntimeInfo& fs, u32 written) {
    // The clip distance inputs stand behind the game's own and name no parameter, so they are left
    // out: 5 inputs with a shift of 1 give 4 to look at. The minimum keeps the subtraction from
    // wrapping below zero.
    const u32 count = fs.num_inputs - std::min<u32>(fs.num_inputs, fs.clip_distance_shift);
    u32 named = 0;
    for (u32 i = 0; i < count; ++i) {
        const Shader::FragmentInput& in = fs.inputs[i];
        if (in.is_default == 0 || in.is_flat != 0) {
            named |= 1u << (in.param_index & 0x1F);
        }
    }
    // If the inputs name parameters 0, 1 and 3 and the stage before writes 0 and 1, named is
    // 0b1011, written 0b0011, and the result 0b1000.
    return named & ~written;
}

/// Fills the pixel stage's fields that follow what the stage before it hands it, from its
/// `game_inputs` parameter inputs: the attributes carrying the clip distances, when passed,
/// are one or two more inputs after them (their entries name no parameter), and the
/// unwritten parameters. False when the game's inputs leave no room for the clip distances.
bool FollowOutputs(Shader::FragmentRuntimeInfo& fs, u32 game_inputs,
                   const Shader::StageOutputs& outputs) {
    const u32 attributes = std::min<u32>(outputs.clip_distances, 2);
    // The game's count is set first, so a second call with other outputs starts from the same
    // point and does not add to attributes appended earlier.
    fs.num_inputs = game_inputs;
    fs.clip_distance_shift = 0;
    if (attributes != 0) {
        // On false the fields are only partly set, without the unwritten parameters; the callers
        // then skip the draw.
        if (game_inputs + attributes > fs.inputs.size()) {
            return false;
        }
        for (u32 k = 0; k < attributes; ++k) {
            fs.inputs[game_inputs + k] = {};
        }
        fs.num_inputs = game_inputs + attributes;
        fs.clip_distance_shift = static_cast<u8>(attributes);
    }
    // Must follow the two assignments above: UnwrittenParams takes the game's input count from
    // them.
    fs.unwritten_params = UnwrittenParams(fs, outputs.params);
    return true;
}

/// The skip reason when FollowOutputs finds no room for the clip distances.
std::string NoRoomForClipDistances(u32 game_inputs, const Shader::StageOutputs& outputs) {
    return fmt::format("the pixel stage has {} inputs and no room for the {} attributes of the "
                       "clip distances",
                       game_inputs, outputs.clip_distances);
}

/// The attributes the last stage before rasterisation passes its clip distances in, as its
/// registers suggest: the distances a vertex or geometry program exports, and for a hardware
/// vertex stage (a vertex or evaluation program, not a geometry stage) the user clip planes.
u8 ClipAttributesGuess(const AmdGpu::RegisterFile& regs) {
    // Low bits alone need one attribute and any of bits 4 to 7 a second: 0x03 gives 1, 0x10 gives
    // 2, no bits give 0. The user clip planes are added only while bit 5 of the stage enable, the
    // geometry stage, is off.
    u32 distances = regs[PA_CL_VS_OUT_CNTL] & 0xFF;
    if (((regs[VGT_SHADER_STAGES_EN] >> 5) & 1) == 0) {
        distances |= regs[PA_CL_CLIP_CNTL] & 0x3F;
    }
    return distances == 0 ? 0 : (distances & 0xF0) != 0 ? 2 : 1;
}

/// Parameters a program's code exports, bit p for parameter p, found without translating it
/// (exports in code that never runs count too): the first guess for a vertex stage not yet
/// translated.
u32 ExportedParams(std::span<const u32> code) {
    u32 params = 0;
    Shader::Gcn::InstDecoder decoder;
    Shader::Gcn::GcnInst inst;
    const u32* cursor = code.data();
    const u32* const end = code.data() + code.size();
    // Walks the code as MustRun does, with the same limits. A program that cannot be decoded to
    // its end still gives the parameters met up to there.
    for (u32 count = 0; count < 0x40000 && cursor < end; ++count) {
        if (decoder.decodeInstruction(cursor, end, inst) != Shader::Gcn::DecodeStatus::Ok ||
            inst.opcode == Shader::Gcn::Opcode::S_ENDPGM) {
            break;
        }
        if (inst.encoding != Shader::Gcn::InstEncoding::EXP) {
            continue;
        }
        const u32 en = static_cast<u32>(inst.control & 0xF);
        const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
        // Targets from 32 on are parameters, so target 33 sets bit 1. An export with no component
        // enabled writes nothing and does not count.
        if (en != 0 && target >= 32) {
            params |= 1u << (target - 32);
        }
    }
    return params;
}

} // namespace

// Remembers each address searched, also those without a block, so the guess and the binding of one
// draw do not scan memory twice. RefreshGraphicsStages empties the list first, because the guest
// may have put another program at an address since. The few entries of a draw are searched in
// order.
std::optional<BinaryInfo> PipelineCache::BinaryAt(u64 address) {
    if (address == 0) {
        return std::nullopt;
    }
    for (const auto& [at, found] : found_binaries) {
        if (at == address) {
            return found;
        }
    }
    return found_binaries.emplace_back(address, SearchBinaryInfo(memory, address)).second;
}

// Predicts what the last stage before rasterisation hands the pixel stage, which is bound before
// that stage is. The best source comes first: what the program handed over last time, then its
// translation, then a scan of its code with the registers. A wrong guess costs a second lookup of
// the pixel stage in RebindFragmentForStageOutputs, not a wrong pipeline.
Shader::StageOutputs PipelineCache::OutputsGuess(const AmdGpu::RegisterFile& regs) {
    const u32 stages_en = regs[VGT_SHADER_STAGES_EN];
    // With geometry on (bit 5) the program looked up is the geometry one, though it is the copy
    // shader that holds the exports; that is why the scan below changes to the vertex-stage
    // program.
    const HwStage last = ((stages_en >> 5) & 1) != 0 ? HwStage::Geometry : HwStage::Vertex;
    const u32 lo = PgmLo(last);
    const u64 address = ProgramAddress(regs[lo], regs[lo + 1]);
    const std::optional<BinaryInfo> binary = BinaryAt(address);
    if (!binary) {
        return {};
    }
    if (const auto known = outputs_by_program.find(binary->hash);
        known != outputs_by_program.end()) {
        return known->second;
    }
    if (const auto it = programs.find(binary->hash); it != programs.end()) {
        return it->second->info->OutputsToPixelStage(profile);
    }
    // Not translated yet: a vertex program's code says which parameters it exports (a geometry
    // stage's copy shader, the vertex-stage program, which ones it passes on), and the
    // registers whether it clips and through how many attributes (user clip planes 4 and 5,
    // and clip distances 4 to 7, need the second).
    Shader::StageOutputs outputs;
    u64 code_address = address;
    std::optional<BinaryInfo> code = binary;
    if (last == HwStage::Geometry) {
        const u32 vs_lo = PgmLo(HwStage::Vertex);
        code_address = ProgramAddress(regs[vs_lo], regs[vs_lo + 1]);
        code = BinaryAt(code_address);
    }
    if (profile.needs_clip_distance_attribute) {
        outputs.clip_distances = ClipAttributesGuess(regs);
    }
    // Without code to scan the clip attributes already set are still returned, and the parameters
    // stay empty.
    if (!code) {
        return outputs;
    }
    // The scan depends on the code alone, so its result is kept by hash. A program whose code
    // could not be read is not remembered and is tried again at the next draw.
    auto scanned = exported_params.find(code->hash);
    if (scanned == exported_params.end()) {
        if (code->length_bytes < 4 || code->length_bytes > MaxCodeBytes) {
            return outputs;
        }
        ShaderParams params;
        params.code_address = code_address;
        params.code_dwords = code->length_bytes / 4;
        const std::optional<std::vector<u32>> words = ReadCode(params);
        if (!words) {
            return outputs;
        }
        scanned = exported_params.emplace(code->hash, ExportedParams(*words)).first;
    }
    outputs.params = scanned->second;
    return outputs;
}

// Moves the finished jobs of a program from in_flight into its permutations, on the lookup thread.
// Jobs still running stay where they are, so results are appended in the order they are collected
// here. A failed or stale job leaves its specialization in inline_only, which makes GetProgram
// translate that one itself.
void PipelineCache::CollectFinishedTranslations(Program& program, u64 hash) {
    auto& list = program.in_flight;
    for (auto it = list.begin(); it != list.end();) {
        PendingShader& pending = **it;
        if (!pending.job->IsDone()) {
            ++it;
            continue;
        }
        if (!pending.error.empty()) {
            LOG_WARNING(Render_Vulkan, "{}", pending.error);
            // A failure on a thread is not final. The lookup translates it once more on its own
            // thread, and only when that fails too does the specialization go into the program's
            // failed list.
            program.inline_only.push_back(*pending.specialization);
        } else if (pending.stale) {
            LOG_WARNING(Render_Vulkan,
                        "Permutation of shader {:#x}: translated from game memory that changed "
                        "since its draw, made again on the GPU thread",
                        hash);
            program.inline_only.push_back(*pending.specialization);
        } else {
            Permutation& made = program.permutations.emplace_back();
            // Its own info is kept only when the resources differ; otherwise the pending info is
            // dropped with the entry and the program's stands in for it.
            if (!SameResourceLayout(*pending.info, *program.info)) {
                made.own_info = std::move(pending.info);
            }
            made.module = pending.module;
            made.specialization = std::move(*pending.specialization);
            // The specialization arrives pointing at an info made outside this program entry. It
            // is pointed at the program's info, which lives as long as the permutation does.
            made.specialization.info = program.info.get();
            made.bindings_out = pending.bindings_out;
            made.fetch_shader = made.specialization.fetch_shader;
            WriteStage(program, program.permutations.size() - 1, pending.TranslatedWords());
            AdoptModule(pending);
        }
        it = list.erase(it);
    }
}

// Finds or makes the module for a program as this draw uses it. In turn it tries a known failure,
// a fitting permutation, a translation in flight, a new one on the threads, and last a translation
// right here. On success the bindings move past this stage's resources. Otherwise they are as they
// came in and the info returned is null, with a skip reason or not_ready set.
PipelineCache::StageResult PipelineCache::GetProgram(HwStage hw, SwStage sw,
                                                     const ShaderParams& params,
                                                     Shader::Backend::Bindings& bindings) {
    const Shader::RuntimeInfo& runtime = runtime_infos[static_cast<std::size_t>(sw)];
    const Shader::Backend::Bindings before = bindings;
    const auto setup = [&](Shader::Info& info) {
        info.pgm_hash = params.hash;
        info.stage = hw;
        info.l_stage = sw;
        // Clears the slots of every thread before the calling thread's is filled, so no pointer to
        // an earlier draw's user data is left behind.
        for (Shader::UserDataSlot& slot : info.user_data) {
            slot = {};
        }
        Shader::UserDataSlot& slot = info.CurrentSlot();
        slot.user_data = params.user_data;
        slot.base_address = params.code_address;
    };
    const auto unreadable = [&] {
        Skip(fmt::format("{} shader {:#x}: its code at {:#x} cannot be read",
                         Shader::ShortNameOf(hw), params.hash, params.code_address));
        return StageResult{};
    };
    // Makes the permutation current. The bindings become those recorded after it was translated,
    // because the next stage must be numbered from where this one ended.
    const auto found = [&](Program& program, std::size_t index) {
        Permutation& permutation = program.permutations[index];
        bindings = permutation.bindings_out;
        fetch_shader = permutation.fetch_shader ? &*permutation.fetch_shader : nullptr;
        Shader::Info* info = program.info.get();
        // Only the program's shared info was refreshed by the lookup. An info of the permutation's
        // own must get this draw's user data and be read afresh here, or it would describe the
        // draw that used it last.
        if (permutation.own_info) {
            info = permutation.own_info.get();
            Shader::UserDataSlot& slot = info->CurrentSlot();
            slot.user_data = params.user_data;
            slot.base_address = params.code_address;
            info->RefreshFlatBuf();
        }
        return StageResult{PermutationKey(params.hash, index), permutation.module, info};
    };
    // A program whose first translation failed is not tried again while the cache lives; the
    // stored text serves as the reason each time.
    if (const auto failed = failed_programs.find(params.hash); failed != failed_programs.end()) {
        Skip(failed->second);
        return {};
    }
    try {
        const ThrowOnAssertScope throws;
        const auto it = programs.find(params.hash);
        if (it != programs.end()) {
            Program& program = *it->second;
            // Done before the search, so a permutation finished since the last draw is found by
            // it.
            if (!program.in_flight.empty()) {
                CollectFinishedTranslations(program, params.hash);
            }
            Shader::Info& info = *program.info;
            // The specialization is made from what the info reads now. User data, code address and
            // flat buffer therefore have to be this draw's before it is constructed.
            Shader::UserDataSlot& slot = info.CurrentSlot();
            slot.user_data = params.user_data;
            slot.base_address = params.code_address;
            info.RefreshFlatBuf();
            Shader::StageSpecialization specialization{info, runtime, before};
            const auto search = [&]() -> std::optional<std::size_t> {
                for (std::size_t i = 0; i < program.permutations.size(); ++i) {
                    if (program.permutations[i].specialization.Valid(specialization)) {
                        return i;
                    }
                }
                return std::nullopt;
            };
            // The usual way out for a known shader. No code has been read from the guest up to
            // here.
            if (const auto index = search()) {
                return found(program, *index);
            }
            for (const Shader::StageSpecialization& failed : program.failed) {
                if (failed.Valid(specialization)) {
                    Skip(fmt::format("{} shader {:#x}: this permutation cannot be translated",
                                     Shader::ShortNameOf(hw), params.hash));
                    return {};
                }
            }
            std::optional<std::vector<u32>> code = ReadCode(params);
            if (!code) {
                return unreadable();
            }
            // These specializations failed or went stale on a thread before. Sending them there
            // again could repeat that at every draw, so they are translated below on this thread.
            const bool inline_only =
                std::ranges::any_of(program.inline_only, [&](const Shader::StageSpecialization& s) {
                    return s.Valid(specialization);
                });
            if (translate_on_threads && !inline_only) {
                PendingShader* pending = nullptr;
                // A draw with the same needs joins the translation already under way instead of
                // starting a second one.
                for (const auto& in_flight : program.in_flight) {
                    if (in_flight->specialization->Valid(specialization)) {
                        pending = in_flight.get();
                        break;
                    }
                }
                if (pending == nullptr) {
                    // The number the permutation will probably get, used for its name and patch:
                    // with three made and one in flight the new one is 4.
                    const u64 index = program.permutations.size() + program.in_flight.size();
                    program.in_flight.push_back(
                        StartTranslation(hw, sw, params, *code, before, index, &specialization));
                    pending = program.in_flight.back().get();
                }
                if (!pending->job->IsDone()) {
                    // Not ready and nothing lost by leaving the draw out: it is skipped for now,
                    // and a later draw finds the result. No reason text is needed, as not_ready
                    // tells the caller that this passes.
                    if (!MustRun(hw, params.hash, *code)) {
                        stage_skipped = true;
                        not_ready = true;
                        return {};
                    }
                    WaitForMustRun(*pending->job, params.hash, "shader permutation");
                }
                // The job is done, so this either adds a fitting permutation or puts the
                // specialization into inline_only. In the second case the search finds nothing and
                // the inline translation below takes over at once.
                CollectFinishedTranslations(program, params.hash);
                if (const auto index = search()) {
                    return found(program, *index);
                }
            }
            // Inline, with an info of its own, kept only when it binds other resources than
            // the program's first translation.
            Shader::Info fresh;
            setup(fresh);
            const u64 index = program.permutations.size();
            std::vector<u32> translated;
            const VkShaderModule module = CompileModule(fresh, runtime, *code, index, bindings,
                                                        StoreOpen() ? &translated : nullptr);
            if (module == VK_NULL_HANDLE) {
                bindings = before;
                // Later draws with the same specialization meet this entry above and are skipped
                // without another attempt.
                program.failed.push_back(specialization);
                return {};
            }
            Permutation& made = program.permutations.emplace_back();
            if (!SameResourceLayout(fresh, info)) {
                made.own_info = std::make_unique<Shader::Info>(std::move(fresh));
            }
            made.module = module;
            // This specialization was built on the program's info and keeps pointing at it, also
            // when the permutation has an info of its own.
            made.specialization = std::move(specialization);
            made.bindings_out = bindings;
            made.fetch_shader = made.specialization.fetch_shader;
            WriteStage(program, program.permutations.size() - 1, translated);
            return found(program, program.permutations.size() - 1);
        }

        // First meeting with this program. Until its translation is done the entry lives in
        // pending_shaders, so other lookups of the hash find the job instead of starting another.
        if (translate_on_threads) {
            auto pending_it = pending_shaders.find(params.hash);
            if (pending_it == pending_shaders.end()) {
                std::optional<std::vector<u32>> code = ReadCode(params);
                if (!code) {
                    return unreadable();
                }
                pending_it =
                    pending_shaders
                        .emplace(params.hash, StartTranslation(hw, sw, params, std::move(*code),
                                                               before, 0, nullptr))
                        .first;
            }
            if (pending_it->second->prefetched &&
                !Shader::RuntimeInfoEqual(pending_it->second->runtime, runtime)) {
                // Started ahead with registers that turned out otherwise: made again.
                pending_it->second->job->Cancel();
                if (pending_it->second->module != VK_NULL_HANDLE) {
                    Dispatch().vkDestroyShaderModule(instance.GetDevice(),
                                                     pending_it->second->module, nullptr);
                }
                std::optional<std::vector<u32>> code = ReadCode(params);
                if (!code) {
                    pending_shaders.erase(pending_it);
                    return unreadable();
                }
                pending_it->second =
                    StartTranslation(hw, sw, params, std::move(*code), before, 0, nullptr);
            }
            PendingShader& pending = *pending_it->second;
            if (!pending.job->IsDone()) {
                // Uses the copy of the code the job was given, so the guest's memory is not read
                // again at each draw while the translation runs.
                if (!MustRun(hw, params.hash, pending.code)) {
                    stage_skipped = true;
                    not_ready = true;
                    return {};
                }
                WaitForMustRun(*pending.job, params.hash, "shader translation");
            }
            if (!pending.error.empty()) {
                LOG_WARNING(Render_Vulkan, "{}", pending.error);
                // The text is copied to its two places before the erase below, which frees the
                // entry it belongs to.
                failed_programs.emplace(params.hash, pending.error);
                Skip(pending.error);
                pending_shaders.erase(pending_it);
                return {};
            }
            auto made = std::make_unique<Program>();
            made->info = std::move(pending.info);
            Shader::Info& info = *made->info;
            // The slots still point at the user data copy inside the pending entry, which is
            // erased further down; left as they are they would dangle.
            for (Shader::UserDataSlot& slot : info.user_data) {
                slot = {};
            }
            Shader::UserDataSlot& slot = info.CurrentSlot();
            slot.user_data = params.user_data;
            slot.base_address = params.code_address;
            info.RefreshFlatBuf();
            Permutation& first = made->permutations.emplace_back();
            first.module = pending.module;
            first.specialization = std::move(*pending.specialization);
            // The info was moved into the program, and the specialization must refer to it there.
            first.specialization.info = &info;
            first.bindings_out = pending.bindings_out;
            first.fetch_shader = first.specialization.fetch_shader;
            WriteStage(*made, 0, pending.TranslatedWords());
            AdoptModule(pending);
            pending_shaders.erase(pending_it);
            Program& program = *programs.emplace(params.hash, std::move(made)).first->second;
            // The permutation was made for the draw that started it; this one may differ.
            Shader::StageSpecialization specialization{info, runtime, before};
            if (program.permutations[0].specialization.Valid(specialization)) {
                return found(program, 0);
            }
            // The program is in the map now, so this call takes the permutation path above, finds
            // a fitting one or makes it. It does not come back to this point.
            return GetProgram(hw, sw, params, bindings);
        }

        // Without translation threads the first translation is made here, from code read once for
        // it, and permutation 0 is the result.
        const std::optional<std::vector<u32>> code = ReadCode(params);
        if (!code) {
            return unreadable();
        }
        auto made = std::make_unique<Program>();
        made->info = std::make_unique<Shader::Info>();
        Shader::Info& info = *made->info;
        setup(info);
        std::vector<u32> translated;
        const VkShaderModule module =
            CompileModule(info, runtime, *code, 0, bindings, StoreOpen() ? &translated : nullptr);
        if (module == VK_NULL_HANDLE) {
            bindings = before;
            // CompileModule has just set skip_reason, so the stored text is the one this draw is
            // skipped with.
            failed_programs.emplace(params.hash, skip_reason);
            return {};
        }
        Permutation& first = made->permutations.emplace_back();
        first.module = module;
        first.specialization = Shader::StageSpecialization{info, runtime, before};
        first.bindings_out = bindings;
        first.fetch_shader = first.specialization.fetch_shader;
        WriteStage(*made, 0, translated);
        Program& program = *programs.emplace(params.hash, std::move(made)).first->second;
        return found(program, 0);
    } catch (const Common::AssertFailure& failure) {
        // Assertions from specializing or from reading resource tables end here. The program is
        // not marked as failed, because the cause may lie in this draw's data; the next lookup
        // tries again.
        bindings = before;
        Skip(fmt::format("{} shader {:#x}: {}", Shader::ShortNameOf(hw), params.hash,
                         ReportText(failure)));
        return {};
    }
}

// Fills the runtime info of a software stage from the registers; a translation is specialized on
// it. The first switch takes what the hardware stage decides, the second what the software role
// adds. It reads key.color_buffers, stage_outputs and indirect_user_data, so these must be set for
// the draw beforehand. False means the draw is to be skipped, with the reason set.
bool PipelineCache::BuildRuntimeInfo(const AmdGpu::RegisterFile& regs, HwStage hw, SwStage sw) {
    Shader::RuntimeInfo& info = runtime_infos[static_cast<std::size_t>(sw)];
    // Starts from nothing, so that fields of a stage type bound here earlier do not make two equal
    // stages look different.
    info = {};
    info.l_stage = sw;
    info.stage = hw;
    const u32 lo = PgmLo(hw);
    FillStageRegisters(info, regs[lo + 2], regs[lo + 3]);
    const u32 stages_en = regs[VGT_SHADER_STAGES_EN];
    const u32 clip = regs[PA_CL_CLIP_CNTL];
    const u32 vs_out = regs[PA_CL_VS_OUT_CNTL];
    const u32 primitive = regs[VGT_PRIMITIVE_TYPE] & 0x1F;
    switch (hw) {
    case HwStage::Fragment: {
        Shader::FragmentRuntimeInfo& fs = info.fragment;
        fs.input_ena = regs[SPI_PS_INPUT_ENA];
        fs.input_addr = regs[SPI_PS_INPUT_ADDR];
        const u32 game_inputs = std::min<u32>(regs[SPI_PS_IN_CONTROL] & 0x3F, 32);
        for (u32 i = 0; i < game_inputs; ++i) {
            // Takes bits 0-4, bit 5, bit 10 and bits 8-9 in the order of FragmentInput's fields.
            // For example 0x422 gives parameter 2, with bits 5 and 10 set and the last field 0.
            const u32 cntl = regs[SPI_PS_INPUT_CNTL_0 + i];
            fs.inputs[i] = {static_cast<u8>(cntl & 0x1F), static_cast<u8>((cntl >> 5) & 1),
                            static_cast<u8>((cntl >> 10) & 1), static_cast<u8>((cntl >> 8) & 3)};
        }
        fs.front_face_as_int = static_cast<u8>((regs[SPI_BARYC_CNTL] >> 24) & 1);
        // The sample count matters only to a shader whose bit 14 is set in both input registers.
        // For others it is fixed at 1, so a change of antialiasing does not ask for another
        // translation. A register field of 2 means 1 << 2, 4 samples.
        const bool coverage = ((fs.input_ena >> 14) & 1) != 0 && ((fs.input_addr >> 14) & 1) != 0;
        fs.num_samples = coverage ? static_cast<u8>(1u << (regs[PA_SC_AA_CONFIG] & 7)) : 1;
        fs.z_export_format = regs[SPI_SHADER_Z_FORMAT];
        const u32 db = regs[DB_SHADER_CONTROL];
        // Packs four flags: bit 0 from register bit 0, bit 1 from register bits 1 or 2, bit 2 from
        // bit 8, bit 3 from bit 7. The value 0x101 becomes 0b0101.
        fs.depth_export_mask = static_cast<u8>((db & 1) | (((db >> 1) | (db >> 2)) & 1) << 1 |
                                               ((db >> 8) & 1) << 2 | ((db >> 7) & 1) << 3);
        const u32 blend = regs[CB_BLEND0_CONTROL];
        // Factors 15 to 18 count as dual-source ones. The alpha factors are looked at only when
        // bit 29 makes them separate, and nothing counts while bit 30 leaves blending off. Only
        // colour target 0 is examined.
        const auto dual = [](u32 factor) { return factor >= 15 && factor <= 18; };
        bool dual_source = dual(blend & 0x1F) || dual((blend >> 8) & 0x1F);
        if (((blend >> 29) & 1) != 0) {
            dual_source = dual_source || dual((blend >> 16) & 0x1F) || dual((blend >> 24) & 0x1F);
        }
        fs.dual_source_blending = ((blend >> 30) & 1) != 0 && dual_source ? 1 : 0;
        // Taken from the pipeline key, not from the registers, so the key has to be filled before
        // the pixel stage is bound. The info goes into the low half and the swizzle into the high
        // half.
        for (u32 i = 0; i < 8; ++i) {
            fs.color_buffers[i] = u64{key.color_buffers[i].info} | u64{key.color_buffers[i].swizzle}
                                                                       << 32;
        }
        // The clip distances are read where the stage before hands them over, not where the
        // registers would have them: it passes them only when it writes them.
        if (!FollowOutputs(fs, game_inputs, stage_outputs)) {
            Skip(NoRoomForClipDistances(game_inputs, stage_outputs));
            return false;
        }
        break;
    }
    case HwStage::Vertex: {
        Shader::VertexRuntimeInfo& vs = info.vertex;
        vs.clip_plane_mask = clip & 0x3F;
        vs.num_outputs = GatherVsOutputSlots(vs.outputs, vs_out);
        // The shader converts the depth range itself only when clip bit 19 is clear and the device
        // lacks depth clip control.
        vs.convert_depth_range = ((clip >> 19) & 1) == 0 && !caps.depth_clip_control ? 1 : 0;
        vs.convert_to_clip_space = primitive == 17 || ((clip >> 16) & 1) != 0 ? 1 : 0;
        break;
    }
    case HwStage::Geometry: {
        Shader::GeometryRuntimeInfo& gs = info.geometry;
        GatherVsOutputSlots(gs.outputs, vs_out);
        gs.max_output_vertices = regs[VGT_GS_MAX_VERT_OUT] & 0x7FF;
        // Geometry instancing is refused here as well as before the stages are bound, so that
        // no lookup translates a stage for it: one invocation.
        if (GeometryFeaturesUsed(regs)) {
            Skip("on-chip geometry or geometry instancing");
            return false;
        }
        gs.invocations = 1;
        // In this combination the geometry stage follows the tessellator, so the draw's primitive
        // type says nothing about its input. In the other it is the draw's own primitive.
        if (stages_en == 0xAD) {
            // The tessellator's output primitives feed the geometry stage.
            const u32 topology = (regs[VGT_TF_PARAM] >> 5) & 7;
            if (topology > 3) {
                Skip(fmt::format("tessellation output topology {} cannot feed a geometry stage",
                                 topology));
                return false;
            }
            constexpr std::array<u32, 4> inputs{1, 2, 4, 4}; // points, lines, triangles (two)
            gs.input_primitive = inputs[topology];
        } else {
            gs.input_primitive = primitive;
        }
        gs.output_primitive = regs[VGT_GS_OUT_PRIM_TYPE] & 0x3F;
        gs.input_vertex_size = regs[VGT_ESGS_RING_ITEMSIZE] & 0x7FFF;
        gs.vert_itemsize = regs[VGT_GS_VERT_ITEMSIZE] & 0x7FFF;
        // With no vertices or an empty vertex there is nothing to rasterise, so the draw is
        // skipped before anything is translated.
        if (gs.max_output_vertices == 0 || gs.vert_itemsize == 0) {
            Skip("the geometry stage writes no vertices");
            return false;
        }
        // The copy shader's words are part of what the geometry stage is translated for. Failing
        // to find them is a skip with its reason already set.
        const std::optional<std::span<const u32>> copy = CopyShaderWords(regs);
        if (!copy) {
            return false;
        }
        gs.copy_shader = *copy;
        break;
    }
    case HwStage::Export:
        info.es_info.vertex_data_size = regs[VGT_ESGS_RING_ITEMSIZE] & 0x7FFF;
        break;
    case HwStage::Local: {
        // Needs the hull stage to be bound already, as the stride comes from its constants; the
        // order in RefreshGraphicsStages sees to that.
        const std::optional<u32> stride = LocalOutputStride();
        if (!stride) {
            return false;
        }
        info.vertex.local_output_stride = *stride;
        break;
    }
    default:
        break;
    }
    switch (sw) {
    case SwStage::TessellationControl:
        // Bits 8-13 are the control points coming in and bits 14-19 the count going out: 0xC301
        // gives 3 and 3.
        info.hull.input_control_points = (regs[VGT_LS_HS_CONFIG] >> 8) & 0x3F;
        info.hull.thread_count = (regs[VGT_LS_HS_CONFIG] >> 14) & 0x3F;
        info.hull.tess_type = regs[VGT_TF_PARAM] & 3;
        info.hull.offchip_lds_enable = static_cast<u8>((regs[lo + 3] >> 7) & 1);
        break;
    case SwStage::TessellationEval:
        info.tess_eval.tess_type = regs[VGT_TF_PARAM] & 3;
        info.tess_eval.topology = (regs[VGT_TF_PARAM] >> 5) & 7;
        info.tess_eval.partitioning = (regs[VGT_TF_PARAM] >> 2) & 7;
        break;
    case SwStage::Vertex:
        // The vertex role may be played by the hardware vertex, export or local stage, so these
        // fields are filled here rather than in the switch above. The two offsets come from the
        // indirect argument of the lookup.
        info.vertex.step_rate_0 = regs[VGT_INSTANCE_STEP_RATE_0];
        info.vertex.step_rate_1 = regs[VGT_INSTANCE_STEP_RATE_1];
        info.vertex.base_vertex_ud_offset = indirect_user_data[0];
        info.vertex.base_instance_ud_offset = indirect_user_data[1];
        info.vertex.tess_emulated_primitive =
            primitive == 17 || (primitive == 19 && !DiagQuadTris()) ? 1 : 0;
        break;
    default:
        break;
    }
    return true;
}

// Gives the words of the vertex-stage program that goes with a geometry stage. The span points
// into copy_shaders and stays valid while the cache lives. An address seen before is trusted only
// if the block there still has the same hash; otherwise the code is read again.
std::optional<std::span<const u32>>
PipelineCache::CopyShaderWords(const AmdGpu::RegisterFile& regs) {
    const u64 address = ProgramAddress(regs[SPI_SHADER_PGM_LO_VS], regs[SPI_SHADER_PGM_LO_VS + 1]);
    const std::optional<BinaryInfo> binary =
        address != 0 ? SearchBinaryInfo(memory, address) : std::nullopt;
    if (!binary || binary->length_bytes < 4 || binary->length_bytes > MaxCodeBytes) {
        Skip(fmt::format("the geometry stage's copy shader at {:#x} has no binary information "
                         "block",
                         address));
        return std::nullopt;
    }
    const auto bound = copy_shader_at.find(address);
    if (bound != copy_shader_at.end() && bound->second.hash == binary->hash) {
        return bound->second.words;
    }
    ShaderParams params;
    params.code_address = address;
    params.code_dwords = binary->length_bytes / 4;
    std::optional<std::vector<u32>> code = ReadCode(params);
    ++copy_shader_reads;
    if (!code) {
        Skip(fmt::format("the geometry stage's copy shader at {:#x} cannot be read", address));
        return std::nullopt;
    }
    // A program already kept under another address or hash gives the same span again, and only
    // contents that are new get dumped.
    const auto [words, is_new] = KeepCopyShader(std::move(*code));
    if (is_new) {
        DumpShader(words, binary->hash, HwStage::Vertex, 0, "copy.bin");
    }
    copy_shader_at[address] = {binary->hash, words};
    return words;
}

// Keeps each distinct copy shader once and tells whether it was new. Every vector has its own
// allocation, so the spans handed out stay valid when the list grows. The runtime infos of
// permutations hold such spans, which is why nothing here removes an entry.
std::pair<std::span<const u32>, bool> PipelineCache::KeepCopyShader(std::vector<u32> words) {
    for (const std::unique_ptr<std::vector<u32>>& known : copy_shaders) {
        if (*known == words) {
            return {std::span<const u32>{*known}, false};
        }
    }
    const std::span<const u32> kept{
        *copy_shaders.emplace_back(std::make_unique<std::vector<u32>>(std::move(words)))};
    return {kept, true};
}

// Reads the stride of the local stage's outputs, the first word of the hull stage's tessellation
// constants. It becomes part of the runtime info, so a draw with another stride is looked up with
// another specialization. Every failure is a skip with its own reason.
std::optional<u32> PipelineCache::LocalOutputStride() {
    // The hull stage is bound first; its translation found where its constants are.
    const Shader::Info* hull = infos[static_cast<std::size_t>(SwStage::TessellationControl)];
    if (hull == nullptr || hull->tess_consts_buffer < 0) {
        Skip("the local stage has no hull stage with tessellation constants");
        return std::nullopt;
    }
    const u64 address = hull->ReadTessConstantBuffer();
    u32 first = 0;
    if (address == 0 || !memory.ReadValue(address, first)) {
        Skip(fmt::format("the hull stage's tessellation constants at {:#x} cannot be read",
                         address));
        return std::nullopt;
    }
    return first;
}

// Checks the device and the geometry mode before any stage of the combination is bound, so that
// nothing is translated for a draw that cannot be made. Each geometry warning is logged once per
// cache, while the skip reason is set each time.
bool PipelineCache::StagesDrawable(const AmdGpu::RegisterFile& regs, bool tessellation,
                                   bool geometry) {
    if (tessellation && !caps.tessellation_shader) {
        Skip("the device has no tessellation shaders");
        return false;
    }
    if (!geometry) {
        return true;
    }
    if (!caps.geometry_shader) {
        if (!std::exchange(geometry_unsupported_logged, true)) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
        }
        Skip("the device has no geometry shaders");
        return false;
    }
    if (GeometryFeaturesUsed(regs)) {
        if (!std::exchange(geometry_features_logged, true)) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
        }
        Skip("on-chip geometry or geometry instancing");
        return false;
    }
    return true;
}

// Fills the compute runtime info from the dispatch's registers, which are indexed from
// ComputeBase. It returns whether the device takes the thread group. On false the sizes stay in
// the runtime info, and the lookup names them in its reason.
bool PipelineCache::BuildComputeRuntimeInfo(std::span<const u32> cs) {
    // The same fields a generic translation is made for, from the registers the game files give.
    Shader::RuntimeInfo& info = runtime_infos[static_cast<std::size_t>(SwStage::Compute)];
    info = GenericRuntimeInfo(
        cs[COMPUTE_PGM_RSRC1 - ComputeBase], cs[COMPUTE_PGM_RSRC2 - ComputeBase],
        cs[COMPUTE_NUM_THREAD_X - ComputeBase], cs[COMPUTE_NUM_THREAD_Y - ComputeBase],
        cs[COMPUTE_NUM_THREAD_Z - ComputeBase]);
    const std::array<u32, 3>& size = info.compute.workgroup_size;
    const auto& limits = instance.GetProperties().limits;
    u64 threads = 1;
    for (u32 axis = 0; axis < 3; ++axis) {
        // An 8x8x1 group gives 64. The product is 64 bits wide, so it is compared with the
        // device's limit before any cut to 32 bits. An axis that is zero or over its own limit
        // makes the whole group unusable.
        threads *= size[axis];
        if (size[axis] == 0 || size[axis] > limits.maxComputeWorkGroupSize[axis]) {
            threads = 0;
            break;
        }
    }
    return threads != 0 && threads <= limits.maxComputeWorkGroupInvocations;
}

// Binds one stage: program address, runtime info, binary block, then GetProgram. False has two
// meanings that stage_skipped tells apart: clear, the stage is off or has no program, and its key
// slot is 0; set, the draw must be skipped. The bindings go in as the previous stage left them and
// come out advanced.
bool PipelineCache::BindStage(const AmdGpu::RegisterFile& regs, HwStage hw, SwStage sw,
                              Shader::Backend::Bindings& bindings) {
    const std::size_t slot = static_cast<std::size_t>(sw);
    const u32 lo = PgmLo(hw);
    const u32 stages_en = regs[VGT_SHADER_STAGES_EN];
    bool enabled = true;
    // Each of these stages has its own enable bits; the pixel and the vertex stage are taken as
    // on, and only a zero address leaves them out.
    switch (hw) {
    case HwStage::Geometry:
        enabled = ((stages_en >> 5) & 1) != 0;
        break;
    case HwStage::Export:
        enabled = ((stages_en >> 3) & 3) != 0;
        break;
    case HwStage::Hull:
        enabled = ((stages_en >> 2) & 1) != 0;
        break;
    case HwStage::Local:
        enabled = (stages_en & 3) != 0;
        break;
    default:
        break;
    }
    const u64 address = ProgramAddress(regs[lo], regs[lo + 1]);
    if (!enabled || address == 0) {
        // A zero key says that the pipeline has no such stage. Left from the draw before, it would
        // name a stage this draw does not use.
        key.stage_keys[slot] = 0;
        infos[slot] = nullptr;
        return false;
    }
    if (!BuildRuntimeInfo(regs, hw, sw)) {
        return false;
    }
    const std::optional<BinaryInfo> binary = BinaryAt(address);
    if (!binary || binary->length_bytes < 4 || binary->length_bytes > MaxCodeBytes) {
        Skip(fmt::format("{} shader at {:#x} has no binary information block",
                         Shader::ShortNameOf(hw), address));
        return false;
    }
    ShaderParams params;
    // A view into the register file, not a copy. What the info reads through its slot is therefore
    // valid only while these registers stand.
    params.user_data = std::span<const u32>{&regs.reg[lo + 4], 16};
    params.code_address = address;
    params.code_dwords = binary->length_bytes / 4;
    params.hash = binary->hash;
    const Shader::Backend::Bindings before = bindings;
    const StageResult result = GetProgram(hw, sw, params, bindings);
    StageMemo& memo = hw_stage_memo[static_cast<std::size_t>(hw)];
    // Kept also for a failed lookup, then not valid. StagesUnchanged starts a repeated lookup from
    // the bindings before this stage and compares with those after it.
    memo = {result.info != nullptr, sw, params.hash, before, bindings};
    if (result.info == nullptr) {
        stage_skipped = true;
        return false;
    }
    infos[slot] = result.info;
    modules[slot] = result.module;
    key.stage_keys[slot] = result.key;
    if (sw == SwStage::Fragment && UpscalersOn()) {
        // The record gets the address of the user data words, so a draw through the same register
        // file publishes the same value even when the words themselves changed.
        const u64 user_data = reinterpret_cast<u64>(params.user_data.data());
        if (params.hash == 0xA6D23116) {
            tap_a.Publish(result.info, user_data);
        }
        if (result.info->pgm_hash == 0x947B9A11) {
            tap_b.Publish(result.info, user_data);
        } else if (result.info->pgm_hash == 0x961C93BA) {
            const UpscalerTapRecord* last = tap_c.Load();
            if (last == nullptr || last->user_data != user_data) {
                tap_c.Publish(result.info, user_data);
            }
        }
    }
    return true;
}

// Tells whether a draw can go on with the pipeline of the last one when only some stages'
// registers changed. Bit h of the mask stands for hardware stage h; those stages are looked up
// again, the others are taken as they were. On true the infos hold this draw's user data. On false
// the caller needs a full lookup.
bool PipelineCache::StagesUnchanged(const AmdGpu::RegisterFile& regs,
                                    const GraphicsPipeline* pipeline, u32 mask) {
    // Indirect user data offsets go into the vertex stage's runtime info, and without dynamic
    // vertex input the formats are part of the key. Neither is compared below, so such draws take
    // the full lookup.
    if (pipeline == nullptr || pipeline != last_draw_pipeline || indirect_user_data[0] != 0 ||
        indirect_user_data[1] != 0 || !caps.dynamic_vertex_input) {
        return false;
    }
    for (u32 h = 0; h < 6; ++h) {
        if (((mask >> h) & 1) == 0) {
            continue;
        }
        const HwStage hw = static_cast<HwStage>(h);
        const StageMemo& memo = hw_stage_memo[h];
        const u32 lo = PgmLo(hw);
        const u64 address = ProgramAddress(regs[lo], regs[lo + 1]);
        if (!memo.valid || address == 0) {
            return false;
        }
        // Searches memory directly: the addresses BinaryAt remembers belong to the last full
        // lookup, and the program there may have been replaced since.
        const std::optional<BinaryInfo> binary = SearchBinaryInfo(memory, address);
        if (!binary || binary->hash != memo.binary_hash || binary->length_bytes < 4 ||
            binary->length_bytes > MaxCodeBytes) {
            return false;
        }
        stage_skipped = false;
        // A pixel stage looked up again takes what the pipeline's stages hand it.
        stage_outputs = pipeline->OutputsToPixelStage();
        if (!BuildRuntimeInfo(regs, hw, memo.sw_stage)) {
            last_draw_pipeline = nullptr;
            return false;
        }
        ShaderParams params;
        params.user_data = std::span<const u32>{&regs.reg[lo + 4], 16};
        params.code_address = address;
        params.code_dwords = binary->length_bytes / 4;
        params.hash = binary->hash;
        // The stage is numbered from the same first binding as before. Otherwise even an unchanged
        // stage could end up with another specialization.
        Shader::Backend::Bindings bindings = memo.bindings_in;
        stage_skipped = false;
        const StageResult result = GetProgram(hw, memo.sw_stage, params, bindings);
        const std::size_t slot = static_cast<std::size_t>(memo.sw_stage);
        // The stage must come out with the same key and end at the same binding and buffer, since
        // the stages after it keep their numbers. If it does not, the last pipeline is forgotten
        // as well, so the following draws do not take this short way.
        if (stage_skipped || result.info == nullptr ||
            result.key != pipeline->Key().stage_keys[slot] ||
            bindings.next_binding != memo.bindings_out.next_binding ||
            bindings.next_buffer != memo.bindings_out.next_buffer) {
            last_draw_pipeline = nullptr;
            return false;
        }
        infos[slot] = result.info;
        modules[slot] = result.module;
    }
    return true;
}

// Binds all stages of a draw and completes the stage part of the key. The pixel stage goes first
// and is checked again at the end against the outputs of the stages then bound. Any false is a
// draw to skip. What was bound for the previous draw is cleared at the start.
bool PipelineCache::RefreshGraphicsStages(const AmdGpu::RegisterFile& regs) {
    infos.fill(nullptr);
    modules.fill(VK_NULL_HANDLE);
    fetch_shader = nullptr;
    stage_skipped = false;
    hw_stage_memo.fill({});
    Shader::Backend::Bindings bindings{};
    // The pixel stage is bound first (its resources take the first bindings), before the
    // stages whose outputs it depends on: it is looked up with what the program named for the
    // last stage before rasterisation handed over when it was bound last (else what its code
    // exports), and looked up again below when the stages bound hand over otherwise.
    found_binaries.clear();
    stage_outputs = OutputsGuess(regs);
    BindStage(regs, HwStage::Fragment, SwStage::Fragment, bindings);
    if (stage_skipped) {
        return false;
    }
    const auto take_targets = [&] {
        // Slot 0 is the pixel stage. The count covers the highest target written, gaps included: a
        // mask of 0b0101 gives 3 attachments. Without a pixel stage there are none.
        const u32 mrt_mask = infos[0] != nullptr ? infos[0]->mrt_mask : 0;
        key.mrt_mask = mrt_mask;
        key.num_color_attachments = static_cast<u32>(std::bit_width(mrt_mask));
    };
    take_targets();
    const Shader::Backend::Bindings after_fragment = bindings;
    const u32 stages_en = regs[VGT_SHADER_STAGES_EN];
    // A stage the combination needs that is off or has no program drops the draw.
    const auto missing = [&] {
        if (skip_reason.empty()) {
            Skip(fmt::format("shader stages {:#x} need a stage that is off or has no program",
                             stages_en));
        }
        return false;
    };
    // Only these four combinations of stage bits are drawn. In each the hardware stages take other
    // software roles: the hardware vertex stage is the vertex stage in the first and the
    // evaluation stage in the second.
    switch (stages_en) {
    case 0x00:
        // Without a vertex stage no pipeline can be made: the draw is skipped.
        if (!BindStage(regs, HwStage::Vertex, SwStage::Vertex, bindings) && !stage_skipped) {
            Skip("the draw has no vertex stage");
            return false;
        }
        break;
    case 0x45:
        // Hull as control, vertex as evaluation, local as vertex: the local stage reads the
        // hull stage's tessellation constants, so the hull stage comes first.
        if (!StagesDrawable(regs, true, false) ||
            !BindStage(regs, HwStage::Hull, SwStage::TessellationControl, bindings) ||
            !BindStage(regs, HwStage::Vertex, SwStage::TessellationEval, bindings) ||
            !BindStage(regs, HwStage::Local, SwStage::Vertex, bindings)) {
            return missing();
        }
        break;
    // Tessellation feeding geometry: hull as control, export as evaluation, local as vertex. The
    // local stage again needs the hull stage's constants, and the hardware vertex stage holds only
    // the copy shader.
    case 0xAD:
        if (!StagesDrawable(regs, true, true) ||
            !BindStage(regs, HwStage::Hull, SwStage::TessellationControl, bindings) ||
            !BindStage(regs, HwStage::Export, SwStage::TessellationEval, bindings) ||
            !BindStage(regs, HwStage::Local, SwStage::Vertex, bindings) ||
            !BindStage(regs, HwStage::Geometry, SwStage::Geometry, bindings)) {
            return missing();
        }
        break;
    // Geometry without tessellation: the export stage runs the vertex program.
    case 0xB0:
        if (!StagesDrawable(regs, false, true) ||
            !BindStage(regs, HwStage::Export, SwStage::Vertex, bindings) ||
            !BindStage(regs, HwStage::Geometry, SwStage::Geometry, bindings)) {
            return missing();
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}", stages_en);
        Skip(fmt::format("unimplemented shader stage {}", stages_en));
        return false;
    }
    // Patches are drawn only through the tessellation stages, each of one control point at
    // least; without them the device has no way to draw one.
    const bool tessellation = ((stages_en >> 2) & 1) != 0;
    if ((regs[VGT_PRIMITIVE_TYPE] & 0x1F) == 9 &&
        (!tessellation || ((regs[VGT_LS_HS_CONFIG] >> 8) & 0x3F) == 0)) {
        Skip(tessellation ? "a patch of no control points" : "patches without tessellation");
        return false;
    }
    if (stage_skipped || !RebindFragmentForStageOutputs(regs, after_fragment)) {
        return false;
    }
    // Taken again because the pixel stage may have been replaced by another translation, with an
    // info of its own.
    take_targets();
    return true;
}

// Compares what the pixel stage was looked up with and what the bound stages really hand over, and
// looks it up again when the two differ. It runs after all other stages are bound, as their infos
// give the outputs.
bool PipelineCache::RebindFragmentForStageOutputs(const AmdGpu::RegisterFile& regs,
                                                   Shader::Backend::Bindings after_fragment) {
    const std::size_t slot = static_cast<std::size_t>(SwStage::Fragment);
    const Shader::StageOutputs outputs = OutputsBeforeRaster(infos, profile);
    const u32 stages_en = regs[VGT_SHADER_STAGES_EN];
    const HwStage last = ((stages_en >> 5) & 1) != 0 ? HwStage::Geometry : HwStage::Vertex;
    // Remembered for the next draw with this program, whose guess then comes out right at once and
    // saves the second lookup.
    if (const StageMemo& memo = hw_stage_memo[static_cast<std::size_t>(last)]; memo.valid) {
        outputs_by_program.insert_or_assign(memo.binary_hash, outputs);
    }
    if (infos[slot] == nullptr) {
        return true;
    }
    const Shader::FragmentRuntimeInfo& looked_up = runtime_infos[slot].fragment;
    // Works on a copy, so the runtime info the pixel stage was bound with stays as it is when
    // nothing has to change.
    Shader::FragmentRuntimeInfo wanted = looked_up;
    const u32 game_inputs =
        looked_up.num_inputs - std::min<u32>(looked_up.num_inputs, looked_up.clip_distance_shift);
    if (!FollowOutputs(wanted, game_inputs, outputs)) {
        Skip(NoRoomForClipDistances(game_inputs, outputs));
        return false;
    }
    // These are the fields that follow from the outputs. If they agree, the translation already
    // bound is the right one.
    if (wanted.num_inputs == looked_up.num_inputs &&
        wanted.clip_distance_shift == looked_up.clip_distance_shift &&
        wanted.unwritten_params == looked_up.unwritten_params) {
        return true;
    }
    // The later stages' bindings follow the pixel stage's; another translation of it binds
    // the same resources, so they stay.
    stage_outputs = outputs;
    // The pixel stage comes first in the layout, so its second lookup starts from zero like the
    // first.
    Shader::Backend::Bindings bindings{};
    if (!BindStage(regs, HwStage::Fragment, SwStage::Fragment, bindings) || stage_skipped) {
        return false;
    }
    // The other stages were numbered from where the first pixel translation ended. If the new one
    // ended elsewhere, their bindings would overlap or leave a hole, so the draw is skipped.
    if (bindings.next_binding != after_fragment.next_binding ||
        bindings.next_buffer != after_fragment.next_buffer) {
        Skip(fmt::format("fs shader {:#x}: its translation for the outputs of the stage before "
                         "it binds other resources",
                         infos[slot]->pgm_hash));
        return false;
    }
    return true;
}

// Puts the vertex attribute formats into the key for devices that fix them in the pipeline. With
// dynamic vertex input they are set when drawing and left out here, so draws that differ only in
// formats share a pipeline.
bool PipelineCache::FillVertexFormats() {
    const Shader::Info* vs = infos[static_cast<std::size_t>(SwStage::Vertex)];
    if (caps.dynamic_vertex_input || vs == nullptr || fetch_shader == nullptr) {
        return true;
    }
    try {
        const ThrowOnAssertScope throws;
        for (std::size_t i = 0; i < fetch_shader->attributes.size(); ++i) {
            if (i >= MaxVertexAttributes) {
                Skip(fmt::format("Vertex attribute binding count exceeded limit: {} >= {}", i,
                                 MaxVertexAttributes));
                return false;
            }
            const Shader::Gcn::FetchAttribute& attribute = fetch_shader->attributes[i];
            u32 data = attribute.data_format;
            u32 number = attribute.num_format & 7;
            // An attribute without a format of its own takes it from word 3 of its buffer
            // descriptor, bits 15-18 and 12-14: 0x57000 gives data format 10 and number format 7.
            if (data == 0) {
                const u32 word3 = Shader::ReadFetchDescriptor(*vs, attribute)[3];
                data = (word3 >> 15) & 0xF;
                number = (word3 >> 12) & 7;
            }
            const FormatPair pair = MapVertexFormat(data, number);
            const VkFormat format = SurfaceFormat(pair.data_format, pair.number_format);
            if (format == VK_FORMAT_UNDEFINED) {
                // Data format 0 (invalid) included: a pipeline holding a vertex input without
                // a format cannot be made, so the draw is skipped before a build is tried, as
                // on a device with dynamic vertex input.
                LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                            "Vertex attribute {} of vertex shader {:#x} has no vertex format "
                            "(data_format={}, num_format={}): the draw is skipped",
                            i, vs->pgm_hash, data, number);
                Skip(fmt::format("Unknown data_format={} and num_format={}", data, number));
                return false;
            }
            key.vertex_formats[i] = static_cast<u32>(format);
        }
    } catch (const Common::AssertFailure& failure) {
        Skip(fmt::format("vertex attributes: {}", ReportText(failure)));
        return false;
    }
    return true;
}

// Waits until a pipeline is built. Unlike WaitForMustRun it gives the threads 2 ms before it tries
// to build the pipeline itself.
void PipelineCache::WaitForJob(const Pipeline& pipeline) {
    // A compiler thread may have it: serve ordered commands meanwhile, and after 2 ms take
    // the job here when no thread has started it.
    const s64 start = Common::SteadyNowNs();
    while (!pipeline.IsCompiled()) {
        if (Common::SteadyNowNs() - start >= 2'000'000 && pipeline.TryRunCompile()) {
            break;
        }
        if (config.serve_ordered_commands) {
            config.serve_ordered_commands();
        }
        std::this_thread::yield();
    }
}

// Decides between waiting for a pipeline and leaving the draw out. With asynchronous compiling a
// draw is skipped while its pipeline is being built, except when a stage writes a buffer or image.
// Preloaded pipelines are waited for in any case. Null comes with not_ready set.
const GraphicsPipeline* PipelineCache::ReadyGraphicsPipeline(const GraphicsPipeline* pipeline) {
    if (pipeline->IsCompiled()) {
        return pipeline;
    }
    if (config.async_compile && !pipeline->IsPreloaded()) {
        if (skip_writing_shaders) {
            skip_reason = "the pipeline is still being built";
            not_ready = true;
            return nullptr;
        }
        // Uses the resources the translator found, unlike MustRun, which looks at the instructions
        // before there is a translation.
        bool writes = false;
        for (std::size_t i = 0; i < Pipeline::StageCount; ++i) {
            const Shader::Info* info = pipeline->Stage(i);
            if (info == nullptr) {
                continue;
            }
            for (const Shader::BufferResource& buffer : info->buffers) {
                writes |= buffer.is_written != 0;
            }
            for (const Shader::ImageResource& image : info->images) {
                writes |= image.is_written != 0;
            }
        }
        if (!writes) {
            skip_reason = "the pipeline is still being built";
            not_ready = true;
            return nullptr;
        }
    }
    const s64 start = Common::SteadyNowNs();
    WaitForJob(*pipeline);
    const s64 elapsed = Common::SteadyNowNs() - start;
    if (elapsed > 4'999'999) {
        LOG_INFO(Render_Vulkan, "Waited {:.1f} ms for a graphics pipeline to build",
                 static_cast<double>(elapsed) / 1e6);
    }
    return pipeline;
}

// The entry point for draws: a lookup, one more if stored modules turn out to be refused by the
// driver, and the writing of finished key records. The second lookup happens only when
// DropStoredGraphicsPipeline took something out, so there is no endless retry.
const GraphicsPipeline* PipelineCache::GetGraphicsPipeline(const AmdGpu::RegisterFile& regs,
                                                           u64 indirect,
                                                           std::optional<u64> register_changes) {
    const GraphicsPipeline* pipeline = LookUpGraphicsPipeline(regs, indirect, register_changes);
    // Made from stored modules the driver refused: once more, with the stages translated,
    // unless other pipelines are made of them (then its draws are skipped).
    if (pipeline != nullptr && pipeline->BuildFailed() && RefusalUnseen(pipeline) &&
        DropStoredGraphicsPipeline(pipeline)) {
        pipeline = LookUpGraphicsPipeline(regs, indirect, register_changes);
    }
    // Builds end on other threads, but their records are written here. A key reaches the store at
    // a later lookup or when the cache goes.
    WriteBuiltKeys();
    return pipeline;
}

// The same steps for dispatches: look up, drop and look up again if the store's module was
// refused, then write the finished keys.
const ComputePipeline* PipelineCache::GetComputePipeline(std::span<const u32> compute_regs) {
    const ComputePipeline* pipeline = LookUpComputePipeline(compute_regs);
    if (pipeline != nullptr && pipeline->BuildFailed() && RefusalUnseen(pipeline) &&
        DropStoredComputePipeline(pipeline)) {
        pipeline = LookUpComputePipeline(compute_regs);
    }
    WriteBuiltKeys();
    return pipeline;
}

// True the first time a pipeline is passed in. The set holds addresses, which works because
// dropped pipelines are kept in dropped_pipelines: no new one can get the address of an old one.
bool PipelineCache::RefusalUnseen(const Pipeline* pipeline) {
    // Its draws are skipped from here on; its stages are not looked at at every one of them.
    return seen_refusals.insert(pipeline).second;
}

// Looks for another graphics pipeline that was built with this very stage. IsCompiled is asked
// before BuildFailed, as a pipeline still in the making has no outcome yet and proves nothing.
bool PipelineCache::BuiltFromStage(const Pipeline& refused, std::size_t slot, u64 stage_key) const {
    for (const auto& [graphics_key, pipeline] : graphics_pipelines) {
        if (pipeline != nullptr && pipeline.get() != &refused &&
            graphics_key.stage_keys[slot] == stage_key && pipeline->IsCompiled() &&
            !pipeline->BuildFailed()) {
            return true;
        }
    }
    return false;
}

// Finds the stages of a refused pipeline that came from the store and makes lookups translate them
// anew. It returns whether any stage was given up; only then can another lookup lead to a
// different module. All candidates are gathered first, then judged one by one.
bool PipelineCache::ForgetStoredStages(const Pipeline& pipeline, std::span<const u64, 6> stage_keys,
                                       const std::string& key_name) {
    struct Stored {
        Permutation* permutation;
        const Shader::Info* info;
        std::size_t slot;
        std::size_t index;
        u64 stage_key;
    };
    std::vector<Stored> stored;
    for (std::size_t slot = 0; slot < stage_keys.size(); ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (stage_keys[slot] == 0 || info == nullptr) {
            continue;
        }
        const u64 hash = info->pgm_hash;
        const auto it = programs.find(hash);
        if (it == programs.end()) {
            continue;
        }
        std::deque<Permutation>& permutations = it->second->permutations;
        for (std::size_t index = 0; index < permutations.size(); ++index) {
            Permutation& permutation = permutations[index];
            // A stage translated in this run is left alone, since translating it again would give
            // the driver the same module.
            if (permutation.from_store && PermutationKey(hash, index) == stage_keys[slot]) {
                stored.push_back({&permutation, info, slot, index, stage_keys[slot]});
            }
        }
    }
    // Nothing came from the store, so the refusal stands and the pipeline's draws stay skipped.
    if (stored.empty()) {
        return false;
    }
    // The pipeline's own record goes whatever the cause: no later start preloads it to be
    // refused again.
    ForgetKeyRecord(key_name);
    if (StoreOpen()) {
        config.store->Remove(Storage::BlobType::Key, key_name);
    }
    bool forgotten = false;
    for (const Stored& stage : stored) {
        const u64 hash = stage.info->pgm_hash;
        // A module another pipeline was made of is one the driver takes: the refusal is this
        // pipeline's own, and the stage stays as it is for the others.
        if (BuiltFromStage(pipeline, stage.slot, stage.stage_key)) {
            LOG_WARNING(Render_Vulkan,
                        "Stored {} shader {:#x} (permutation {}) made no pipeline with these "
                        "stages, though others are made of it: kept",
                        Shader::ShortNameOf(stage.info->stage), hash, stage.index);
            continue;
        }
        // No lookup matches a specialisation without information: the stage is translated
        // into a permutation of its own. The module stays, as other pipelines may use it.
        stage.permutation->specialization.info = nullptr;
        stage.permutation->from_store = false;
        forgotten = true;
        // Its records go with the last key record that names them.
        if (stage_key_users.contains(stage.stage_key)) {
            LOG_WARNING(Render_Vulkan,
                        "Stored {} shader {:#x} (permutation {}) made no pipeline: translated "
                        "again, its records kept for the other pipelines stored with it",
                        Shader::ShortNameOf(stage.info->stage), hash, stage.index);
            continue;
        }
        LOG_WARNING(Render_Vulkan,
                    "Stored {} shader {:#x} (permutation {}) made no pipeline: dropped from "
                    "the store, translated again",
                    Shader::ShortNameOf(stage.info->stage), hash, stage.index);
        if (StoreOpen()) {
            const std::string blob = SpirvBlobName(hash, stage.index);
            config.store->Remove(Storage::BlobType::Meta,
                                 fmt::format("{:#018x}", stage.stage_key));
            config.store->Remove(Storage::BlobType::Spirv, blob);
            config.store->Remove(Storage::BlobType::Bin, SpirvMarkName(blob));
        }
    }
    return forgotten;
}

// Takes a refused pipeline out of every place a lookup could find it, provided one of its stages
// will be translated anew. Otherwise it stays in the map as refused.
bool PipelineCache::DropStoredGraphicsPipeline(const GraphicsPipeline* pipeline) {
    // Copied, because the key is still needed for the map after the pipeline has moved.
    const GraphicsPipelineKey dropped_key = pipeline->Key();
    if (!ForgetStoredStages(*pipeline, dropped_key.stage_keys,
                            GraphicsKeyName(dropped_key.Hash()))) {
        return false;
    }
    if (last_pipeline == pipeline) {
        last_pipeline = nullptr;
    }
    if (last_draw_pipeline == pipeline) {
        last_draw_pipeline = nullptr;
    }
    // Lookups compare these shortcuts before the map, so a slot left here would bring the refused
    // pipeline back.
    for (RecentPipeline& slot : recent) {
        if (slot.pipeline == pipeline) {
            slot = {};
        }
    }
    if (auto it = graphics_pipelines.find(dropped_key); it != graphics_pipelines.end()) {
        // Moved aside rather than destroyed: pointers to it may still be held, among them the
        // queued key records and seen_refusals.
        dropped_pipelines.push_back(std::move(it->second));
        graphics_pipelines.erase(it);
    }
    return true;
}

// As for graphics, but dispatches have no shortcut pointers to clear, only the map entry.
bool PipelineCache::DropStoredComputePipeline(const ComputePipeline* pipeline) {
    const ComputePipelineKey dropped_key = pipeline->Key();
    if (!ForgetStoredStages(*pipeline, ComputeStageKeys(dropped_key),
                            ComputeKeyName(dropped_key))) {
        return false;
    }
    if (auto it = compute_pipelines.find(dropped_key); it != compute_pipelines.end()) {
        dropped_pipelines.push_back(std::move(it->second));
        compute_pipelines.erase(it);
    }
    return true;
}

// Builds the key of a draw in steps (registers, stages, vertex formats, colour targets) and then
// looks for it where a hit is cheapest: the last pipeline, the few recent ones, the map. A key
// that is new makes a pipeline. The result still passes ReadyGraphicsPipeline, which may wait or
// give null.
const GraphicsPipeline* PipelineCache::LookUpGraphicsPipeline(const AmdGpu::RegisterFile& regs,
                                                              u64 indirect,
                                                              std::optional<u64> register_changes) {
    ++graphics_lookups;
    skip_reason.clear();
    not_ready = false;
    // Two 16-bit user data offsets packed into one value: 0x0000000500000003 gives 3 for the base
    // vertex and 5 for the base instance. Zero for both also lets StagesUnchanged take its short
    // way.
    indirect_user_data = {static_cast<u16>(indirect & 0xFFFF),
                          static_cast<u16>((indirect >> 32) & 0xFFFF)};
    const bool fast =
        fast_paths && !(ab_fast_paths && Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
    // The caller's token stands for the state of the registers. The same token as last time means
    // the register part of the key can be copied instead of read again. Without a token the memo
    // is marked invalid.
    if (fast && register_changes && key_memo_valid && key_memo_token == *register_changes) {
        key = key_memo;
        ++key_memo_hits;
    } else {
        key.Clear();
        FillRegisterKey(regs, key, DiagQuadTris());
        // Saved before the stages write their keys, masks and formats into the key, so a reused
        // memo holds the register part alone.
        key_memo = key;
        key_memo_token = register_changes.value_or(0);
        key_memo_valid = register_changes.has_value();
    }
    if (!RefreshGraphicsStages(regs) || !FillVertexFormats()) {
        return nullptr;
    }
    SampleSupport support;
    support.nv_mixed_samples = caps.nv_mixed_samples;
    support.amd_mixed_samples = caps.amd_mixed_samples;
    // Comes after the stages, as the colour targets are matched with what the pixel stage writes.
    FillColorTargetsAgainstFragment(regs, key, support, upscaler_scene, UpscalersOn());
    if (key_adjust) {
        key_adjust(key);
    }

    if (last_pipeline != nullptr && key == last_key) {
        return ReadyGraphicsPipeline(last_pipeline);
    }
    if (fast) {
        for (RecentPipeline& slot : recent) {
            if (slot.pipeline != nullptr && slot.key == key) {
                const GraphicsPipeline* hit = slot.pipeline;
                // The hit and the last pipeline change places, so two pipelines drawn in turn keep
                // being found without the map.
                slot.key = last_key;
                slot.pipeline = last_pipeline;
                last_key = key;
                last_pipeline = hit;
                return ReadyGraphicsPipeline(hit);
            }
        }
    }
    ++map_lookups;
    // Puts an empty entry into the map first. Each failing path below must erase it, or the next
    // draw with this key would find a null pipeline and use it.
    auto [it, inserted] = graphics_pipelines.try_emplace(key);
    if (inserted) {
        const u64 hash = key.Hash();
        for (std::size_t i = 0; i < Pipeline::StageCount; ++i) {
            if (infos[i] == nullptr) {
                continue;
            }
            // Graphics stages have no shared memory, hence the 0. The warning comes once per
            // program, while the draw is skipped with its reason each time.
            const std::string reason = StageLimitReason(*infos[i], 0, caps);
            if (!reason.empty()) {
                if (limit_logged.insert(infos[i]->pgm_hash).second) {
                    LOG_WARNING(Render_Vulkan, "{} shader {:#x} cannot run on this device: {}",
                                Shader::ShortNameOf(infos[i]->stage), infos[i]->pgm_hash, reason);
                }
                graphics_pipelines.erase(it);
                Skip(fmt::format("{} shader {:#x} cannot run on this device: {}",
                                 Shader::ShortNameOf(infos[i]->stage), infos[i]->pgm_hash, reason));
                return nullptr;
            }
        }
        LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", hash);
        try {
            const ThrowOnAssertScope throws;
            SerializationSupport support_record;
            it->second = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, driver_cache->Handle(), *layout_cache,
                caps, key, infos, runtime_infos, fetch_shader, modules, support_record,
                /*is_preloaded=*/false, config.async_compile ? compiler.get() : nullptr);
            if (config.module_observer) {
                for (const std::vector<u32>* words :
                     {&support_record.tess_control, &support_record.tess_eval,
                      &support_record.discard_fragment}) {
                    if (!words->empty()) {
                        config.module_observer(*words);
                    }
                }
            }
            // Only queued here: the record is written once the build is known to have succeeded.
            WriteGraphicsKey(*it->second, key, hash, support_record);
        } catch (const Common::AssertFailure& failure) {
            graphics_pipelines.erase(it);
            Skip(fmt::format("graphics pipeline {:#x}: {}", hash, ReportText(failure)));
            return nullptr;
        }
        ++pipelines_built;
    }
    // The pipeline that was last so far goes into the next slot in turn, replacing whatever stood
    // there.
    if (last_pipeline != nullptr) {
        recent[recent_cursor % recent.size()] = {last_key, last_pipeline};
        ++recent_cursor;
    }
    last_key = key;
    last_pipeline = it->second.get();
    return ReadyGraphicsPipeline(last_pipeline);
}

// Gives address expressions for the buffers of a vertex shader, from which their bounds can be
// worked out, or null when there are none to use. The program is translated a second time for
// this, once per hash, and the result is kept. A memo on each thread spares most calls the map and
// its lock.
const std::vector<Shader::BufferAddressExpr>*
PipelineCache::GetBufferBounds(const AmdGpu::RegisterFile& regs, const Shader::Info& stage_info,
                               bool draw_pipe_thread) {
    // Only the hardware vertex stage in the vertex role is described; local, export and evaluation
    // stages get nothing.
    if (stage_info.stage != HwStage::Vertex || stage_info.l_stage != SwStage::Vertex) {
        return nullptr;
    }
    using List = std::vector<Shader::BufferAddressExpr>;
    struct MemoEntry {
        u64 cache = 0; ///< the cache's serial: a later cache at the same address differs
        u64 hash = 0;
        const List* list = nullptr;
    };
    thread_local std::array<MemoEntry, 256> memo{};
    const u64 h = stage_info.pgm_hash;
    // Folds the hash into one of 256 entries. Another shader in the same entry just replaces it,
    // since the full hash and the cache's serial are compared.
    MemoEntry& entry = memo[((h >> 16) ^ h) % memo.size()];
    if (entry.cache == serial && entry.hash == h && entry.list != nullptr) {
        return entry.list;
    }
    std::unique_lock<std::mutex> lock{buffer_bounds_mutex, std::defer_lock};
    // Locked only in front_lookup mode. The lock is then held to the end, through the translation,
    // so the same shader is not described twice.
    if (front_lookup) {
        lock.lock();
    }
    // An entry holding null means that this was tried and came to nothing, and is returned as
    // such. It is not put into the thread's memo, which takes null as empty.
    if (const auto it = buffer_bounds.find(h); it != buffer_bounds.end()) {
        if (it->second) {
            entry = {serial, h, it->second.get()};
        }
        return it->second.get();
    }
    // In this mode the draw thread does not stop to translate: it goes without bounds until
    // another caller has made them.
    if (front_lookup && draw_pipe_thread) {
        return nullptr;
    }
    const u32 lo = SPI_SHADER_PGM_LO_VS;
    const u64 address = ProgramAddress(regs[lo], regs[lo + 1]);
    if (address == 0) {
        return nullptr;
    }
    const std::optional<BinaryInfo> binary = SearchBinaryInfo(memory, address);
    // The registers may hold another program than the one the stage info belongs to. Then nothing
    // is recorded, and a later call can try again.
    if (!binary || binary->hash != h || binary->length_bytes < 4 ||
        binary->length_bytes > MaxCodeBytes) {
        return nullptr;
    }
    ShaderParams params;
    params.user_data = std::span<const u32>{&regs.reg[lo + 4], 16};
    params.code_address = address;
    params.code_dwords = binary->length_bytes / 4;
    const std::optional<std::vector<u32>> code = ReadCode(params);
    if (!code) {
        return nullptr;
    }
    const s64 start = Common::SteadyNowNs();
    Shader::Info info;
    info.pgm_hash = h;
    info.stage = HwStage::Vertex;
    info.l_stage = SwStage::Vertex;
    info.CurrentSlot().user_data = params.user_data;
    info.CurrentSlot().base_address = address;
    const Shader::RuntimeInfo runtime = runtime_infos[static_cast<std::size_t>(SwStage::Vertex)];
    std::string not_described;
    auto list = std::make_unique<List>();
    {
        Shader::TranslationResult result =
            Shader::TranslateProgram(*code, pools, info, runtime, profile);
        if (result.Ok()) {
            try {
                const ThrowOnAssertScope throws;
                *list = Shader::DescribeBufferAddress(*result.program, info, &not_described);
            } catch (const Common::AssertFailure& failure) {
                not_described = ReportText(failure);
            }
        }
        result.program.reset();
        pools.ReleaseContents();
    }
    const double ms = static_cast<double>(Common::SteadyNowNs() - start) / 1e6;
    // Creates the map entry, still null, before the result is judged. If the buffer counts differ,
    // the null stays and the translation is not repeated. The expressions refer to the buffers of
    // this second translation, so they are usable only if both found the same number.
    auto& slot = buffer_bounds[h];
    if (info.buffers.size() != stage_info.buffers.size()) {
        LOG_WARNING(Render_Vulkan,
                    "Buffer bounds of vertex shader {:#x}: translated again with {} buffers "
                    "instead of {}, not used",
                    h, info.buffers.size(), stage_info.buffers.size());
        return nullptr;
    }
    LOG_INFO(Render_Vulkan,
             "Buffer bounds of vertex shader {:#x}: {} of {} buffers can be bounded, found in "
             "{:.1f} ms{}{}",
             h, list->size(), info.buffers.size(), ms, not_described.empty() ? "" : "; not ",
             not_described);
    slot = std::move(list);
    entry = {serial, h, slot.get()};
    return slot.get();
}

// Gets a dispatch's shader or pipeline under way before the dispatch itself is looked up.
// Depending on what exists it starts the first translation, a missing permutation or the pipeline
// build, and never waits. Errors are dropped silently, because the dispatch's own lookup reports
// them.
void PipelineCache::PrefetchCompute(std::span<const u32> cs) {
    // Pointless without threads to do the work, and with skip_writing_shaders on dispatches are
    // not waited for anyway.
    if (!prefetch || !translate_on_threads || skip_writing_shaders ||
        cs.size() < ComputeEnd - ComputeBase) {
        return;
    }
    const s64 now = Common::SteadyNowNs();
    // Counts over windows of 10 s. The totals are logged by the first call after the window's end,
    // and only if something was started.
    if (prefetch_window_start == 0) {
        prefetch_window_start = now;
    } else if (now - prefetch_window_start >= 10'000'000'000) {
        if (prefetched.shaders != 0 || prefetched.permutations != 0 || prefetched.pipelines != 0) {
            LOG_INFO(Render_Vulkan,
                     "Shader prefetch over 10 s: {} new compute shaders, {} permutations and {} "
                     "pipelines started ahead of their dispatches",
                     prefetched.shaders, prefetched.permutations, prefetched.pipelines);
        }
        prefetched = {};
        prefetch_window_start = now;
    }
    const u64 address =
        ProgramAddress(cs[COMPUTE_PGM_LO - ComputeBase], cs[COMPUTE_PGM_HI - ComputeBase]);
    if (address == 0) {
        return;
    }
    const std::optional<BinaryInfo> binary = SearchBinaryInfo(memory, address);
    if (!binary || binary->length_bytes < 4 || binary->length_bytes > MaxCodeBytes ||
        failed_programs.contains(binary->hash)) {
        return;
    }
    // A generic translation still waiting in the store is built instead.
    if (const auto generic = generic_computes.find(binary->hash);
        generic != generic_computes.end() && generic->second->store_words != 0) {
        StartGenericBuild(*generic->second, true);
        return;
    }
    // Overwrites the shared compute runtime info. That is harmless, as the dispatch's lookup
    // builds it again before use.
    if (!BuildComputeRuntimeInfo(cs)) {
        return;
    }
    ShaderParams params;
    params.user_data = cs.subspan(COMPUTE_USER_DATA_0 - ComputeBase, 16);
    params.code_address = address;
    params.code_dwords = binary->length_bytes / 4;
    params.hash = binary->hash;
    const Shader::Backend::Bindings bindings{};
    const auto it = programs.find(params.hash);
    // The last argument queues the job behind translations that lookups wait for. A program
    // already pending is left as it is.
    if (it == programs.end()) {
        if (pending_shaders.contains(params.hash)) {
            return;
        }
        std::optional<std::vector<u32>> code = ReadCode(params);
        if (!code) {
            return;
        }
        pending_shaders.emplace(params.hash,
                                StartTranslation(HwStage::Compute, SwStage::Compute, params,
                                                 std::move(*code), bindings, 0, nullptr, true));
        ++prefetched.shaders;
        return;
    }
    Program& program = *it->second;
    if (!program.in_flight.empty()) {
        CollectFinishedTranslations(program, params.hash);
    }
    Shader::Info& info = *program.info;
    // The calling thread's later lookups rely on its slot: it is put back afterwards.
    const Shader::UserDataSlot saved = info.CurrentSlot();
    const auto restore = [&] { info.CurrentSlot() = saved; };
    try {
        const ThrowOnAssertScope throws;
        Shader::UserDataSlot& slot = info.CurrentSlot();
        slot.user_data = params.user_data;
        slot.base_address = params.code_address;
        info.RefreshFlatBuf();
        const Shader::RuntimeInfo& runtime =
            runtime_infos[static_cast<std::size_t>(SwStage::Compute)];
        Shader::StageSpecialization specialization{info, runtime, bindings};
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < program.permutations.size(); ++i) {
            if (program.permutations[i].specialization.Valid(specialization)) {
                index = i;
                break;
            }
        }
        if (!index) {
            // Covers the specializations in flight, those kept for inline translation and those
            // that failed. Only one not among them has its code read and is started.
            const bool known =
                std::ranges::any_of(
                    program.in_flight,
                    [&](const auto& p) { return p->specialization->Valid(specialization); }) ||
                std::ranges::any_of(program.inline_only,
                                    [&](const auto& s) { return s.Valid(specialization); }) ||
                std::ranges::any_of(program.failed,
                                    [&](const auto& s) { return s.Valid(specialization); });
            std::optional<std::vector<u32>> code = known ? std::nullopt : ReadCode(params);
            if (code) {
                const u64 permutation = program.permutations.size() + program.in_flight.size();
                program.in_flight.push_back(StartTranslation(HwStage::Compute, SwStage::Compute,
                                                             params, std::move(*code), bindings,
                                                             permutation, &specialization, true));
                ++prefetched.permutations;
            }
            restore();
            return;
        }
        // The module exists, so only the pipeline is missing. It is put into the map under the key
        // the dispatch will use, and the dispatch then finds it finished or waits for the rest of
        // its build.
        const ComputePipelineKey compute_key = PermutationKey(params.hash, *index);
        if (!compute_pipelines.contains(compute_key) &&
            StageLimitReason(info, runtime.compute.shared_memory_size, caps).empty()) {
            compute_pipelines.emplace(
                compute_key, std::make_unique<ComputePipeline>(
                                 instance, scheduler, desc_heap, profile, driver_cache->Handle(),
                                 *layout_cache, caps, compute_key, info,
                                 program.permutations[*index].module, false, compiler.get()));
            ++pipelines_built;
            ++prefetched.pipelines;
        }
    } catch (const Common::AssertFailure&) {
        // A prefetch never reports: the dispatch's own lookup meets the same state.
    }
    restore();
}

// Finds or makes the pipeline of a dispatch. Null means the dispatch is skipped, with the reason
// set or not_ready. Unlike draws, dispatches are waited for whatever async_compile says, because
// later work may read what they write; skip_writing_shaders is the one exception.
const ComputePipeline* PipelineCache::LookUpComputePipeline(std::span<const u32> cs) {
    skip_reason.clear();
    not_ready = false;
    stage_skipped = false;
    infos.fill(nullptr);
    modules.fill(VK_NULL_HANDLE);
    // Checked first, since the registers below are indexed without further tests.
    if (cs.size() < ComputeEnd - ComputeBase) {
        Skip("too few compute registers");
        return nullptr;
    }
    const u64 address =
        ProgramAddress(cs[COMPUTE_PGM_LO - ComputeBase], cs[COMPUTE_PGM_HI - ComputeBase]);
    if (address == 0) {
        Skip("the dispatch has no compute program");
        return nullptr;
    }
    const std::optional<BinaryInfo> binary = SearchBinaryInfo(memory, address);
    if (!binary || binary->length_bytes < 4 || binary->length_bytes > MaxCodeBytes) {
        Skip(fmt::format("cs shader at {:#x} has no binary information block", address));
        return nullptr;
    }
    if (!BuildComputeRuntimeInfo(cs)) {
        const auto& size =
            runtime_infos[static_cast<std::size_t>(SwStage::Compute)].compute.workgroup_size;
        Skip(fmt::format("a thread group of {}x{}x{} threads, over the device's limits", size[0],
                         size[1], size[2]));
        return nullptr;
    }
    ShaderParams params;
    params.user_data = cs.subspan(COMPUTE_USER_DATA_0 - ComputeBase, 16);
    params.code_address = address;
    params.code_dwords = binary->length_bytes / 4;
    params.hash = binary->hash;
    Shader::Backend::Bindings bindings{};
    StageResult result;
    bool generic = false;
    // Programs with a generic translation are tried first. Success gives the key, module and info
    // that GetProgram would otherwise find.
    if (!generic_computes.empty()) {
        const GenericLookup lookup = GetGenericCompute(
            params, runtime_infos[static_cast<std::size_t>(SwStage::Compute)], bindings);
        // A generic program whose pipeline is gone cannot be built again without its module:
        // such a dispatch is translated the usual way.
        if (lookup.valid &&
            (lookup.module != VK_NULL_HANDLE || compute_pipelines.contains(lookup.key))) {
            result = {lookup.key, lookup.module, lookup.info};
            generic = true;
        } else {
            // The failed attempt may have advanced the bindings, and GetProgram must start from
            // zero.
            bindings = {};
        }
    }
    if (!generic) {
        result = GetProgram(HwStage::Compute, SwStage::Compute, params, bindings);
    }
    // Slot 0 serves the compute stage here; WriteComputeKey checks the info in it before queueing
    // the record.
    infos[0] = result.info;
    modules[0] = result.module;
    if (stage_skipped || result.info == nullptr) {
        return nullptr;
    }
    const ComputePipelineKey compute_key = result.key;
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (inserted && generic) {
        // Counted because the generic pipelines are meant to exist already; this one had to be
        // built while the game runs.
        ++generic_stats.built_in_game;
        it->second = std::make_unique<ComputePipeline>(
            instance, scheduler, desc_heap, profile, driver_cache->Handle(), *layout_cache, caps,
            compute_key, *result.info, result.module, /*is_preloaded=*/false, compiler.get());
        ++pipelines_built;
    } else if (inserted) {
        const std::string reason = StageLimitReason(
            *result.info,
            runtime_infos[static_cast<std::size_t>(SwStage::Compute)].compute.shared_memory_size,
            caps);
        if (!reason.empty()) {
            if (limit_logged.insert(params.hash).second) {
                LOG_WARNING(Render_Vulkan, "cs shader {:#x} cannot run on this device: {}",
                            params.hash, reason);
            }
            // The empty entry must go, for otherwise the next dispatch with this key would find it
            // and use a null pipeline.
            compute_pipelines.erase(it);
            Skip(fmt::format("cs shader {:#x} cannot run on this device: {}", params.hash, reason));
            return nullptr;
        }
        LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", U64KeyHash{}(compute_key));
        it->second = std::make_unique<ComputePipeline>(
            instance, scheduler, desc_heap, profile, driver_cache->Handle(), *layout_cache, caps,
            compute_key, *result.info, result.module, /*is_preloaded=*/false, compiler.get());
        WriteComputeKey(*it->second, compute_key);
        ++pipelines_built;
    }
    const ComputePipeline* pipeline = it->second.get();
    if (!pipeline->IsCompiled()) {
        if (skip_writing_shaders && !pipeline->IsPreloaded()) {
            skip_reason = "the pipeline is still being built";
            not_ready = true;
            return nullptr;
        }
        const s64 start = Common::SteadyNowNs();
        WaitForJob(*pipeline);
        const s64 elapsed = Common::SteadyNowNs() - start;
        if (elapsed >= 5'000'000) {
            LOG_INFO(Render_Vulkan, "Waited {:.1f} ms for compute pipeline {:#x} to build",
                     static_cast<double>(elapsed) / 1e6, params.hash);
        }
    }
    return pipeline;
}

} // namespace Render::Vk

namespace Render::Vk {

// Writes the profile as bytes in a fixed order, to be compared with the record in the store.
// Fields are put in one by one because the struct's padding could hold anything. Six words make 24
// bytes, the 38 flags one byte each, and zeros fill it up to 64. WarmUp clears the store when the
// result differs.
std::vector<u8> ProfileRecord(const Shader::Profile& p) {
    static_assert(sizeof(Shader::Profile) == 64, "Shader::Profile changed: update its record");
    std::vector<u8> bytes;
    bytes.reserve(64);
    const auto put = [&bytes](const auto& value) {
        const auto* raw = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(value));
    };
    for (const u32 word : {p.spirv_version, p.subgroup_size, p.max_shared_memory_size,
                           p.max_viewport_width, p.max_viewport_height, p.bda_page_bits}) {
        put(word);
    }
    for (const bool flag :
         {p.supports_native_16bit, p.supports_float64, p.supports_explicit_vertex_parameter,
          p.supports_fragment_barycentric, p.needs_manual_interpolation, p.needs_export_bias,
          p.supports_independent_denorm_modes, p.supports_independent_rounding_modes,
          p.supports_denorm_preserve_f16, p.supports_denorm_flush_f16,
          p.supports_round_to_zero_f16, p.supports_denorm_flush_f32, p.supports_round_to_zero_f32,
          p.supports_denorm_preserve_f64, p.supports_denorm_flush_f64,
          p.supports_round_to_zero_f64, p.supports_signed_zero_inf_nan_preserve_f16,
          p.supports_signed_zero_inf_nan_preserve_f32,
          p.supports_signed_zero_inf_nan_preserve_f64, p.supports_image_load_store_lod,
          p.supports_storage_read_without_format,
          p.supports_min_lod, p.supports_buffer_fp32_atomic_min_max,
          p.supports_image_fp32_atomic_min_max, p.supports_buffer_int64_atomics,
          p.supports_shared_int64_atomics, p.supports_workgroup_explicit_layout,
          p.supports_shader_clock, p.supports_stencil_export, p.supports_native_cube_calc,
          p.supports_trinary_minmax, p.needs_shared_memory_barriers, p.needs_buffer_offsets,
          p.needs_clip_distance_attribute, p.lower_left_origin, p.inline_fetch_shader,
          p.dump_shaders, p.direct_memory_access}) {
        bytes.push_back(flag ? 1 : 0);
    }
    bytes.resize(64, 0);
    return bytes;
}

namespace {

/// A stage whose walker has no description is not recorded (walker code is never stored).
bool Unrecordable(const Shader::Info* info) {
    return info != nullptr && info->srt_walker != nullptr && info->srt_walker_desc.empty();
}

/// The execution model of a software stage.
SpirvModel StageModel(SwStage stage) {
    // In the order of SwStage's values, which index it directly.
    static constexpr std::array<SpirvModel, 6> models{SpirvModel::Fragment,
                                                      SpirvModel::TessellationControl,
                                                      SpirvModel::TessellationEvaluation,
                                                      SpirvModel::Vertex,
                                                      SpirvModel::Geometry,
                                                      SpirvModel::GLCompute};
    return models[static_cast<std::size_t>(stage)];
}

/// Why a host stage a key record brings cannot be handed to the driver ("" when it can, or
/// when the record has none): the store's file is the user's, and these words carry no mark.
/// Words that passed already (in `checked`) are not validated again.
std::string HostStageProblem(const std::vector<u32>& words, SpirvModel model,
                             std::set<std::vector<u32>>& checked) {
    if (words.empty()) {
        return {};
    }
    // Tested each time, before the memo is asked: the same words might be brought for another
    // stage, and only their general validity is remembered.
    if (std::string problem = SpirvStageProblem(words, model); !problem.empty()) {
        return problem;
    }
    if (checked.contains(words)) {
        return {};
    }
    std::string problem = SpirvProblem(words);
    if (problem.empty()) {
        checked.insert(words);
    }
    return problem;
}

} // namespace

// Chooses what goes to the driver in place of a translation: a patch file first, then one of the
// program's own modules, then for pixel shaders the finer texture variant. Nothing means that the
// translation is used. The cached flag changes only the log line.
std::optional<std::vector<u32>> PipelineCache::Replacement(u64 hash, HwStage hw, u64 permutation,
                                                          std::span<const u32> translated,
                                                          bool cached) {
    std::optional<std::vector<u32>> words = ReadPatch(hash, hw, permutation, translated);
    if (!words) {
        words = GetOwnGameShader(config.own_game_shaders, hash, hw, translated,
                                 own_shader_features, *patch_scratch, config.host_pass_shader);
    }
    if (words) {
        if (cached) {
            LOG_INFO(Loader, "Loaded patch for cached {} shader {:#x}", Shader::ShortNameOf(hw),
                     hash);
        } else {
            LOG_INFO(Loader, "Loaded patch for {} shader {:#x}", Shader::ShortNameOf(hw), hash);
        }
        return words;
    }
    // At the epic texture quality the game's surface shaders sample finer detail.
    if (hw == HwStage::Fragment) {
        return EpicTextureShader(translated, Render::CurrentTextureQuality());
    }
    return std::nullopt;
}

bool PipelineCache::StoreOpen() const {
    return config.store != nullptr && config.store->IsOpen();
}

// Queues the record of a compute pipeline under its name. It keeps a pointer to the pipeline, so
// the pipeline may not be destroyed while the record waits.
void PipelineCache::WriteComputeKey(const ComputePipeline& pipeline,
                                    ComputePipelineKey compute_key) {
    if (!StoreOpen() || Unrecordable(infos[0])) {
        return;
    }
    pending_keys.push_back({&pipeline, ComputeKeyName(compute_key), ComputeStageKeys(compute_key),
                            MakeComputeKeyRecord(compute_key)});
}

void PipelineCache::WriteGraphicsKey(const GraphicsPipeline& pipeline,
                                     const GraphicsPipelineKey& graphics_key, u64 hash,
                                     const SerializationSupport& support) {
    // A pipeline with a stage that is not recorded could never be preloaded.
    if (!StoreOpen() || std::ranges::any_of(infos, Unrecordable)) {
        return;
    }
    pending_keys.push_back({&pipeline, GraphicsKeyName(hash), graphics_key.stage_keys,
                            MakeGraphicsKeyRecord(graphics_key, support)});
}

// Writes the records of pipelines whose build has ended and keeps the others queued. An entry
// leaves the queue at the first call after its build, written or not.
void PipelineCache::WriteBuiltKeys() {
    if (pending_keys.empty()) {
        return;
    }
    std::erase_if(pending_keys, [this](PendingKeyRecord& pending) {
        if (!pending.pipeline->IsCompiled()) {
            return false;
        }
        // A pipeline the driver refused leaves no record: no later start preloads it to be
        // refused again.
        if (!pending.pipeline->BuildFailed() && StoreOpen()) {
            config.store->WriteVector(Storage::BlobType::Key, pending.name, pending.record);
            NoteKeyRecord(pending.name, pending.stage_keys);
        }
        return true;
    });
}

// Counts for each stage key how many stored pipelines name it. ForgetStoredStages asks these
// counts before it deletes a stage's records. The old entry of the same name is taken out first,
// so writing a record twice does not count its stages twice.
void PipelineCache::NoteKeyRecord(const std::string& name, const std::array<u64, 6>& stage_keys) {
    ForgetKeyRecord(name);
    for (const u64 stage_key : stage_keys) {
        if (stage_key != 0) {
            ++stage_key_users[stage_key];
        }
    }
    stored_keys.emplace(name, stage_keys);
}

// Lowers the counts of the stages the record named. A count that reaches 0 is erased, so being
// present in stage_key_users is the same as being in use. An unknown name changes nothing.
void PipelineCache::ForgetKeyRecord(const std::string& name) {
    const auto it = stored_keys.find(name);
    if (it == stored_keys.end()) {
        return;
    }
    for (const u64 stage_key : it->second) {
        if (stage_key == 0) {
            continue;
        }
        if (const auto users = stage_key_users.find(stage_key);
            users != stage_key_users.end() && --users->second == 0) {
            stage_key_users.erase(users);
        }
    }
    stored_keys.erase(it);
}

// Stores a permutation: module words, mark and record. The words are the translation, not a patch.
// The callers pass none when the store is closed or nothing was handed out, and then nothing is
// written.
void PipelineCache::WriteStage(const Program& program, std::size_t index,
                               std::span<const u32> spirv) {
    if (!StoreOpen() || spirv.empty()) {
        return;
    }
    const Permutation& made = program.permutations[index];
    const u64 hash = program.info->pgm_hash;
    const u64 stage_key = PermutationKey(hash, index);
    // The record must describe the resources of this permutation, which are the program's only
    // when it has no info of its own.
    const Shader::Info& info = made.own_info ? *made.own_info : *program.info;
    std::optional<std::vector<u8>> record =
        MakeStageRecord(stage_key, index, made.specialization, made.bindings_out, info);
    if (!record) {
        return;
    }
    const std::string blob = SpirvBlobName(hash, index);
    config.store->WriteVector(Storage::BlobType::Spirv, blob,
                              std::vector<u32>(spirv.begin(), spirv.end()));
    // The translation's own module goes to the driver as it is: it carries the mark too.
    WriteSpirvMark(blob, stage_key, static_cast<u32>(info.l_stage), spirv);
    // Written after the words it belongs to. Loading starts from this record, so one that is
    // present had its module written before it.
    config.store->WriteVector(Storage::BlobType::Meta, fmt::format("{:#018x}", stage_key),
                              *record);
}

// Without marks nothing is written, and the module is validated again at the next start.
void PipelineCache::WriteSpirvMark(const std::string& blob, u64 stage_key, u32 stage,
                                   std::span<const u32> words) {
    if (!spirv_marks) {
        return;
    }
    const SpirvMarks::Mark mark = spirv_marks->Of(stage_key, stage, words);
    config.store->WriteVector(Storage::BlobType::Bin, SpirvMarkName(blob),
                              std::vector<u8>(mark.begin(), mark.end()));
}

// Keeps one stored pipeline's stages from being taken for those of the next record, which may have
// fewer.
void PipelineCache::ClearCurrentStages() {
    infos.fill(nullptr);
    modules.fill(VK_NULL_HANDLE);
    fetch_shader = nullptr;
}

// Brings one stage from the store into the program maps and the current stage slots. The words
// have to pass the header, validity, stage, mark and fit checks before a module is made. False
// means the pipeline is not preloaded; its shaders are translated when a draw needs them.
bool PipelineCache::LoadPipelineStage(std::span<const u8> bytes, std::size_t slot, SwStage stage) {
    std::optional<StageRecord> record = ParseStageRecord(bytes);
    if (!record || slot >= infos.size()) {
        return false;
    }
    // Copied out now, since the info they come from is moved away further down.
    const u64 hash = record->info->pgm_hash;
    const u64 index = record->permutation;
    const HwStage hw = record->info->stage;
    // A permutation index far past what a program makes, or a record filed under another
    // stage key, is damage.
    if (index >= 4096 || record->stage_key != PermutationKey(hash, index)) {
        return false;
    }
    // The record names the stage it serves, which must be the one its pipeline has it for.
    if (record->info->l_stage != stage) {
        return false;
    }
    std::vector<u32> words;
    const std::string blob = SpirvBlobName(hash, index);
    config.store->LoadVector(Storage::BlobType::Spirv, blob, words);
    // An empty blob stops here too. Five words and the magic number are the least the checks below
    // can work with.
    if (words.size() < 5 || words[0] != 0x07230203) {
        return false;
    }
    // The store is the user's file: only words this install wrote or validated in this record
    // skip the validator. A missing or foreign mark (an older store, another install's) means
    // one check, and a module that passes is marked for the next start.
    // A blob that passed earlier in this warm-up (a stage several pipelines share) has the same
    // bytes: the store does not change while it is preloaded.
    std::vector<u8> mark;
    if (spirv_marks) {
        config.store->LoadVector(Storage::BlobType::Bin, SpirvMarkName(blob), mark);
    }
    const u32 sw = static_cast<u32>(stage);
    const SpirvMarks::Verdict verdict = spirv_marks
                                            ? spirv_marks->Check(record->stage_key, sw, words, mark)
                                            : SpirvMarks::Verdict::NotOurs;
    // The full validation is the costly part. It is left out for words this install has marked and
    // for a blob that passed earlier in the same warm-up.
    const bool unchecked = verdict == SpirvMarks::Verdict::NotOurs && !checked_blobs.contains(blob);
    if (unchecked) {
        ++preloaded.validated;
        if (const std::string problem = SpirvProblem(words); !problem.empty()) {
            LOG_WARNING(Render_Vulkan,
                        "Cached {} shader {:#x} is not valid SPIR-V ({}): not loaded",
                        Shader::ShortNameOf(hw), hash, problem);
            return false;
        }
    }
    // A module valid on its own may be another stage's (blobs moved or swapped): checked
    // whatever the mark says.
    if (const std::string problem = SpirvStageProblem(words, StageModel(stage)); !problem.empty()) {
        LOG_WARNING(Render_Vulkan,
                    "Cached {} shader {:#x} is not a module of its stage ({}): not "
                    "loaded",
                    Shader::ShortNameOf(hw), hash, problem);
        return false;
    }
    // This install's mark of another record: the module was moved here with its mark. Valid
    // and of this stage, it is still another program's, so the stage is translated again.
    if (verdict == SpirvMarks::Verdict::AnotherRecord) {
        LOG_WARNING(Render_Vulkan,
                    "Cached {} shader {:#x} (permutation {}) is the module of another record: "
                    "not loaded, translated again",
                    Shader::ShortNameOf(hw), hash, index);
        return false;
    }
    // Valid and of its stage, a module this install did not make may still declare what its
    // pipeline lacks; one that fits is marked for the next start.
    if (unchecked) {
        if (const std::string problem = StoredStageFitProblem(slot, stage, *record, words);
            !problem.empty()) {
            LOG_WARNING(Render_Vulkan,
                        "Cached {} shader {:#x} (permutation {}) does not fit its pipeline ({}): "
                        "not loaded, translated again",
                        Shader::ShortNameOf(hw), hash, index, problem);
            return false;
        }
        // Reached only after every check has passed, so neither the list nor the new mark covers a
        // module that was refused.
        checked_blobs.insert(blob);
        WriteSpirvMark(blob, record->stage_key, sw, words);
    }
    if (!config.shader_dir.empty() &&
        std::find(config.dump_on_load.begin(), config.dump_on_load.end(), hash) !=
            config.dump_on_load.end()) {
        // The words exactly as loaded, before any patch or rewrite.
        const std::filesystem::path folder = config.shader_dir / "dumps";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string name =
            fmt::format("{:#018x}_{}_{}.spv", hash, index, static_cast<u32>(hw));
        if (const int error = Common::Host::WriteFileAtomically(
                folder / name,
                std::string_view{reinterpret_cast<const char*>(words.data()), words.size() * 4});
            error != 0) {
            LOG_WARNING(Render_Vulkan, "Couldn't write the shader dump {}: {}", name,
                        Common::Host::ErrnoText(error));
        }
    }
    // Replacements are applied to the stored translation at each start, so a changed patch folder
    // takes effect without clearing the store. The mark above was made for the words before this
    // step.
    if (std::optional<std::vector<u32>> replacement = Replacement(hash, hw, index, words, true)) {
        words = std::move(*replacement);
    }
    Shader::StageSpecialization& loaded = record->specialization;
    // The specialization holds only a span of the copy shader. It has to point at the kept words,
    // as the record is gone after this call.
    if (!record->copy_shader.empty()) {
        loaded.runtime.geometry.copy_shader = KeepCopyShader(std::move(record->copy_shader)).first;
    }
    auto it = programs.find(hash);
    if (it == programs.end()) {
        // The first stage loaded for a hash gives the program its shared info. record->info is
        // null from here on, which the test for an own info further down relies on.
        auto made = std::make_unique<Program>();
        made->info = std::move(record->info);
        it = programs.emplace(hash, std::move(made)).first;
    }
    Program& program = *it->second;
    loaded.info = program.info.get();
    VkShaderModule module = VK_NULL_HANDLE;
    // Several stored pipelines may share a stage. The slot filled by an earlier one is used again
    // if the two specializations accept each other both ways; otherwise the pipeline is left out,
    // as the index can mean only one of them.
    if (index < program.permutations.size() && program.permutations[index].module != nullptr) {
        Permutation& stored = program.permutations[index];
        if (!stored.specialization.Valid(loaded) || !loaded.Valid(stored.specialization)) {
            LOG_WARNING(Render_Vulkan,
                        "Cached permutation {} of {}_{:x} differs from the one loaded, skipping "
                        "preload",
                        index, Shader::ShortNameOf(hw), hash);
            return false;
        }
        module = stored.module;
    } else {
        if (config.module_observer) {
            config.module_observer(words);
        }
        module = CompileSPV(words, instance.GetDevice());
        if (module == VK_NULL_HANDLE) {
            return false;
        }
        owned_modules.push_back(module);
        MakeModuleName(module, hw, hash, index);
        // The index is part of the stage key, so the permutation must sit exactly there. Loading
        // index 3 first makes slots 0 to 2 empty; they match no lookup and are filled if their
        // records come later.
        while (program.permutations.size() <= index) {
            program.permutations.emplace_back();
        }
        Permutation& slot_made = program.permutations[index];
        // Lets ForgetStoredStages give this module up if the driver refuses to build with it.
        slot_made.from_store = true;
        if (record->info && !SameResourceLayout(*record->info, *program.info)) {
            slot_made.own_info = std::move(record->info);
        }
        slot_made.module = module;
        slot_made.specialization = std::move(loaded);
        slot_made.bindings_out = record->bindings_out;
        slot_made.fetch_shader = slot_made.specialization.fetch_shader;
    }
    const Permutation& used = program.permutations[index];
    // From here the stage looks to the pipeline's constructor like one bound by a draw: info,
    // module, runtime info and fetch shader are all in place.
    infos[slot] = used.own_info ? used.own_info.get() : program.info.get();
    modules[slot] = module;
    runtime_infos[slot] = used.specialization.runtime;
    if (used.fetch_shader) {
        fetch_shader = &*used.fetch_shader;
    }
    return true;
}

// Tells why a stored module does not fit its pipeline, or gives an empty string. It compares the
// module's interface with the descriptor layout, with the stages before and after it, and with the
// vertex attributes or colour targets at the two ends. For graphics it reads the member key, which
// the caller must have set to the pipeline's.
std::string PipelineCache::StoredStageFitProblem(std::size_t slot, SwStage stage,
                                                 const StageRecord& record,
                                                 std::span<const u32> words) {
    if (stage == SwStage::Compute) {
        return ComputeLayoutFitProblem(*record.info, words);
    }
    std::string problem;
    const std::optional<SpirvInterface> own = ReflectSpirv(words, problem, caps.interface_limits);
    if (!own) {
        return problem;
    }
    constexpr const auto& stage_bits = Pipeline::StageBits;
    BindingList bindings;
    // Runs on through all stages, so the others must be walked too: the first binding of a stage
    // depends on how many those before it use.
    u32 binding = 0;
    // The draw's other stages as the store holds them: their records lay out the rest of the
    // descriptor set (the stages' bindings follow each other in slot order, as the pipeline
    // lays them out), their modules are what this one takes from and hands to.
    std::array<std::optional<SpirvInterface>, 5> interfaces;
    interfaces[slot] = own;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        if (i == slot && record.info) {
            AppendStageBindings(*record.info, stage_bits[i], binding, bindings);
            continue;
        }
        // A zero key is a stage this pipeline does not have. It takes no bindings and no place in
        // the chain.
        if (key.stage_keys[i] == 0) {
            continue;
        }
        std::vector<u8> meta;
        config.store->LoadVector(Storage::BlobType::Meta,
                                 fmt::format("{:#018x}", key.stage_keys[i]), meta);
        const std::optional<StageRecord> other = ParseStageRecord(meta);
        if (!other || !other->info) {
            return fmt::format("the record of its pipeline's {} stage cannot be read",
                               StageShortName(static_cast<u32>(i)));
        }
        AppendStageBindings(*other->info, stage_bits[i], binding, bindings);
        std::vector<u32> other_words;
        config.store->LoadVector(Storage::BlobType::Spirv,
                                 SpirvBlobName(other->info->pgm_hash, other->permutation),
                                 other_words);
        interfaces[i] = ReflectSpirv(other_words, problem, caps.interface_limits);
        if (!interfaces[i]) {
            return fmt::format("the module of its pipeline's {} stage cannot be read",
                               StageShortName(static_cast<u32>(i)));
        }
    }
    problem = LayoutFitProblem(*own, {bindings.data(), bindings.size()}, stage_bits[slot],
                               PushConstantSize);
    if (!problem.empty()) {
        return problem;
    }
    // The stages in the order they run; this one takes from the one before it (the vertex
    // stage from the vertex attributes) and hands to the one after.
    static constexpr std::array<std::size_t, 5> order{3, 1, 2, 4, 0};
    // Only the stages present. With a vertex and a pixel stage the chain is 3, 0, and the two are
    // neighbours although slots 1, 2 and 4 lie between them in the order.
    std::vector<std::size_t> chain;
    for (const std::size_t i : order) {
        if (interfaces[i]) {
            chain.push_back(i);
        }
    }
    const auto at = std::find(chain.begin(), chain.end(), slot);
    // The first stage has no predecessor, so its inputs must be vertex attributes: with 3
    // attributes, locations 0 to 2 are allowed. Without a fetch shader any input is a misfit.
    if (at != chain.begin()) {
        problem = StageLinkProblem(*interfaces[*(at - 1)], *own);
    } else {
        const auto& fetch = record.specialization.fetch_shader;
        const std::size_t attributes = fetch ? fetch->attributes.size() : 0;
        for (const SpirvInterface::Variable& input : own->inputs) {
            if (input.location >= attributes) {
                return fmt::format("input at location {} is not one of the {} vertex attributes",
                                   input.location, attributes);
            }
        }
    }
    if (problem.empty() && at + 1 != chain.end()) {
        problem = StageLinkProblem(*own, *interfaces[*(at + 1)]);
    }
    if (problem.empty() && stage == SwStage::Fragment) {
        // Each output needs a target below the count in the key; location 2 needs at least 3
        // attachments.
        for (const SpirvInterface::Variable& output : own->outputs) {
            if (output.location >= key.num_color_attachments) {
                return fmt::format("output at location {} has no colour target ({} of them)",
                                   output.location, key.num_color_attachments);
            }
        }
    }
    return problem;
}

// Makes one stored pipeline: parses its key record, loads every stage it names, then builds it on
// the compiler threads. Anything that fails leaves this pipeline out and the warm-up goes on. The
// stage slots are cleared on each way out after they were used.
void PipelineCache::WarmUpEntry(std::vector<u8>&& bytes) {
    ++preloaded.records;
    const s64 now = Common::SteadyNowNs();
    // Lets the host handle its events about every 50 ms, so that a long warm-up does not make the
    // program seem dead.
    if (now - last_pump > 49'999'999) {
        last_pump = now;
        if (config.store_config.pump_events) {
            config.store_config.pump_events();
        }
    }
    const std::optional<KeyRecord> record = ParseKeyRecord(bytes);
    if (!record) {
        return;
    }
    // Every record names its stages, loaded or not: a stage's records go with the last one.
    if (record->kind == ComputeRecordKind) {
        NoteKeyRecord(ComputeKeyName(record->compute_key), ComputeStageKeys(record->compute_key));
    } else {
        NoteKeyRecord(GraphicsKeyName(record->graphics_key.Hash()),
                      record->graphics_key.stage_keys);
    }
    ClearCurrentStages();
    // The stage record is looked up by its key. A missing one means that the pipeline cannot be
    // made.
    const auto load_stage = [this](u64 stage_key, std::size_t slot, SwStage stage) {
        std::vector<u8> meta;
        config.store->LoadVector(Storage::BlobType::Meta, fmt::format("{:#018x}", stage_key),
                                 meta);
        return !meta.empty() && LoadPipelineStage(meta, slot, stage);
    };
    // The store may hold stages this device's caps do not allow. They are turned down without a
    // log line, as a draw that needs them gives the reason.
    const auto within_limits = [this](u32 shared_memory) {
        for (const Shader::Info* info : infos) {
            if (info != nullptr && !StageLimitReason(*info, shared_memory, caps).empty()) {
                return false;
            }
        }
        return true;
    };
    try {
        const ThrowOnAssertScope throws;
        if (record->kind == ComputeRecordKind) {
            const ComputePipelineKey compute_key = record->compute_key;
            if (!load_stage(compute_key, 0, SwStage::Compute) ||
                !within_limits(runtime_infos[0].compute.shared_memory_size)) {
                ClearCurrentStages();
                return;
            }
            // A second record with the same key finds the entry there already and is not counted
            // as loaded.
            auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
            if (inserted) {
                it->second = std::make_unique<ComputePipeline>(
                    instance, scheduler, desc_heap, profile, driver_cache->Handle(),
                    *layout_cache, caps, compute_key, *infos[0], modules[0],
                    /*is_preloaded=*/true, compiler.get());
                ++preloaded.loaded;
            }
            ClearCurrentStages();
            return;
        }
        // Set before any stage is loaded, because StoredStageFitProblem takes the other stages and
        // the number of colour targets from it.
        key = record->graphics_key;
        for (std::size_t i = 0; i < key.stage_keys.size(); ++i) {
            if (key.stage_keys[i] != 0 &&
                !load_stage(key.stage_keys[i], i, static_cast<SwStage>(i))) {
                ClearCurrentStages();
                return;
            }
        }
        if (!within_limits(0)) {
            ClearCurrentStages();
            return;
        }
        // Stages the host made for the pipeline itself travel inside the key record, without a
        // mark, so they are checked here every time.
        for (const auto& [words, model] :
             {std::pair{&record->support.tess_control, SpirvModel::TessellationControl},
              std::pair{&record->support.tess_eval, SpirvModel::TessellationEvaluation},
              std::pair{&record->support.discard_fragment, SpirvModel::Fragment}}) {
            if (const std::string problem = HostStageProblem(*words, model, checked_host_stages);
                !problem.empty()) {
                LOG_WARNING(Render_Vulkan,
                            "A cached pipeline's own stage cannot be used ({}): "
                            "not loaded",
                            problem);
                ClearCurrentStages();
                return;
            }
        }
        auto [it, inserted] = graphics_pipelines.try_emplace(key);
        if (inserted) {
            // A copy, as the constructor may write to its argument and the parsed record is const.
            SerializationSupport support = record->support;
            try {
                it->second = std::make_unique<GraphicsPipeline>(
                    instance, scheduler, desc_heap, profile, driver_cache->Handle(),
                    *layout_cache, caps, key, infos, runtime_infos, fetch_shader, modules,
                    support, /*is_preloaded=*/true, compiler.get());
                ++preloaded.loaded;
            } catch (...) {
                // Removes the empty entry before the failure is passed on to the handler below; a
                // later draw with this key must not find a null pipeline.
                graphics_pipelines.erase(it);
                throw;
            }
        }
    } catch (const Common::AssertFailure& failure) {
        LOG_WARNING(Render_Vulkan, "A cached pipeline cannot be made: {}", ReportText(failure));
    }
    ClearCurrentStages();
}

// Opens the store and, if it was made by this build with this device profile, makes its pipelines
// ahead of the game. A store with other stamps is emptied and stamped anew. With no store, or one
// that does not open, it does nothing.
void PipelineCache::WarmUp() {
    Storage::DataBase* const db = config.store;
    if (db == nullptr) {
        return;
    }
    db->Open(config.store_config);
    if (!db->IsOpen()) {
        return;
    }
    // The key is kept outside the Cache folder: a copied store, pack or Cache folder does not
    // bring it.
    spirv_marks = SpirvMarks::Open(config.mark_key_dir);
    std::vector<u8> stored_profile;
    std::vector<u8> stored_revision;
    db->LoadVector(Storage::BlobType::Bin, "profile", stored_profile);
    db->LoadVector(Storage::BlobType::Bin, "revision", stored_revision);
    const std::vector<u8> current_profile = ProfileRecord(profile);
    const std::string_view revision = RevisionString();
    const std::vector<u8> current_revision(revision.begin(), revision.end());
    // Both stamps have to match exactly. Translations depend on the translator's revision and on
    // the profile, so records under another stamp could not be used.
    if (stored_revision == current_revision && stored_profile == current_profile) {
        const s64 start = Common::SteadyNowNs();
        last_pump = start;
        preloaded = {};
        // The warm-up is sampled under a name of its own, on whatever thread runs it.
        Common::Sampler::Add("warmup");
        // Takes the name out again on every way out of this block, exceptions included.
        struct Unregister {
            ~Unregister() { Common::Sampler::Remove("warmup"); }
        } const unregister;
        db->ForEach(Storage::BlobType::Key,
                    [this](std::vector<u8>&& bytes) { WarmUpEntry(std::move(bytes)); });
        // Both lists rely on the store not changing during the preload. From here on it may, so
        // they are emptied.
        checked_blobs = {};
        checked_host_stages = {};
        instance.LogVramAt("pipelines preloaded");
        LOG_INFO(Render, "Preloaded {} pipelines in {:.1f} s", preloaded.loaded,
                 static_cast<double>(Common::SteadyNowNs() - start) / 1e9);
        LOG_DEBUG(Render,
                  "{} stored modules checked by the validator, the others carried this "
                  "install's mark",
                  preloaded.validated);
        // Every record counts, including those that did not parse, so the difference is what was
        // left out for whatever reason.
        if (preloaded.loaded < preloaded.records) {
            LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                        preloaded.records - preloaded.loaded);
        }
        db->FinishPreload();
        if (config.wait_for_preload) {
            const s64 wait_start = Common::SteadyNowNs();
            // The builds no compiler thread has taken yet are made here first, so this thread
            // never waits for one build while others are still queued; then it waits for what
            // the threads are still making.
            for (auto& [graphics_key, pipeline] : graphics_pipelines) {
                pipeline->TryRunCompile();
            }
            for (auto& [compute_key, pipeline] : compute_pipelines) {
                pipeline->TryRunCompile();
            }
            for (auto& [graphics_key, pipeline] : graphics_pipelines) {
                pipeline->WaitForCompile();
            }
            for (auto& [compute_key, pipeline] : compute_pipelines) {
                pipeline->WaitForCompile();
            }
            // What the driver refused to make from the store is dropped now, not at its draw.
            std::vector<const Pipeline*> failed;
            for (const auto& [graphics_key, pipeline] : graphics_pipelines) {
                if (pipeline->BuildFailed()) {
                    failed.push_back(pipeline.get());
                }
            }
            for (const auto& [compute_key, pipeline] : compute_pipelines) {
                if (pipeline->BuildFailed()) {
                    failed.push_back(pipeline.get());
                }
            }
            for (const Pipeline* pipeline : failed) {
                // Marked as seen, so that a draw which still meets this pipeline does not go
                // through its stages once more.
                seen_refusals.insert(pipeline);
                if (pipeline->IsCompute()) {
                    DropStoredComputePipeline(static_cast<const ComputePipeline*>(pipeline));
                } else {
                    DropStoredGraphicsPipeline(static_cast<const GraphicsPipeline*>(pipeline));
                }
            }
            LOG_INFO(Render, "Finished warming {} cached pipelines before gameplay, waited {:.1f} s",
                     preloaded.loaded,
                     static_cast<double>(Common::SteadyNowNs() - wait_start) / 1e9);
        }
        return;
    }
    // Another build's or device's records, or a store without its stamp: start over. A first
    // start (nothing stored) has nothing to clear.
    bool stored_anything = !stored_profile.empty() || !stored_revision.empty();
    if (!stored_anything) {
        for (const auto type :
             {Storage::BlobType::Key, Storage::BlobType::Meta, Storage::BlobType::Spirv}) {
            db->ForEach(type, [&stored_anything](std::vector<u8>&&) { stored_anything = true; });
        }
    }
    if (stored_anything) {
        LOG_INFO(Render, "Pipeline cache was made by another build or GPU, rebuilding it");
        db->Clear();
    }
    db->FinishPreload();
    // The stamps go in after the clearing, which would remove them. From now on the records
    // written in this run belong to them.
    db->WriteVector(Storage::BlobType::Bin, "profile", current_profile);
    db->WriteVector(Storage::BlobType::Bin, "revision", current_revision);
}

} // namespace Render::Vk
