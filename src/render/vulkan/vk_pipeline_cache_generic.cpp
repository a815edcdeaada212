// The pipeline cache's generic compute shaders: prepared at construction from the game's
// archives (or loaded from the store an earlier start wrote), and offered to each compute
// dispatch whose shader has one before the dispatch's own translation.

#include "render/vulkan/vk_assert_scope.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_pipeline_stage_record.h"
#include "render/vulkan/vk_spirv_check.h"

#include "common/assert.h"
#include "common/env_switch.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/vk_driver_pipeline_cache.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_record_io.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/frontend/translate.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace Render::Vk {

namespace {

using Shader::HwStage;
using Shader::SwStage;

constexpr std::array<char, 4> StoreMagic{'G', 'C', 'S', 'S'};
// One less than 0x180000000, which is 6 * 2^30, so the "greater than" test in
// PrepareGenericCompute passes from exactly 6 GiB upwards.
constexpr u64 LargeBudget = 0x17FFFFFFFull;
constexpr std::array<u32, 16> NoUserData{};

// The store holds RuntimeInfo as raw bytes, written by WriteGenericStore and read back by
// ReadValue. A member with its own copy logic would make both meaningless, so it has to fail here
// at build time.
static_assert(std::is_trivially_copyable_v<Shader::RuntimeInfo>);

// Fills a value from the stream's raw bytes and returns false on a short read. The bytes are not
// judged here: callers range-check what they get before using it.
template <typename T>
bool ReadValue(std::istream& in, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

/// The used list: one hexadecimal hash a line (an unparsable line reads as 0).
std::unordered_set<u64> ReadUsedList(const std::filesystem::path& path) {
    // A missing file gives a stream whose first getline fails, so the result is an empty set,
    // which in turn switches selective loading off. Repeated hashes fold into one, which makes the
    // append-only writing in GetGenericCompute harmless.
    std::unordered_set<u64> used;
    Common::Host::FileReadStream in{path};
    std::string line;
    for (u32 lines = 0; lines < MaxStoreRecords && std::getline(in, line); ++lines) {
        used.insert(std::strtoull(line.c_str(), nullptr, 16));
    }
    return used;
}

// The switch is read once, in the initializer of a static, so the message appears at most once and
// later changes to the environment have no effect. Only the first character counts: "0" turns the
// feature off, while an unset or empty value leaves it on.
bool GenericComputeOff() {
    static const bool off = [] {
        const bool value =
            Common::GetEnvSwitch("VANTOR_GENERIC_COMPUTE").value_or("").starts_with("0");
        if (value) {
            LOG_INFO(Render_Vulkan, "Generic compute shaders are off (VANTOR_GENERIC_COMPUTE=0)");
        }
        return value;
    }();
    return off;
}

} // namespace

/// Counts of one preparation, shared by its worker threads.
struct PipelineCache::GenericTally {
    // Workers add with relaxed order, as nothing else is published through these counts; they are
    // read after RunWithProgress has returned. When the store is loaded no worker touches them and
    // they stay 0.
    std::atomic<u32> failed{0};
    std::atomic<u32> images{0};
    std::atomic<u32> memory_reads{0};
};

// Fills generic_computes and compute_pipelines by the cheapest way that works: the store, else the
// saved index of compute shaders plus a translation of each, else a scan of the archives first.
// Any precondition that fails returns early and leaves both maps as they were, so
// GetGenericCompute finds nothing and dispatches take their own translation.
void PipelineCache::PrepareGenericCompute() {
    if (GenericComputeOff()) {
        return;
    }
    std::error_code ec;
    if (!translate_on_threads || skip_writing_shaders || config.shader_dir.empty() ||
        config.game_dir.empty() || !std::filesystem::is_directory(config.game_dir, ec)) {
        return;
    }
    const s64 start = Common::SteadyNowNs();
    const std::vector<GameArchive> archives = ListGameArchives(config.game_dir);
    // Goes into both the store's header and the index. The index is looked up by this key alone,
    // so a new build or another device profile discards the store but can still reuse the index:
    // shaders are translated again without searching the archives again.
    const u64 archive_key = ArchiveKey(archives);

    // The store is for this build, this device and these game files.
    RecordWriter header;
    header.Put(StoreMagic);
    header.Put(GenericStoreVersion);
    const std::string_view revision = RevisionString();
    // Both variable parts of the header are preceded by their length, so the bytes of one can't be
    // taken for the start of the next when the header is compared as a whole.
    header.Put(static_cast<u32>(revision.size()));
    header.PutBytes(revision.data(), revision.size());
    const std::vector<u8> profile_bytes = ProfileRecord(profile);
    header.Put(static_cast<u32>(profile_bytes.size()));
    header.PutBytes(profile_bytes.data(), profile_bytes.size());
    header.Put(archive_key);

    generic_store_path = config.shader_dir / "generic_compute.bin";
    generic_used_path = config.shader_dir / "generic_compute_used.txt";
    const std::unordered_set<u64> used = ReadUsedList(generic_used_path);
    // Selective loading builds only the shaders in the used list and defers the rest to a
    // background job or their first dispatch. Without a used list that would defer everything, and
    // without driver cache contents it is not attempted; VANTOR_GENERIC_COMPUTE_ALL=1 also forces
    // all to be built now.
    const bool selective =
        !used.empty() && driver_cache->Size() > 0 &&
        !Common::GetEnvSwitch("VANTOR_GENERIC_COMPUTE_ALL").value_or("").starts_with("1");

    std::vector<GenericComputeSlot> slots;
    GenericTally tally;
    const bool from_store = LoadGenericStore(header.bytes, slots, used, selective);
    if (!from_store) {
        const std::filesystem::path index_path = config.shader_dir / "generic_compute_index.bin";
        std::optional<std::vector<GenericComputeIndexEntry>> entries =
            ReadGenericComputeIndex(index_path, archive_key);
        if (!entries) {
            entries = FindGameComputeShaders(config.game_dir, archives);
            WriteGenericComputeIndex(index_path, archive_key, *entries);
            LOG_INFO(Render_Vulkan, "Found {} compute shaders in {} game archives", entries->size(),
                     archives.size());
        }
        slots.clear();
        // Sized before the workers start and not resized while they run: each worker writes only
        // slots[i], so the slots need no lock.
        slots.resize(entries->size());
        RunWithProgress(
            entries->size(), "preparing shaders (first launch only)",
            [&](u64 i) { TranslateGenericAhead((*entries)[i], archives, slots[i], tally); },
            config.prep_threads);
        LOG_INFO(Render_Vulkan,
                 "Compute shaders left to the usual way: {} use images, {} memory reads outside "
                 "their user data",
                 tally.images.load(), tally.memory_reads.load());
        // Lists only shaders turned away for a reason code, images or memory reads. Those that
        // failed to translate have no code and appear only in the log and the failed count.
        std::string rejected;
        for (const GenericComputeSlot& slot : slots) {
            if (slot.reject != 0) {
                rejected += fmt::format("{:#x} {}\n", slot.hash, slot.reject);
            }
        }
        Common::Host::WriteFileAtomically(config.shader_dir / "generic_compute_rejected.txt",
                                          rejected, 0644);
        // Has to run before the loop below, which moves the generic record and the pipeline out of
        // each slot. WriteGenericStore skips slots lacking either, so after the loop it would
        // write an empty store.
        WriteGenericStore(header.bytes, slots);
        SaveDriverCache();
    }

    GenericCounts counts;
    counts.from_store = from_store;
    u32 read_formats = 0;
    u32 write_formats = 0;
    for (GenericComputeSlot& slot : slots) {
        // Publishes a slot only if it has its record and either a finished pipeline or words in
        // the store to build one from. LoadGenericStore clears both for a damaged record, which is
        // how such a record is dropped here.
        if (!slot.generic || (!slot.pipeline && slot.generic->store_words == 0)) {
            continue;
        }
        if (slot.pipeline) {
            // The first pipeline under a key stays.
            compute_pipelines.try_emplace(slot.generic->pipeline_key, std::move(slot.pipeline));
            // try_emplace leaves its argument alone when the key is already present, so a
            // duplicate pipeline is still owned by the slot and is destroyed here. After a
            // successful insert this does nothing.
            slot.pipeline.reset();
        } else {
            ++counts.deferred;
        }
        // Counted before the insert below, which moves slot.generic away and leaves it null.
        read_formats += slot.generic->read_formats != 0 ? 1 : 0;
        write_formats += slot.generic->write_formats != 0 ? 1 : 0;
        if (generic_computes.try_emplace(slot.hash, std::move(slot.generic)).second) {
            ++counts.ready;
        }
    }
    if (!from_store) {
        counts.images = tally.images.load();
        counts.memory_reads = tally.memory_reads.load();
        counts.failed = tally.failed.load();
    }
    generic_prepared = counts;
    LOG_INFO(Render_Vulkan,
             "Generic compute shaders: {} ready in {:.1f} s ({}), {} of them built when used "
             "first, {} left to the usual way as they use images, {} failed to translate; {} "
             "read and {} write formatted buffers of a format known only when they run",
             counts.ready, static_cast<double>(Common::SteadyNowNs() - start) / 1e9,
             from_store ? "from the store" : "made from the game files", counts.deferred,
             counts.images + counts.memory_reads, counts.failed, read_formats, write_formats);
    // With enough memory the deferred pipelines are queued at low urgency right away, so that a
    // first dispatch may find its build finished. With less, each is built only when a dispatch
    // asks for it.
    if (counts.deferred != 0 && instance.GetVramBudget() > LargeBudget) {
        for (auto& [hash, generic] : generic_computes) {
            if (generic->store_words != 0) {
                StartGenericBuild(*generic, false);
            }
        }
    }
}

// Parses the whole store or nothing: a header that differs in one byte, a count too large or a
// record cut short gives nullopt, and the caller makes everything anew. Records to build now carry
// their SPIR-V words; with selective set, the others carry only where their words lie in the file.
std::optional<std::vector<GenericStoreRecord>>
ReadGenericStoreRecords(std::istream& in, std::span<const u8> header,
                        const std::unordered_set<u64>& used, bool selective) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    std::vector<u8> stored(header.size());
    u64 count = 0;
    if (end < 0 || !in ||
        !in.read(reinterpret_cast<char*>(stored.data()),
                 static_cast<std::streamsize>(stored.size())) ||
        !std::equal(stored.begin(), stored.end(), header.begin(), header.end()) ||
        !ReadValue(in, count) || count >= MaxStoreRecords) {
        return std::nullopt;
    }
    // Every record takes at least its fixed fields: a count the file cannot hold is refused
    // before anything is made for it.
    constexpr u64 MinRecordBytes = sizeof(u64) + sizeof(Shader::RuntimeInfo) + 2 * sizeof(u64) +
                                   2 * sizeof(u32);
    // Can't wrap below zero, as the header and the count have just been read from this file. If
    // RuntimeInfo took 168 bytes, a record would need at least 8 + 168 + 16 + 8 = 200, so 1000
    // bytes left would allow a count of 5 and refuse 6.
    const u64 left = static_cast<u64>(end) - header.size() - sizeof(count);
    if (count > left / MinRecordBytes) {
        return std::nullopt;
    }
    std::vector<GenericStoreRecord> records(count);
    for (GenericStoreRecord& record : records) {
        auto generic = std::make_unique<GenericCompute>();
        u32 info_bytes = 0;
        // Each length is checked against the bytes left before anything is resized to it, so a
        // damaged length can't cause a huge allocation. A record whose stages are not both compute
        // also refuses the whole file.
        if (!ReadValue(in, generic->hash) || !ReadValue(in, generic->runtime) ||
            generic->runtime.l_stage != SwStage::Compute ||
            generic->runtime.stage != HwStage::Compute || !ReadValue(in, generic->read_formats) ||
            !ReadValue(in, generic->write_formats) || !ReadValue(in, info_bytes) ||
            info_bytes > MaxStoreBlock || info_bytes > static_cast<u64>(end - in.tellg())) {
            return std::nullopt;
        }
        generic->runtime.geometry.copy_shader = {}; // a pointer in the file means nothing
        record.serialized_info.resize(info_bytes);
        u32 words = 0;
        // The word count is widened before it is multiplied: in 32 bits 0x40000000 * 4 would be 0
        // and pass the check. This test also covers the skipping branch below, where a seek beyond
        // the end need not fail.
        if (!in.read(reinterpret_cast<char*>(record.serialized_info.data()), info_bytes) ||
            !ReadValue(in, words) || words > MaxStoreBlock ||
            u64{words} * 4 > static_cast<u64>(end - in.tellg())) {
            return std::nullopt;
        }
        generic->used = used.contains(generic->hash);
        if (!selective || generic->used) {
            record.spirv.resize(words);
            if (!in.read(reinterpret_cast<char*>(record.spirv.data()),
                         static_cast<std::streamsize>(u64{words} * 4))) {
                return std::nullopt;
            }
        } else {
            // The position just after the word count, which is where StartGenericBuild seeks when
            // it opens the file again. It stays right because PrepareGenericCompute writes the
            // store only when it could not load it. A nonzero store_words marks the record as
            // deferred.
            generic->store_offset = static_cast<u64>(in.tellg());
            generic->store_words = words;
            if (!in.seekg(static_cast<std::streamoff>(u64{words} * 4), std::ios::cur)) {
                return std::nullopt;
            }
        }
        record.generic = std::move(generic);
    }
    return records;
}

// False means no usable store, and the caller translates from the archives. True can still leave
// single slots without a pipeline: one bad record costs that shader its generic form, not the
// whole store.
bool PipelineCache::LoadGenericStore(const std::vector<u8>& header,
                                     std::vector<GenericComputeSlot>& slots,
                                     const std::unordered_set<u64>& used, bool selective) {
    Common::Host::FileReadStream in{generic_store_path};
    if (!in) {
        return false;
    }
    std::optional<std::vector<GenericStoreRecord>> records =
        ReadGenericStoreRecords(in, header, used, selective);
    if (!records) {
        return false;
    }
    slots.clear();
    slots.resize(records->size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        GenericStoreRecord& record = (*records)[i];
        // Copied before record.generic is moved from, two lines further down.
        slots[i].hash = record.generic->hash;
        slots[i].serialized_info = std::move(record.serialized_info);
        slots[i].spirv = std::move(record.spirv);
        slots[i].generic = std::move(record.generic);
    }
    RunWithProgress(
        slots.size(), "loading shaders",
        [&](u64 i) {
            GenericComputeSlot& slot = slots[i];
            GenericCompute& generic = *slot.generic;
            try {
                // Turns a failed assertion on this worker into the AssertFailure caught below, so
                // a record that trips one is dropped and the others go on loading.
                const ThrowOnAssertScope throws;
                if (!ReadShaderInfo(slot.serialized_info, generic.info)) {
                    // A record the reader refuses is not published.
                    LOG_WARNING(Render_Vulkan,
                                "Generic compute shader {:#x} in the store is damaged: made "
                                "the usual way",
                                generic.hash);
                    generic.store_words = 0;
                    slot.pipeline.reset();
                    return;
                }
                generic.pipeline_key = GenericPipelineKey(generic.hash);
                // Zero store_words means the words were read into slot.spirv and the pipeline is
                // built now. Deferred records get only their resource information and key here.
                if (generic.store_words == 0) {
                    BuildGenericPipeline(slot, true);
                }
            } catch (const Common::AssertFailure&) {
                slot.pipeline.reset();
                generic.store_words = 0;
            }
        },
        config.prep_threads);
    return true;
}

// Runs on worker threads, one shader to a slot. On success the slot holds the record, its
// serialized information, the SPIR-V and a pipeline; a shader of an unsuitable kind leaves only a
// reason code; a failure adds to the tally and leaves no record, so it is neither published nor
// stored.
void PipelineCache::TranslateGenericAhead(const GenericComputeIndexEntry& entry,
                                          std::span<const GameArchive> archives,
                                          GenericComputeSlot& slot, GenericTally& tally) {
    slot.hash = entry.hash;
    std::vector<u32> code(entry.code_dwords);
    {
        // An archive number out of range becomes an empty path, whose stream fails the test below
        // like any unreadable file, so a stale index entry counts as one failed shader.
        Common::Host::FileReadStream file{entry.archive < archives.size()
                                              ? config.game_dir / archives[entry.archive].relative_path
                                              : std::filesystem::path{}};
        file.seekg(static_cast<std::streamoff>(entry.code_start));
        if (code.empty() || !file ||
            !file.read(reinterpret_cast<char*>(code.data()),
                       static_cast<std::streamsize>(code.size() * 4))) {
            tally.failed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    auto generic = std::make_unique<GenericCompute>();
    generic->hash = entry.hash;
    generic->runtime = GenericRuntimeInfo(entry.rsrc1, entry.rsrc2, entry.threads_x,
                                          entry.threads_y, entry.threads_z);
    Shader::Info& info = generic->info;
    info.pgm_hash = entry.hash;
    info.stage = HwStage::Compute;
    info.l_stage = SwStage::Compute;
    // No dispatch exists yet, so the shader is translated against zeros. GetGenericCompute puts
    // the real user data and code address into its slot before any descriptor is read.
    for (Shader::UserDataSlot& user : info.user_data) {
        user.user_data = NoUserData;
        user.base_address = 0;
    }
    // Each worker keeps one set of pools and reuses it for all its shaders. Every way out of the
    // translation therefore has to release the contents, including the catch, or the next shader
    // would start on top of them.
    thread_local std::unique_ptr<Shader::TranslatorPools> thread_pools;
    if (!thread_pools) {
        thread_pools = std::make_unique<Shader::TranslatorPools>();
    }
    const auto fail = [&](std::string_view where) {
        tally.failed.fetch_add(1, std::memory_order_relaxed);
        LOG_INFO(Render_Vulkan, "Compute shader {:#x} could not be translated ahead ({})",
                 entry.hash, where);
        slot.pipeline.reset();
        slot.spirv.clear();
    };
    try {
        const ThrowOnAssertScope throws;
        // Descriptors are read when each dispatch runs, formatted accesses decode the format
        // its descriptor gives.
        info.live_descriptors = 1;
        Shader::TranslationResult result =
            Shader::TranslateProgram(code, *thread_pools, info, generic->runtime, profile);
        if (!result.Ok()) {
            thread_pools->ReleaseContents();
            fail(result.error);
            return;
        }
        Shader::Backend::Bindings bindings{};
        slot.spirv = Shader::Backend::SPIRV::BuildModule(profile, generic->runtime, *result.program,
                                                         bindings);
        // The module is plain words by now, so the program can go. It is dropped before the pools
        // it was translated with are emptied.
        result.program.reset();
        thread_pools->ReleaseContents();
        // One bit per buffer: bit i is set when buffer i is accessed with a format known only from
        // its descriptor. GetGenericCompute uses the masks to decide which buffers need their
        // format checked.
        generic->read_formats = info.dynamic_format_loads;
        generic->write_formats = info.dynamic_format_stores;
        // Known only after translation, since the translator fills in the resource lists.
        // Returning here destroys the local record, so the slot keeps just its hash and reason.
        if (!info.images.empty() || !info.samplers.empty() || !info.fmask_size_sources.empty()) {
            slot.reject = 'i';
            tally.images.fetch_add(1, std::memory_order_relaxed);
            slot.spirv.clear();
            return;
        }
        // A shader that reads memory by address, not through its resources, needs the
        // dispatch's memory; descriptors behind pointers are gathered by the walker, which
        // each dispatch runs.
        if (info.uses_dma != 0) {
            slot.reject = 'd';
            tally.memory_reads.fetch_add(1, std::memory_order_relaxed);
            slot.spirv.clear();
            return;
        }
        // Every slot reads what the translating thread's slot holds until a dispatch points
        // its own at its user data.
        const Shader::UserDataSlot done = info.CurrentSlot();
        for (Shader::UserDataSlot& user : info.user_data) {
            user = done;
        }
        // If the information can't be serialized the vector stays empty: the shader still works in
        // this run, but WriteGenericStore leaves it out.
        slot.serialized_info = WriteShaderInfo(info).value_or(std::vector<u8>{});
        slot.generic = std::move(generic);
        BuildGenericPipeline(slot, false);
        // A null pipeline without an exception means MakeGenericPipeline refused the shader and
        // has logged why, so it is only counted here.
        if (!slot.pipeline) {
            slot.generic.reset();
            tally.failed.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const Common::AssertFailure& failure) {
        thread_pools->ReleaseContents();
        // The record may already have moved into the slot when building the pipeline threw;
        // without this reset it would stay there without a pipeline.
        slot.generic.reset();
        fail(fmt::format("{}:{}", failure.file, failure.line));
    }
}

// Writes the header, the record count and then the records, in exactly the field order
// ReadGenericStoreRecords expects. A field added here has to be added there and to MinRecordBytes
// as well.
void PipelineCache::WriteGenericStore(const std::vector<u8>& header,
                                      const std::vector<GenericComputeSlot>& slots) {
    RecordWriter w;
    w.PutBytes(header.data(), header.size());
    u64 count = 0;
    for (const GenericComputeSlot& slot : slots) {
        // The count comes before the records, so it is taken in a pass of its own. Its condition
        // must stay the exact opposite of the skip in the loop below, or the reader would run past
        // the last record or stop short of it.
        count += slot.generic && slot.pipeline && !slot.serialized_info.empty() ? 1 : 0;
    }
    w.Put(count);
    for (const GenericComputeSlot& slot : slots) {
        if (!slot.generic || !slot.pipeline || slot.serialized_info.empty()) {
            continue;
        }
        const GenericCompute& generic = *slot.generic;
        w.Put(generic.hash);
        // The runtime information's bytes as they lie, but never an address of this run.
        Shader::RuntimeInfo runtime = generic.runtime;
        runtime.geometry.copy_shader = {};
        w.Put(runtime);
        w.Put(generic.read_formats);
        w.Put(generic.write_formats);
        w.Put(static_cast<u32>(slot.serialized_info.size()));
        w.PutBytes(slot.serialized_info.data(), slot.serialized_info.size());
        // Counted in 32-bit words, unlike the information above, which is counted in bytes; the
        // reader multiplies by 4.
        w.Put(static_cast<u32>(slot.spirv.size()));
        w.PutBytes(slot.spirv.data(), slot.spirv.size() * 4);
    }
    const std::string_view content{reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size()};
    // A failed write is only logged: the pipelines of this run are unaffected, and the next start
    // finds no matching store and translates again.
    if (const int error = Common::Host::WriteFileAtomically(generic_store_path, content, 0644);
        error != 0) {
        LOG_WARNING(Render_Vulkan, "Couldn't save the generic compute shaders: {}",
                    Common::Host::ErrnoText(error));
    }
}

// The one place where words become a pipeline, used for fresh translations, for loading and for
// deferred builds. Null means the shader was refused, with the reason logged; an assertion thrown
// while the pipeline is made passes through, so callers run it inside a ThrowOnAssertScope with a
// catch.
std::unique_ptr<ComputePipeline> PipelineCache::MakeGenericPipeline(GenericCompute& generic,
                                                                    std::span<const u32> words,
                                                                    bool from_store) {
    generic.pipeline_key = GenericPipelineKey(generic.hash);
    const std::string limit =
        StageLimitReason(generic.info, generic.runtime.compute.shared_memory_size, caps);
    if (!limit.empty()) {
        LOG_INFO(Render_Vulkan, "Compute shader {:#x} cannot run on this device: {}", generic.hash,
                 limit);
        return nullptr;
    }
    // A replacement is used for this build only. The slot keeps the translated words, so the store
    // holds the translation and the replacement is looked up again at each build. The optional has
    // to outlive the span taken from it below.
    const std::optional<std::vector<u32>> own =
        GetOwnGameShader(config.own_game_shaders, generic.hash, HwStage::Compute, words,
                         own_shader_features, *patch_scratch);
    const std::span<const u32> use = own ? std::span<const u32>{*own} : words;
    // Words from the store are the user's file: the driver sees only valid modules.
    if (const std::string problem = SpirvProblem(use); !problem.empty()) {
        LOG_WARNING(Render_Vulkan, "Generic compute shader {:#x} is not valid SPIR-V ({})",
                    generic.hash, problem);
        return nullptr;
    }
    // A valid module may still declare descriptors the layout lacks, which the driver is not
    // required to survive: the store's are held to the layout the record's resources make.
    if (from_store) {
        if (const std::string problem = ComputeLayoutFitProblem(generic.info, use);
            !problem.empty()) {
            LOG_WARNING(Render_Vulkan,
                        "Generic compute shader {:#x} in the store does not fit its pipeline "
                        "({}): made the usual way",
                        generic.hash, problem);
            return nullptr;
        }
    }
    if (config.module_observer) {
        static std::mutex observer_mutex;
        // Pipelines are built on several threads at once; the lock lets the observer see one
        // module at a time.
        const std::scoped_lock lock{observer_mutex};
        config.module_observer(use);
    }
    const VkDevice device = instance.GetDevice();
    generic.module = CompileSPV(use, device);
    std::unique_ptr<ComputePipeline> pipeline;
    try {
        pipeline = std::make_unique<ComputePipeline>(
            instance, scheduler, desc_heap, profile, driver_cache->Handle(), *layout_cache, caps,
            generic.pipeline_key, generic.info, generic.module, /*is_preloaded=*/true, nullptr);
    } catch (...) {
        // The destructor of a raw handle does nothing, so the module has to be destroyed by hand
        // on this path too before the exception goes on to the caller.
        Dispatch().vkDestroyShaderModule(device, generic.module, nullptr);
        generic.module = VK_NULL_HANDLE;
        throw;
    }
    // Vulkan allows a shader module to be destroyed once the pipeline made from it exists. The
    // handle is nulled, so the module GetGenericCompute returns is VK_NULL_HANDLE.
    Dispatch().vkDestroyShaderModule(device, generic.module, nullptr);
    generic.module = VK_NULL_HANDLE;
    return pipeline;
}

void PipelineCache::BuildGenericPipeline(GenericComputeSlot& slot, bool from_store) {
    slot.pipeline = MakeGenericPipeline(*slot.generic, slot.spirv, from_store);
}

// Queues the build of a deferred pipeline, at most one at a time for a record. If one is already
// queued the call does nothing, so an urgent request does not raise the urgency of an earlier one.
void PipelineCache::StartGenericBuild(GenericCompute& generic, bool urgent) {
    if (generic.pending_build) {
        return;
    }
    // The job keeps a plain pointer. generic_computes holds its records through unique_ptr, so the
    // address survives a rehash, and GetGenericCompute waits for the job before it erases a
    // record.
    GenericCompute* const target = &generic;
    generic.pending_build = compiler->Submit(
        [this, target] {
            std::vector<u32> words(target->store_words);
            Common::Host::FileReadStream in{generic_store_path};
            in.seekg(static_cast<std::streamoff>(target->store_offset));
            if (!in || !in.read(reinterpret_cast<char*>(words.data()),
                                static_cast<std::streamsize>(words.size() * 4))) {
                // Leaves target->built null, which is how GetGenericCompute learns of the failure;
                // a refused module or a failed assertion ends the same way.
                return;
            }
            try {
                const ThrowOnAssertScope throws;
                target->built = MakeGenericPipeline(*target, words, true);
            } catch (const Common::AssertFailure&) {
                target->built.reset();
            }
        },
        urgent);
}

// Logs only the first reason for each hash, as a refused shader may be dispatched many times a
// frame. The formatted-buffer message in GetGenericCompute shares the same set.
void PipelineCache::RefuseGeneric(u64 hash, std::string_view reason) {
    if (generic_reported.insert(hash).second) {
        LOG_INFO(Render_Vulkan, "Compute shader {:#x} can't use its generic translation: {}", hash,
                 reason);
    }
}

// An empty result sends the dispatch to its own translation. The bindings are advanced only at the
// very end, so every refusal leaves them untouched for that other way.
PipelineCache::GenericLookup PipelineCache::GetGenericCompute(const ShaderParams& params,
                                                              const Shader::RuntimeInfo& runtime,
                                                              Shader::Backend::Bindings& bindings) {
    const s64 now = Common::SteadyNowNs();
    // Zero means no report period has begun. The check runs only when a dispatch looks up a
    // shader, so a period lasts at least 10 s and may last longer; one with no use and no refusal
    // is cleared silently.
    if (generic_last_report == 0) {
        generic_last_report = now;
    } else if (now - generic_last_report >= 10'000'000'000) {
        generic_last_report = now;
        if (generic_stats.used != 0 || generic_stats.registers_differ != 0 ||
            generic_stats.buffers != 0) {
            LOG_INFO(Render_Vulkan,
                     "Generic compute shaders over 10 s: {} dispatches used them, {} could not "
                     "as their registers differ from the game files', {} for their buffers, {} "
                     "pipelines built in game",
                     generic_stats.used, generic_stats.registers_differ, generic_stats.buffers,
                     generic_stats.built_in_game);
        }
        generic_stats = {};
    }
    const auto it = generic_computes.find(params.hash);
    if (it == generic_computes.end()) {
        return {};
    }
    GenericCompute& generic = *it->second;
    if (!SameComputeRegisters(generic.runtime, runtime)) {
        ++generic_stats.registers_differ;
        RefuseGeneric(params.hash, "its registers differ from the game files'");
        return {};
    }
    Shader::Info& info = generic.info;
    Shader::UserDataSlot& slot = info.CurrentSlot();
    // The order matters: the flattened buffer and the walker work from this slot, and the
    // descriptors read in the loop below depend on what they gather. Skipping a step would check
    // descriptors of an earlier dispatch.
    slot.user_data = params.user_data;
    slot.base_address = params.code_address;
    info.RefreshFlatBuf();
    info.RunSrtWalker();
    for (std::size_t i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& buffer = info.buffers[i];
        if (buffer.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        // The descriptor as the dispatch gives it: the binding's own read puts a fixed
        // format in place of one that is read when the shader runs.
        Shader::BufferResource as_given = buffer;
        as_given.format_may_vary = 0;
        // Shifting a 64-bit mask by 64 or more is undefined, so buffers from index 64 on count as
        // unformatted. With read_formats 0b100, only buffer 2 is checked as a formatted read.
        const BufferRefusal refusal = CheckGenericBuffer(
            as_given.ReadSharp(info), i < 64 && ((generic.read_formats >> i) & 1),
            i < 64 && ((generic.write_formats >> i) & 1));
        if (!refusal.refused) {
            continue;
        }
        ++generic_stats.buffers;
        if (!refusal.formatted) {
            RefuseGeneric(params.hash, "a buffer is swizzled or addressed by thread id");
        } else if (generic_reported.insert(params.hash).second) {
            LOG_INFO(Render_Vulkan,
                     "Compute shader {:#x} can't use its generic translation: a formatted buffer "
                     "is {} {} with dst_sel {}{}{}{}",
                     params.hash, refusal.data_format, refusal.number_format, refusal.dst_sel[0],
                     refusal.dst_sel[1], refusal.dst_sel[2], refusal.dst_sel[3]);
        }
        return {};
    }
    // Reached only after every check has passed, so the list names shaders whose generic form
    // could serve a dispatch. The flag keeps a hash from being appended at each dispatch, and the
    // hexadecimal form is what ReadUsedList parses at the next start.
    if (!generic.used) {
        generic.used = true;
        Common::Host::AppendToFile(generic_used_path, fmt::format("{:x}\n", params.hash));
    }
    // The pipeline has not been made yet: this joins the background build or starts an urgent one,
    // and blocks the dispatch until it ends. built_in_game counts only the times it had to wait,
    // not builds that were already done.
    if (generic.store_words != 0) {
        StartGenericBuild(generic, true);
        if (!generic.pending_build->IsDone()) {
            ++generic_stats.built_in_game;
            generic.pending_build->Wait();
        }
        generic.pending_build.reset();
        // Marks the record as no longer deferred, so later dispatches skip this block and use the
        // pipeline stored below.
        generic.store_words = 0;
        if (!generic.built) {
            LOG_ERROR(Render_Vulkan, "Couldn't read compute shader {:#x} from the store",
                      params.hash);
            // Destroys the record that generic, slot and info refer to, so nothing may touch them
            // after this line. Later dispatches of this hash find no entry and go straight to
            // their own translation.
            generic_computes.erase(it);
            return {};
        }
        compute_pipelines.insert_or_assign(generic.pipeline_key, std::move(generic.built));
    }
    ++generic_stats.used;
    // Moves the counters past this shader's resources: with 3 buffers and no images or samplers,
    // next_binding and next_buffer each grow by 3.
    bindings.next_binding +=
        static_cast<u32>(info.buffers.size() + info.images.size() + info.samplers.size());
    bindings.next_buffer += static_cast<u32>(info.buffers.size());
    // The pointer leads into the record held by generic_computes and is valid only while that
    // entry exists. Its slot keeps this dispatch's user data until the next lookup that reaches it
    // overwrites them.
    return {generic.pipeline_key, generic.module, &info, true};
}

} // namespace Render::Vk
