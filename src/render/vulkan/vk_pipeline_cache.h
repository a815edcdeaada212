#pragma once

// The one object that turns the console GPU's shader and state registers into Vulkan
// pipelines: each bound stage is found by its shader hash and translated once per distinct
// specialisation (its permutations), the graphics and compute keys name the pipelines, and
// the pipelines are built on the calling thread or on the compiler threads.

#include "common/types.h"
#include "render/cache_storage.h"
#include "render/vulkan/vk_compute_pipeline.h"
#include "render/vulkan/vk_generic_compute.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_own_game_shaders.h"
#include "render/vulkan/vk_patch_scratch.h"
#include "render/vulkan/vk_pipeline_caps.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_shader_variant.h"
#include "render/vulkan/vk_spirv_mark.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/frontend/buffer_address.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/translator_pools.h"
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace AmdGpu {
class GuestMemory;
class Liverpool;
struct RegisterFile;
} // namespace AmdGpu

namespace Render::Vk {

class DriverPipelineCache;
struct StageRecord;
class Instance;
class Scheduler;

/// Hexadecimal program hashes separated by commas ("0x" allowed before each); the list ends at
/// the first character after a number that is not a comma.
[[nodiscard]] std::vector<u64> ParseShaderHashList(std::string_view text);
/// The programs whose modules are dumped each time they are loaded from the store
/// (VANTOR_DUMP_SHADER, read once).
[[nodiscard]] const std::vector<u64>& LoadedShaderDumpList();

/// What the cache takes from the program's settings (the caller reads them).
struct PipelineCacheConfig {
    /// Holds driver_pipelines.bin and the patch and dumps folders; empty: no files at all.
    std::filesystem::path shader_dir;
    /// Pipelines build on the compiler threads and draws may go on without them.
    bool async_compile = true;
    /// Write each translated stage's code and SPIR-V to the dumps folder.
    bool dump_shaders = false;
    /// Replace a stage by its file in the patch folder when there is one.
    bool patch_shaders = false;
    /// Compiler threads; unset: from the number of logical processors.
    std::optional<u32> compiler_threads;
    /// Puts the user's translator switches into the profile (Core::ApplyTranslatorSwitches).
    std::function<void(Shader::Profile&)> apply_switches;
    /// Runs the command processor's ordered commands while a thread waits for a pipeline
    /// (empty: nothing to serve).
    std::function<void()> serve_ordered_commands;
    /// Sees the words of every SPIR-V module the cache makes (tests validate them).
    std::function<void(std::span<const u32>)> module_observer;
    /// The store the cache writes what it builds into and, at construction, preloads the
    /// pipelines of an earlier run from (null: none). Opened with store_config; closed by the
    /// cache's destruction, which writes everything queued.
    Storage::DataBase* store = nullptr;
    Storage::StoreConfig store_config;
    /// The folder of this install's key for the stored modules' marks (the user's Engine
    /// folder). Kept apart from the Cache folder, so that a store, a pack or the whole Cache
    /// folder handed on to another player never carries it. Empty: no marks, every stored
    /// module is validated at each start.
    std::filesystem::path mark_key_dir;
    /// The construction waits until the preloaded pipelines are built.
    bool wait_for_preload = true;
    /// The program's own modules for chosen game shaders.
    std::span<const OwnGameShader> own_game_shaders = BuiltInOwnGameShaders();
    /// Hand every module made on the lookup thread to the debug state (the shader_collect
    /// setting).
    bool collect_shaders = false;
    /// The game's folder: the compute shaders in its archives are prepared ahead of time at
    /// construction (empty or no folder, as for a game run from an archive file: none are).
    std::filesystem::path game_dir;
    /// Threads that prepare them (unset: all hardware threads but one).
    std::optional<u32> prep_threads;
    /// Programs whose SPIR-V is written to the dumps folder as it is loaded from the store.
    std::vector<u64> dump_on_load = LoadedShaderDumpList();
    /// Whether a host pass draws a pixel shader (the rasterizer's registry; null: none does).
    bool (*host_pass_shader)(u64) = nullptr;
    /// Takes capabilities of the device away before anything reads them, so that the paths
    /// of devices without them run here (tests).
    std::function<void(PipelineDeviceCaps&)> mask_caps;
};

/// The build's revision and the translation features its records depend on; a store stamped
/// with another is cleared.
[[nodiscard]] std::string_view RevisionString();

/// The parameters of one stage lookup.
struct ShaderParams {
    std::span<const u32> user_data; ///< the stage's 16 user-data registers
    u64 code_address = 0;
    u32 code_dwords = 0;
    u64 hash = 0;
};

/// Where a program's binary information block puts its length and hash.
struct BinaryInfo {
    u32 length_bytes = 0;
    u64 hash = 0;
};

/// The binary information block of the code at `address`: behind the code when the first word
/// is the marker, else the first "OrbShdr" at a dword offset below 64 KiB. Nothing when there
/// is none or the memory cannot be read.
[[nodiscard]] std::optional<BinaryInfo> SearchBinaryInfo(AmdGpu::GuestMemory& memory, u64 address);

/// The output slot groups of PA_CL_VS_OUT_CNTL (miscellaneous vector, then the two clip and
/// cull vectors, in that order without gaps); the number of groups filled.
u32 GatherVsOutputSlots(std::array<Shader::VsOutputMap, 4>& groups, u32 vs_out_cntl);

/// What one lookup of a watched game pixel shader found: its program's stage information and
/// the user-data registers it was bound with.
struct UpscalerTapRecord {
    const Shader::Info* info = nullptr;
    u64 user_data = 0;
};

/// A game pixel shader the upscalers and the presenter look for, as the last lookup of it
/// found it. Written by the lookup threads, read by others without a lock: each write
/// publishes one whole record, so a reader sees the info and user data of one lookup, never
/// one of each. A record is never freed while the tap lives (a pair seen again takes its
/// record back), so a pointer a reader loaded stays valid for the tap's life.
class UpscalerTap {
public:
    /// The record of the last lookup; null before the first.
    [[nodiscard]] const UpscalerTapRecord* Load() const {
        return current.load(std::memory_order_acquire);
    }
    /// Makes {info, user data} the current record.
    void Publish(const Shader::Info* info, u64 user_data);

private:
    std::atomic<const UpscalerTapRecord*> current{nullptr};
    std::mutex writing;
    std::map<std::pair<const Shader::Info*, u64>, UpscalerTapRecord> records;
};

class PipelineCache {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::GuestMemory& memory,
                  u32 buffer_page_shift, PipelineCacheConfig config);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    /// The pipeline of a draw with these registers (the snapshot the calling thread replays or
    /// the live ones), or null when the draw must be skipped (LastSkipReason says why).
    /// `indirect` holds the base-vertex user-data place in bits 0-15 and the start-instance
    /// place in bits 32-47 (0 for direct draws). `register_changes` is the command processor's
    /// count of register writes that changed a value, as it stands for `regs`, given by a thread
    /// outside the draw pipe: while it stays the same (and fast paths are on) the key's
    /// register part is not worked out again. Nothing (a draw-pipe thread, a replayed
    /// snapshot) works it out and forgets the memo.
    const GraphicsPipeline* GetGraphicsPipeline(const AmdGpu::RegisterFile& regs, u64 indirect = 0,
                                                std::optional<u64> register_changes = {});
    /// The pipeline of a dispatch with the compute queue's 80 registers, or null to skip it.
    const ComputePipeline* GetComputePipeline(std::span<const u32> compute_regs);

    /// Whether the stages of hardware stages `mask` (bit h: stage h) would bind to exactly what
    /// `pipeline` was built with, so a repeated draw can reuse it without a lookup: false when
    /// it is not the last draw's pipeline, the last lookup was indirect, the device builds
    /// vertex input statically, or any stage's program, permutation or bindings changed (which
    /// also forgets the last draw's pipeline). Fills the stage infos and modules on success.
    bool StagesUnchanged(const AmdGpu::RegisterFile& regs, const GraphicsPipeline* pipeline,
                         u32 mask);
    /// The pipeline the rasterizer drew with last (StagesUnchanged compares against it).
    void SetLastDrawPipeline(const GraphicsPipeline* pipeline) { last_draw_pipeline = pipeline; }
    [[nodiscard]] const GraphicsPipeline* LastDrawPipeline() const { return last_draw_pipeline; }
    /// The renderer's fast-path switch (on at start): off, each lookup compares only the
    /// previous key before the map.
    void SetFastPaths(bool on) { fast_paths = on; }
    /// How many lookups the map answered (counted for the fast paths' tests and reports).
    [[nodiscard]] u64 MapLookups() const { return map_lookups; }
    /// How many graphics lookups were asked for, however they were answered.
    [[nodiscard]] u64 GraphicsLookups() const { return graphics_lookups; }
    /// How many lookups took the key's register part from the memo.
    [[nodiscard]] u64 KeyMemoHits() const { return key_memo_hits; }
    /// How many times a geometry stage's copy shader was read from guest memory.
    [[nodiscard]] u64 CopyShaderReads() const { return copy_shader_reads; }

    /// The game wrote a compute program's address ahead of its dispatch (the compute queue's
    /// registers as they stand): its translation, the permutation these registers need or its
    /// pipeline is started on the compiler threads behind the lookups, so the dispatch finds
    /// it done. Never waits. Does nothing unless new stages are translated on the threads.
    void PrefetchCompute(std::span<const u32> compute_regs);
    struct PrefetchCounts {
        u32 shaders = 0;
        u32 permutations = 0;
        u32 pipelines = 0;
    };
    /// What the prefetch started in its current report window.
    [[nodiscard]] PrefetchCounts Prefetched() const { return prefetched; }

    /// The buffers of a vertex stage whose addresses the rasterizer can bound, worked out
    /// once per shader by translating it again from the registers that still name it; null
    /// for other stages, for a shader without such buffers and, with front lookups, on a
    /// draw-pipe thread before the lookup thread answered. The list lives as long as the cache.
    const std::vector<Shader::BufferAddressExpr>* GetBufferBounds(const AmdGpu::RegisterFile& regs,
                                                                  const Shader::Info& info,
                                                                  bool draw_pipe_thread = false);
    /// Pipelines are looked up ahead on the command processor's thread while draw workers may
    /// ask for buffer bounds (set by the rasterizer after construction).
    void SetFrontLookup(bool on) { front_lookup = on; }

    /// Why the last lookup gave no pipeline ("" when it gave one, or when a translation runs).
    [[nodiscard]] const std::string& LastSkipReason() const { return skip_reason; }
    /// The last lookup gave no pipeline because a translation or a build it waits for still
    /// runs: a later lookup finds it.
    [[nodiscard]] bool LastLookupNotReady() const { return not_ready; }

    /// The stage information and modules of the last lookup, by software stage.
    [[nodiscard]] const std::array<const Shader::Info*, 6>& Infos() const { return infos; }
    [[nodiscard]] const std::array<VkShaderModule, 6>& Modules() const { return modules; }
    [[nodiscard]] const std::array<Shader::RuntimeInfo, 6>& RuntimeInfos() const {
        return runtime_infos;
    }
    [[nodiscard]] const GraphicsPipelineKey& CurrentKey() const { return key; }

    void SaveDriverCache();

    /// What the construction preloaded from the store.
    struct PreloadCounts {
        u32 records = 0;   ///< key records visited
        u32 loaded = 0;    ///< pipelines made from them
        u32 validated = 0; ///< stored modules the validator checked (without this install's mark)
    };
    [[nodiscard]] PreloadCounts Preloaded() const { return preloaded; }

    /// What the construction prepared of the game's compute shaders.
    struct GenericCounts {
        u32 ready = 0;      ///< published
        u32 deferred = 0;   ///< of them, built when first used
        bool from_store = false;
        u32 images = 0;     ///< left to the usual way as they use images
        u32 memory_reads = 0; ///< ... as they read memory outside their user data
        u32 failed = 0;     ///< could not be translated ahead
    };
    [[nodiscard]] const GenericCounts& GenericPrepared() const { return generic_prepared; }
    /// Dispatches that took a generic translation, and those refused one (registers, buffers),
    /// since the last report.
    struct GenericStats {
        u64 used = 0;
        u64 registers_differ = 0;
        u64 buffers = 0;
        u64 built_in_game = 0;
    };
    [[nodiscard]] const GenericStats& GenericDispatchStats() const { return generic_stats; }

    [[nodiscard]] const Shader::Profile& GetProfile() const { return profile; }
    [[nodiscard]] const PipelineDeviceCaps& Caps() const { return caps; }
    [[nodiscard]] DescriptorHeap& GetDescHeap() { return desc_heap; }
    [[nodiscard]] const PatchScratch& Scratch() const { return *patch_scratch; }
    [[nodiscard]] PipelineCompiler& Compiler() { return *compiler; }
    [[nodiscard]] u32 PipelinesBuilt() const { return pipelines_built; }
    [[nodiscard]] std::size_t ProgramCount() const { return programs.size(); }
    /// Permutations of the program with this hash (0 when it is not known).
    [[nodiscard]] std::size_t PermutationCount(u64 hash) const;
    /// Whether new stages are translated on the compiler threads.
    [[nodiscard]] bool TranslatesOnThreads() const { return translate_on_threads; }

    /// Whether a draw or dispatch of this stage must wait for its translation: compute
    /// stages always, others when their code writes memory (buffer and image stores and
    /// atomics, data-share instructions on the global share) before its end. Answered once
    /// per shader.
    bool MustRun(Shader::HwStage stage, u64 hash, std::span<const u32> code);

    /// The scene colour target the upscaler resolve recorded (0 for none); draws into it keep
    /// their alpha for the upscaler.
    void SetUpscalerSceneTarget(u64 address) { upscaler_scene = address; }

    /// The watched pixel shaders as the lookups found them. A: the scene's shader 0xA6D23116;
    /// B: 0x947B9A11; C: 0x961C93BA (rewritten only when its user data moved). Their records
    /// point at this cache's programs and live as long as the cache.
    [[nodiscard]] const UpscalerTap& UpscalerTapA() const { return tap_a; }
    [[nodiscard]] const UpscalerTap& UpscalerTapB() const { return tap_b; }
    [[nodiscard]] const UpscalerTap& UpscalerTapC() const { return tap_c; }

    /// Tests: changes every graphics key once it is filled from the registers, before the
    /// pipeline is looked up, for keys no register state gives (null: none). Set it before
    /// the lookups it should see.
    void SetKeyAdjustForTest(std::function<void(GraphicsPipelineKey&)> adjust) {
        key_adjust = std::move(adjust);
    }

private:
    struct Permutation {
        VkShaderModule module = VK_NULL_HANDLE;
        Shader::StageSpecialization specialization;
        Shader::Backend::Bindings bindings_out{}; ///< the counters after the stage
        std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
        /// The permutation's own information when its resources are laid out otherwise than
        /// the program's first translation (e.g. a pixel stage first translated with colour
        /// writes off, whose reads were left out): it is bound by this one.
        std::unique_ptr<Shader::Info> own_info;
        /// Made from the store's module (not translated in this run).
        bool from_store = false;
    };
    /// A translation on a compiler thread; the job alone writes it until it is done.
    struct PendingShader {
        PipelineCompileJobRef job;
        bool is_new = false;
        bool prefetched = false; ///< a compute stage started by the prefetch
        Shader::HwStage hw{};
        u64 hash = 0;
        std::array<u32, 16> user_data{};
        std::unique_ptr<Shader::Info> info;
        Shader::RuntimeInfo runtime{};
        Shader::Backend::Bindings bindings_in{};
        Shader::Backend::Bindings bindings_out{};
        std::vector<u32> code;
        u64 permutation = 0;
        std::optional<Shader::StageSpecialization> specialization;
        std::vector<u32> spirv;
        /// The translation's words when spirv holds a rewrite of them (empty otherwise).
        std::vector<u32> translated;
        VkShaderModule module = VK_NULL_HANDLE;
        bool stale = false;
        std::string error; ///< why it could not be translated
        [[nodiscard]] std::span<const u32> TranslatedWords() const {
            return translated.empty() ? spirv : translated;
        }
    };
    struct Program {
        std::unique_ptr<Shader::Info> info;
        std::deque<Permutation> permutations;
        std::vector<std::unique_ptr<PendingShader>> in_flight;
        /// Specialisations whose translation on a thread came out stale or failed: made
        /// inline from then on.
        std::vector<Shader::StageSpecialization> inline_only;
        /// Specialisations that could not be translated: skipped at once.
        std::vector<Shader::StageSpecialization> failed;
        /// Why the stage cannot run on this device ("" when it can), found once.
        std::string unusable;
        bool unusable_logged = false;
    };
    struct StageResult {
        u64 key = 0;
        VkShaderModule module = VK_NULL_HANDLE;
        const Shader::Info* info = nullptr;
    };

    StageResult GetProgram(Shader::HwStage hw, Shader::SwStage sw, const ShaderParams& params,
                           Shader::Backend::Bindings& bindings);
    std::unique_ptr<PendingShader>
    StartTranslation(Shader::HwStage hw, Shader::SwStage sw, const ShaderParams& params,
                     std::vector<u32> code, Shader::Backend::Bindings bindings, u64 permutation,
                     const Shader::StageSpecialization* specialization, bool prefetched = false);
    void TranslateShader(PendingShader& pending);
    void WaitForMustRun(PipelineCompileJob& job, u64 hash, std::string_view what);
    void CollectFinishedTranslations(Program& program, u64 hash);
    /// Takes a finished translation's module into the cache's ownership.
    void AdoptModule(PendingShader& pending);
    /// Translates the stage in `info` (set up for the calling thread) into a module; null with
    /// skip_reason set when the translation fails.
    VkShaderModule CompileModule(Shader::Info& info, const Shader::RuntimeInfo& runtime,
                                 std::span<const u32> code, u64 permutation,
                                 Shader::Backend::Bindings& bindings,
                                 std::vector<u32>* translated = nullptr);
    /// The stage's code words through guest memory; nothing when they cannot be read.
    std::optional<std::vector<u32>> ReadCode(const ShaderParams& params);

    bool BindStage(const AmdGpu::RegisterFile& regs, Shader::HwStage hw, Shader::SwStage sw,
                   Shader::Backend::Bindings& bindings);
    /// The stage's runtime information in runtime_infos; false (the draw skipped with its
    /// reason) when guest state it needs cannot be read or is outside what the GPU allows.
    /// A pixel stage's inputs follow stage_outputs.
    bool BuildRuntimeInfo(const AmdGpu::RegisterFile& regs, Shader::HwStage hw, Shader::SwStage sw);
    /// What the program the registers name for the stage before rasterisation hands the pixel
    /// stage: what it handed over when it was bound last, else what its translation stores,
    /// else (not translated yet) the parameters its code (a geometry stage's copy shader)
    /// exports and the clip distances the registers ask for. Only a first guess for the pixel stage's lookup: the stages bound
    /// decide.
    [[nodiscard]] Shader::StageOutputs OutputsGuess(const AmdGpu::RegisterFile& regs);
    /// The binary information block of the program at `address`, searched once per address
    /// in a graphics lookup (nothing for 0).
    std::optional<BinaryInfo> BinaryAt(u64 address);
    /// The geometry stage's copy shader (the vertex-stage program) as words that live as long as
    /// the cache; nothing when it cannot be read. Its code is read only when its address is new
    /// or the hash in its binary information block changed.
    std::optional<std::span<const u32>> CopyShaderWords(const AmdGpu::RegisterFile& regs);
    /// The cache's lasting copy of these copy-shader words (one for equal words); the bool: they
    /// were new.
    std::pair<std::span<const u32>, bool> KeepCopyShader(std::vector<u32> words);
    /// The first dword of the bound hull stage's tessellation constants; nothing when no hull
    /// stage names them or they cannot be read.
    std::optional<u32> LocalOutputStride();
    /// Whether the device draws the stage combination (tessellation, geometry, no on-chip
    /// geometry or geometry instancing); a refusal is logged once per cause.
    bool StagesDrawable(const AmdGpu::RegisterFile& regs, bool tessellation, bool geometry);
    /// The compute stage's runtime information from the registers; false when its thread group
    /// is one the device cannot run (an axis of 0 threads, or more threads on an axis or in all
    /// than the device's limits), which the console cannot run either.
    bool BuildComputeRuntimeInfo(std::span<const u32> compute_regs);
    bool RefreshGraphicsStages(const AmdGpu::RegisterFile& regs);
    /// Remembers what the stages bound hand the pixel stage, and looks the bound pixel stage up
    /// again when that is not what its lookup took; false (the draw skipped) when that fails.
    /// `after_fragment`: the binding counters its first lookup left.
    bool RebindFragmentForStageOutputs(const AmdGpu::RegisterFile& regs,
                                        Shader::Backend::Bindings after_fragment);
    bool FillVertexFormats();
    const GraphicsPipeline* LookUpGraphicsPipeline(const AmdGpu::RegisterFile& regs, u64 indirect,
                                                   std::optional<u64> register_changes);
    const ComputePipeline* LookUpComputePipeline(std::span<const u32> compute_regs);
    const GraphicsPipeline* ReadyGraphicsPipeline(const GraphicsPipeline* pipeline);
    /// A pipeline the driver refused to make: when a stage of it came from the store, its key
    /// record is dropped; each such stage no other built pipeline is made of is never found
    /// again (the next lookup translates it afresh) and its records leave the store with the
    /// last key record that names them. True when a stage was forgotten: the pipeline has left
    /// its map and a lookup makes it again. False (the refused pipeline stays, its draws
    /// skipped) when every stage was translated in this run or the others are made of them.
    bool DropStoredGraphicsPipeline(const GraphicsPipeline* pipeline);
    bool DropStoredComputePipeline(const ComputePipeline* pipeline);
    /// Drops the key record key_name when a stage came from the store, forgets the stored
    /// permutations of these stages (by software stage) that no other built pipeline is made
    /// of, and drops the records of those no other key record names; true when one was
    /// forgotten.
    bool ForgetStoredStages(const Pipeline& pipeline, std::span<const u64, 6> stage_keys,
                            const std::string& key_name);
    /// Whether a graphics pipeline other than `refused` was built, without a refusal, from the
    /// stage key in that slot.
    [[nodiscard]] bool BuiltFromStage(const Pipeline& refused, std::size_t slot,
                                      u64 stage_key) const;
    /// True the first time a refused pipeline comes to a lookup.
    bool RefusalUnseen(const Pipeline* pipeline);
    void WaitForJob(const Pipeline& pipeline);
    void Skip(std::string reason);
    void MakeModuleName(VkShaderModule module, Shader::HwStage hw, u64 hash, u64 permutation);
    void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage hw, u64 permutation,
                    std::string_view extension);
    /// The patch file of the stage, when there is one that can stand for the translation (of
    /// its execution model, valid SPIR-V); else nothing, with one line naming the file.
    std::optional<std::vector<u32>> ReadPatch(u64 hash, Shader::HwStage hw, u64 permutation,
                                              std::span<const u32> translated);
    /// What replaces a translation: a patch file, else one of the program's own modules, else
    /// (pixel stages) the detail rewrite; nothing when none does. Any thread.
    std::optional<std::vector<u32>> Replacement(u64 hash, Shader::HwStage hw, u64 permutation,
                                                std::span<const u32> translated, bool cached);

    // The store's records.
    [[nodiscard]] bool StoreOpen() const;
    /// Queue the key record of a pipeline just made: it is written once its build succeeded.
    void WriteComputeKey(const ComputePipeline& pipeline, ComputePipelineKey compute_key);
    void WriteGraphicsKey(const GraphicsPipeline& pipeline,
                          const GraphicsPipelineKey& graphics_key, u64 hash,
                          const SerializationSupport& support);
    /// Writes the queued key records of the pipelines whose builds have run and succeeded, and
    /// forgets those the driver refused.
    void WriteBuiltKeys();
    /// The key record `name`, naming these stage keys, is in the store (replacing what it
    /// named before), or is no longer.
    void NoteKeyRecord(const std::string& name, const std::array<u64, 6>& stage_keys);
    void ForgetKeyRecord(const std::string& name);
    /// The stage record and the SPIR-V of a program's permutation that was just made.
    void WriteStage(const Program& program, std::size_t index, std::span<const u32> spirv);
    /// This install's mark of a SPIR-V blob's words in the record of stage_key and software
    /// stage, beside the blob (nothing without a key).
    void WriteSpirvMark(const std::string& blob, u64 stage_key, u32 stage,
                        std::span<const u32> words);
    // The game's compute shaders prepared ahead of time.
    struct GenericComputeSlot {
        std::unique_ptr<GenericCompute> generic;
        std::unique_ptr<ComputePipeline> pipeline;
        std::vector<u8> serialized_info;
        std::vector<u32> spirv;
        u64 hash = 0;
        char reject = 0; ///< 'i' uses images, 'd' reads memory outside its user data
    };
    struct GenericTally;
    void PrepareGenericCompute();
    bool LoadGenericStore(const std::vector<u8>& header, std::vector<GenericComputeSlot>& slots,
                          const std::unordered_set<u64>& used, bool selective);
    void TranslateGenericAhead(const GenericComputeIndexEntry& entry,
                               std::span<const GameArchive> archives, GenericComputeSlot& slot,
                               GenericTally& tally);
    void WriteGenericStore(const std::vector<u8>& header,
                           const std::vector<GenericComputeSlot>& slots);
    /// Builds the slot's pipeline from its words on the calling thread; false when it cannot.
    void BuildGenericPipeline(GenericComputeSlot& slot, bool from_store);
    /// Makes a generic compute's pipeline from these words (or its own module's) at once;
    /// words from the store only when they fit the pipeline's layout.
    std::unique_ptr<ComputePipeline> MakeGenericPipeline(GenericCompute& generic,
                                                         std::span<const u32> words,
                                                         bool from_store);
    void StartGenericBuild(GenericCompute& generic, bool urgent);
    struct GenericLookup {
        u64 key = 0;
        VkShaderModule module = VK_NULL_HANDLE;
        const Shader::Info* info = nullptr;
        bool valid = false;
    };
    GenericLookup GetGenericCompute(const ShaderParams& params, const Shader::RuntimeInfo& runtime,
                                    Shader::Backend::Bindings& bindings);
    void RefuseGeneric(u64 hash, std::string_view reason);

    void WarmUp();
    void WarmUpEntry(std::vector<u8>&& bytes);
    /// Makes the stage of a stage record, which must be of software stage `stage`, the current
    /// one of `slot`.
    bool LoadPipelineStage(std::span<const u8> bytes, std::size_t slot, Shader::SwStage stage);
    /// Why a stored module this install did not make does not fit the pipeline of the key
    /// record being loaded ("" when it does): its resources against the layout the records of
    /// the pipeline's stages make, its inputs and outputs against the stored modules of the
    /// stages beside it, the vertex attributes and the colour targets.
    std::string StoredStageFitProblem(std::size_t slot, Shader::SwStage stage,
                                      const StageRecord& record, std::span<const u32> words);
    void ClearCurrentStages();

    const u64 serial; ///< unique to this cache in the process
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::GuestMemory& memory;
    PipelineCacheConfig config;
    PipelineDeviceCaps caps;
    DescriptorHeap desc_heap;
    std::unique_ptr<DriverPipelineCache> driver_cache;
    Shader::Profile profile;
    Shader::TranslatorPools pools;
    std::unique_ptr<PipelineLayoutCache> layout_cache;
    std::unique_ptr<PatchScratch> patch_scratch;
    /// The device has what the own graphics modules need.
    bool own_shader_features = false;

    std::unordered_map<u64, std::unique_ptr<Program>, U64KeyHash> programs;
    std::unordered_map<u64, std::unique_ptr<PendingShader>, U64KeyHash> pending_shaders;
    /// Shaders whose first translation failed, with the reason: skipped at once.
    std::unordered_map<u64, std::string, U64KeyHash> failed_programs;
    std::unordered_map<u64, bool, U64KeyHash> must_run_memo;
    bool translate_on_threads = false;
    std::unordered_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>, U64KeyHash>
        compute_pipelines;
    std::unordered_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>,
                       GraphicsPipelineKeyHash>
        graphics_pipelines;
    /// Pipelines the driver refused to make from stored modules, taken out of the maps: kept
    /// until the cache goes, as a recording thread may still hold one.
    std::vector<std::unique_ptr<Pipeline>> dropped_pipelines;
    /// The refused pipelines a lookup has met (their stores' records were dealt with then).
    std::unordered_set<const Pipeline*> seen_refusals;
    std::vector<VkShaderModule> owned_modules;

    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    /// What the pixel stage's next runtime information takes the stage before it to hand over.
    Shader::StageOutputs stage_outputs;
    /// What the last stage before rasterisation handed the pixel stage, by its program's hash,
    /// as it was bound last.
    std::unordered_map<u64, Shader::StageOutputs, U64KeyHash> outputs_by_program;
    /// The parameters the code of a vertex program or copy shader exports, by its hash, for
    /// the stages not translated yet.
    std::unordered_map<u64, u32, U64KeyHash> exported_params;
    /// The addresses BinaryAt searched in this lookup and what it found.
    std::vector<std::pair<u64, std::optional<BinaryInfo>>> found_binaries;
    std::array<const Shader::Info*, 6> infos{};
    std::array<VkShaderModule, 6> modules{};
    const Shader::Gcn::FetchShaderData* fetch_shader = nullptr;
    std::array<u16, 2> indirect_user_data{};
    GraphicsPipelineKey key{};
    std::function<void(GraphicsPipelineKey&)> key_adjust;
    /// The register part of the key and the register-change count it was made at.
    GraphicsPipelineKey key_memo{};
    u64 key_memo_token = 0;
    bool key_memo_valid = false;
    GraphicsPipelineKey last_key{};
    const GraphicsPipeline* last_pipeline = nullptr;
    struct RecentPipeline {
        GraphicsPipelineKey key{};
        const GraphicsPipeline* pipeline = nullptr;
    };
    std::array<RecentPipeline, 4> recent{};
    u64 recent_cursor = 0;
    const GraphicsPipeline* last_draw_pipeline = nullptr;
    /// What each hardware stage bound in the last graphics lookup.
    struct StageMemo {
        bool valid = false;
        Shader::SwStage sw_stage{};
        u64 binary_hash = 0;
        Shader::Backend::Bindings bindings_in{};
        Shader::Backend::Bindings bindings_out{};
    };
    std::array<StageMemo, 6> hw_stage_memo{};
    UpscalerTap tap_a;
    UpscalerTap tap_b;
    UpscalerTap tap_c;
    /// Copy shaders read for geometry stages or loaded with stored stages, each distinct one
    /// once; never freed while the cache lives (runtime information and specializations point
    /// at them).
    std::vector<std::unique_ptr<std::vector<u32>>> copy_shaders;
    /// The copy shader each vertex-program address gave last, with its binary hash: while the
    /// hash there stays, a lookup takes these words without reading the code again.
    struct BoundCopyShader {
        u64 hash = 0;
        std::span<const u32> words;
    };
    std::unordered_map<u64, BoundCopyShader, U64KeyHash> copy_shader_at;
    u64 copy_shader_reads = 0;
    bool geometry_unsupported_logged = false;
    bool geometry_features_logged = false;
    bool fast_paths = true;
    bool ab_fast_paths = false; ///< the "fast_paths" A/B variant is the one this run takes
    bool front_lookup = false;
    std::mutex buffer_bounds_mutex;
    std::unordered_map<u64, std::unique_ptr<std::vector<Shader::BufferAddressExpr>>, U64KeyHash>
        buffer_bounds;
    bool prefetch = true;
    PrefetchCounts prefetched{};
    s64 prefetch_window_start = 0;
    u64 map_lookups = 0;
    u64 graphics_lookups = 0;
    u64 key_memo_hits = 0;
    u64 upscaler_scene = 0;
    u32 pipelines_built = 0;
    bool stage_skipped = false;
    bool not_ready = false;
    bool skip_writing_shaders = false;
    std::string skip_reason;
    std::unordered_set<std::string> patch_files;
    /// Shaders whose refusal by the device's limits was logged.
    std::unordered_set<u64, U64KeyHash> limit_logged;

    std::unordered_map<u64, std::unique_ptr<GenericCompute>, U64KeyHash> generic_computes;
    std::filesystem::path generic_store_path;
    std::filesystem::path generic_used_path;
    GenericCounts generic_prepared{};
    GenericStats generic_stats{};
    std::unordered_set<u64, U64KeyHash> generic_reported;
    s64 generic_last_report = 0;

    PreloadCounts preloaded{};
    s64 last_pump = 0;
    /// Key records of pipelines whose builds have not been seen to succeed yet.
    struct PendingKeyRecord {
        const Pipeline* pipeline = nullptr;
        std::string name;
        std::array<u64, 6> stage_keys{};
        std::vector<u8> record;
    };
    std::vector<PendingKeyRecord> pending_keys;
    /// The stage keys each key record in the store names (read at the warm-up, kept since),
    /// and how many records name each stage key.
    std::unordered_map<std::string, std::array<u64, 6>> stored_keys;
    std::unordered_map<u64, u32, U64KeyHash> stage_key_users;
    /// This install's marks of validated modules (none: every stored module is validated).
    /// Set by the warm-up before any compile job, read-only after.
    std::optional<SpirvMarks> spirv_marks;
    /// The SPIR-V blobs the validator passed during the warm-up (emptied at its end).
    std::unordered_set<std::string> checked_blobs;
    /// The host stages of key records that passed the checks during the warm-up (the same few
    /// words serve many records; emptied at its end).
    std::set<std::vector<u32>> checked_host_stages;

    std::unique_ptr<PipelineCompiler> compiler;
};

} // namespace Render::Vk
