// The game's compute shaders prepared ahead of time: found in synthetic ".xpps" archives
// (headers, register records and their unstated base), listed in the index, translated and
// stored, and used by dispatches on the CPU device against a CPU model of the program.

#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_generic_compute.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "shader_translator/info.h"
#include "support/fifo_watch.h"
#include "support/host_guest_memory.h"
#include "support/nested_spirv.h"
#include "support/spirv_check.h"
#include "support/test_env.h"
#include "vk_pipeline_programs.h"
#include "vk_test_device.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace Render::Vk {
namespace {

namespace fs = std::filesystem;
using namespace AmdGpu::Regs;

constexpr u32 EndOfProgram = 0xBF810000;

/// Bytes of an archive being put together.
struct ArchiveBytes {
    std::vector<u8> bytes;

    void Pad(std::size_t count, u8 value = 0) { bytes.insert(bytes.end(), count, value); }
    void Align(std::size_t to) { Pad((to - bytes.size() % to) % to); }
    void Words(std::span<const u32> words) {
        const auto* raw = reinterpret_cast<const u8*>(words.data());
        bytes.insert(bytes.end(), raw, raw + words.size_bytes());
    }
    void Word(u32 word) { Words(std::span<const u32>{&word, 1}); }
    /// A shader header behind the code just written, with this info word.
    void HeaderWord(u32 info_word, u64 hash) {
        const std::size_t at = bytes.size();
        Pad(28);
        std::memcpy(bytes.data() + at, "OrbShdr", 7);
        std::memcpy(bytes.data() + at + 8, &info_word, 4);
        std::memcpy(bytes.data() + at + 16, &hash, 8);
    }
    /// Code (ending in the end-of-program word) followed by its compute header; the code's
    /// byte position.
    u64 Shader(std::span<const u32> code, u64 hash) {
        Align(4);
        const u64 start = bytes.size();
        Words(code);
        HeaderWord(4u << 2 | static_cast<u32>(code.size_bytes()) << 8, hash);
        return start;
    }
    /// A register record naming a program at `address` (a multiple of 16) with these
    /// registers and an 8 x 1 x 1 group.
    void Record(u32 address, u32 rsrc1, u32 rsrc2, u32 x = 8, u32 y = 1, u32 z = 1) {
        Align(4);
        for (const u32 word : {address, 0u, rsrc1, rsrc2, x, y, z}) {
            Word(word);
        }
    }
};

std::vector<GenericComputeIndexEntry> Scan(const std::vector<u8>& bytes, u64 window,
                                           std::unordered_set<u64>& taken, u32 archive = 0) {
    const ArchiveReader read = [&bytes](u64 offset, std::span<u8> out) {
        if (offset + out.size() > bytes.size()) {
            return false;
        }
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    };
    return FindArchiveComputeShaders(read, bytes.size(), archive, taken, window);
}

std::vector<GenericComputeIndexEntry> Scan(const std::vector<u8>& bytes, u64 window = 1 << 20) {
    std::unordered_set<u64> taken;
    return Scan(bytes, window, taken);
}

const std::array<u32, 6> SmallCode{0x7E000280, 0x7E020281, 0x7E040282,
                                   0x7E060283, 0x7E080284, EndOfProgram};

TEST(GenericComputeSearch, HeadersArePairedWithRecordsThroughTheBaseMostRecordsAgreeOn) {
    ArchiveBytes a;
    a.Pad(100, 0xEE);
    const u64 first = a.Shader(SmallCode, 0x1111);
    a.Pad(12, 0xEE);
    const u64 second = a.Shader(SmallCode, 0x2222);
    // The program address fields count from a base 0x40 below the archive's start of code.
    const u64 base = first - 0x40;
    a.Pad(64, 0xEE);
    a.Record(0x40, 0x2C0041, 0x98);
    a.Record(static_cast<u32>(second - base), 0x2C0042, 0x92, 64, 2, 1);
    const auto entries = Scan(a.bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (GenericComputeIndexEntry{0x1111, first, 0, 6, 0x2C0041, 0x98, 8, 1, 1}));
    EXPECT_EQ(entries[1],
              (GenericComputeIndexEntry{0x2222, second, 0, 6, 0x2C0042, 0x92, 64, 2, 1}));
    // Read in windows a few words wide, with headers and records across their edges, the
    // archive gives the same entries.
    for (const u64 window : {4u, 8u, 36u, 100u, 4096u}) {
        EXPECT_EQ(Scan(a.bytes, window), entries) << "window " << window;
    }
}

TEST(GenericComputeSearch, HeadersThatDoNotDescribeComputeCodeAreSkipped) {
    struct Case {
        const char* what;
        u32 info_word;
        bool found;
    };
    const u32 length = static_cast<u32>(sizeof(SmallCode)) << 8;
    const Case cases[] = {
        {"a compute header", 4u << 2 | length, true},
        {"another shader type", 3u << 2 | length, false},
        {"code length 0", 4u << 2, false},
        {"a length that is no whole number of words", 4u << 2 | (length + (1u << 8)), false},
        {"a length past the start of the archive", 4u << 2 | (length + (20u << 8)), false},
    };
    for (const Case& c : cases) {
        ArchiveBytes a;
        a.Pad(16, 0xEE);
        const u64 start = a.bytes.size();
        a.Words(SmallCode);
        a.HeaderWord(c.info_word, 0x5555);
        a.Record(static_cast<u32>(start), 1, 0x10);
        EXPECT_EQ(Scan(a.bytes).size(), c.found ? 1u : 0u) << c.what;
    }
    // A header closer than 28 bytes to the end, and code without an end word, count nothing.
    ArchiveBytes near_end;
    near_end.Words(SmallCode);
    near_end.HeaderWord(4u << 2 | length, 0x6666);
    near_end.bytes.resize(near_end.bytes.size() - 1);
    EXPECT_TRUE(Scan(near_end.bytes).empty());
    ArchiveBytes no_end;
    const std::array<u32, 3> endless{0x7E000280, 0x7E020281, 0x7E040282};
    no_end.Record(0x10, 1, 0x10);
    no_end.Shader(endless, 0x7777);
    EXPECT_TRUE(Scan(no_end.bytes).empty());
}

TEST(GenericComputeSearch, AShaderFoundTwiceOrInAnEarlierArchiveGetsOneEntry) {
    ArchiveBytes a;
    const u64 start = a.Shader(SmallCode, 0xABCD);
    // A second header behind the same code end gives the same start: the first counts.
    a.HeaderWord(4u << 2 | static_cast<u32>(sizeof(SmallCode)) << 8, 0xDCBA);
    a.Pad(4);
    a.Record(static_cast<u32>(start + 0x100), 1, 0x10);
    a.Record(static_cast<u32>(start + 0x100), 1, 0x10);
    std::unordered_set<u64> taken;
    const auto first = Scan(a.bytes, 1 << 20, taken, 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].hash, 0xABCDu);
    EXPECT_TRUE(Scan(a.bytes, 1 << 20, taken, 1).empty());
    // Headers without any record add nothing.
    ArchiveBytes headers_only;
    headers_only.Shader(SmallCode, 0x1);
    EXPECT_TRUE(Scan(headers_only.bytes).empty());
}

TEST(GenericComputeSearch, ArchivesAreListedByPathWithTheirKey) {
    const std::array<GameArchive, 2> example{GameArchive{"a.xpps", 10, 5},
                                             GameArchive{"b/c.xpps", 3, -1}};
    EXPECT_EQ(ArchiveKey(example), 0xE107ED3657130785ull);
    EXPECT_EQ(ArchiveKey({}), 0xCBF29CE484222325ull);

    ::Test::TempDir game;
    const auto write = [&](const fs::path& relative, std::string_view text) {
        fs::create_directories((game.Path() / relative).parent_path());
        std::ofstream{game.Path() / relative, std::ios::binary} << text;
    };
    write("z.xpps", "zz");
    write("dir/B.XPPS", "b");
    write("a.xpps.bak", "no");
    write("readme.txt", "no");
    const std::vector<GameArchive> listed = ListGameArchives(game.Path());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].relative_path, "dir/B.XPPS");
    EXPECT_EQ(listed[0].size, 1u);
    EXPECT_EQ(listed[1].relative_path, "z.xpps");
    const u64 key = ArchiveKey(listed);
    // A rewritten archive changes the key.
    fs::last_write_time(game.Path() / "z.xpps",
                        fs::last_write_time(game.Path() / "z.xpps") + std::chrono::seconds{5});
    EXPECT_NE(ArchiveKey(ListGameArchives(game.Path())), key);
}

TEST(GenericComputeSearch, TheIndexIsReadBackOnlyForItsKeyAndWhole) {
    ::Test::TempDir dir;
    const fs::path path = dir.Path() / "generic_compute_index.bin";
    const std::vector<GenericComputeIndexEntry> entries{
        {0x1, 0x100, 0, 6, 0x41, 0x98, 8, 1, 1}, {0x2, 0x9000, 3, 60, 0x42, 0x92, 64, 16, 1}};
    WriteGenericComputeIndex(path, 0xFEED, entries);
    EXPECT_EQ(fs::file_size(path), 24u + 2 * 40u);
    EXPECT_EQ(ReadGenericComputeIndex(path, 0xFEED), entries);
    EXPECT_FALSE(ReadGenericComputeIndex(path, 0xBEEF));
    fs::resize_file(path, 24 + 40 + 39);
    EXPECT_FALSE(ReadGenericComputeIndex(path, 0xFEED));
    EXPECT_FALSE(ReadGenericComputeIndex(dir.Path() / "missing", 0xFEED));
}

// The store's records behind its header: one record read whole, or with its words left in the
// store for a shader not used last time; a count or a size the file cannot hold is refused
// before anything is made for it.
TEST(GenericComputeStore, RecordsAreReadBackAndCountsTheFileCannotHoldAreRefused) {
    const std::string header = "HEADER";
    const auto record = [](u64 hash, u32 info_bytes, u32 info_present, u32 words,
                            u32 words_present) {
        std::string r;
        const auto put = [&r](const auto& value) {
            r.append(reinterpret_cast<const char*>(&value), sizeof(value));
        };
        put(hash);
        Shader::RuntimeInfo runtime{};
        runtime.l_stage = Shader::SwStage::Compute;
        runtime.stage = Shader::HwStage::Compute;
        put(runtime);
        put(u64{1});
        put(u64{2});
        put(info_bytes);
        r.append(info_present, 'i');
        put(words);
        r.append(std::size_t{words_present} * 4, 'w');
        return r;
    };
    const auto count = [](u64 n) { return std::string(reinterpret_cast<const char*>(&n), 8); };
    const auto read = [&](const std::string& bytes, bool selective) {
        std::istringstream in{bytes};
        const std::span<const u8> expected{reinterpret_cast<const u8*>(header.data()),
                                           header.size()};
        return ReadGenericStoreRecords(in, expected, {0x11}, selective);
    };
    const std::string one = header + count(1) + record(0x22, 3, 3, 2, 2);
    auto records = read(one, false);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].generic->hash, 0x22u);
    EXPECT_EQ((*records)[0].generic->write_formats, 2u);
    EXPECT_EQ((*records)[0].serialized_info, std::vector<u8>(3, 'i'));
    EXPECT_EQ((*records)[0].spirv.size(), 2u);
    // Not used last time: its words stay in the store, where they lie.
    records = read(one, true);
    ASSERT_TRUE(records);
    EXPECT_TRUE((*records)[0].spirv.empty());
    EXPECT_EQ((*records)[0].generic->store_words, 2u);
    EXPECT_EQ((*records)[0].generic->store_offset, one.size() - 8);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case refused[] = {
        {"another header", "HEADEX" + count(1) + record(0x22, 3, 3, 2, 2)},
        {"a count of a million in a short file", header + count(0xFFFFF) + record(0x22, 3, 3, 2, 2)},
        {"stage information past the end", header + count(1) + record(0x22, 1000, 3, 0, 0)},
        {"words past the end", header + count(1) + record(0x22, 3, 3, 100, 2)},
        {"a record cut short", one.substr(0, one.size() - 1)},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(read(c.bytes, false)) << c.what;
        EXPECT_FALSE(read(c.bytes, true)) << c.what;
    }
}

TEST(GenericComputeUse, BuffersThatDoNotSuitTheGenericTranslationAreRefused) {
    const auto sharp = [](u32 dfmt, u32 nfmt, u32 sel, u32 records = 64, u32 word1 = 0) {
        return std::array<u32, 4>{0x1000, word1, records, sel | nfmt << 12 | dfmt << 15};
    };
    constexpr u32 Xyzw = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    constexpr u32 Wzyx = 7 | 6 << 3 | 5 << 6 | 4 << 9;
    struct Case {
        const char* what;
        std::array<u32, 4> sharp;
        bool read, write, refused, formatted;
    };
    const Case cases[] = {
        {"a raw buffer", sharp(4, 7, Xyzw), false, false, false, false},
        {"no records, any format", sharp(12, 2, Wzyx, 0), true, true, false, false},
        {"swizzled", sharp(4, 7, Xyzw, 64, 1u << 31), false, false, true, false},
        {"a written 32_32_32_32 float", sharp(14, 7, Xyzw), false, true, false, false},
        {"a written 32_32_32_32 float selecting WZYX", sharp(14, 7, Wzyx), false, true, true, true},
        {"a written 32 selecting only X first", sharp(4, 4, 4 | 0 << 3), false, true, false, false},
        {"a written 16_16_16_16", sharp(12, 0, Xyzw), false, true, true, true},
        {"a read 16_16_16_16 unorm", sharp(12, 0, Xyzw), true, false, false, false},
        {"a read 16_16_16_16 uscaled", sharp(12, 2, Xyzw), true, false, true, true},
        {"a read 32_32 snorm", sharp(11, 1, Xyzw), true, false, true, true},
    };
    for (const Case& c : cases) {
        const BufferRefusal r = CheckGenericBuffer(c.sharp, c.read, c.write);
        EXPECT_EQ(r.refused, c.refused) << c.what;
        EXPECT_EQ(r.formatted, c.formatted) << c.what;
    }
    auto thread_id = sharp(4, 7, Xyzw);
    thread_id[3] |= 1u << 23;
    EXPECT_TRUE(CheckGenericBuffer(thread_id, false, false).refused);
    const BufferRefusal wzyx = CheckGenericBuffer(sharp(14, 7, Wzyx), false, true);
    EXPECT_EQ(fmt::format("{} {} with dst_sel {}{}{}{}", wzyx.data_format, wzyx.number_format,
                          wzyx.dst_sel[0], wzyx.dst_sel[1], wzyx.dst_sel[2], wzyx.dst_sel[3]),
              "14 7 with dst_sel 7654");
}

// On the CPU device: a game folder with one archive holding the scaling program (and an
// image-storing one the generic way leaves alone).
class GenericComputeTest : public Test::RuntimeDevice {
protected:
    static constexpr u64 ScaleHash = 0x5CA1E0001;
    static constexpr u64 ImageHash = 0x1A6E0002;
    static constexpr u32 Rsrc1 = 1;               // 8 VGPRs
    static constexpr u32 Rsrc2 = 8 << 1 | 1 << 7; // 8 user registers, group id X

    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        scale_body = PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_scale");
        ASSERT_FALSE(scale_body.empty());
        const std::vector<u32> image_body =
            PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_image_store");
        ArchiveBytes a;
        a.Pad(256, 0);
        a.Align(16);
        const u64 scale_at = a.Shader(Wrapped(scale_body), ScaleHash);
        a.Pad(64, 0);
        a.Align(16);
        const u64 image_at = a.Shader(Wrapped(image_body), ImageHash);
        a.Pad(64, 0);
        // Program addresses from a base 0x80 below the first program.
        a.Record(0x80, Rsrc1, Rsrc2);
        a.Record(static_cast<u32>(image_at - (scale_at - 0x80)), Rsrc1, Rsrc2, 8, 8, 1);
        fs::create_directories(game.Path() / "art");
        std::ofstream{game.Path() / "art" / "shaders.xpps", std::ios::binary}.write(
            reinterpret_cast<const char*>(a.bytes.data()),
            static_cast<std::streamsize>(a.bytes.size()));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            Finish();
            cache.reset();
            for (const std::string& report : invalid_modules) {
                ADD_FAILURE() << report;
            }
        }
        RuntimeDevice::TearDown();
    }

    /// The code as ShaderBinary lays it out (the marker pair, the body, end words), so the
    /// archive's code and the dispatch's are the same words.
    static std::vector<u32> Wrapped(const std::vector<u32>& body) {
        const u32 literal = static_cast<u32>(body.size() + 1) / 2;
        std::vector<u32> code(literal * 2 + 2, EndOfProgram);
        code[0] = 0xBEEB03FF;
        code[1] = literal;
        std::copy(body.begin(), body.end(), code.begin() + 2);
        return code;
    }

    void MakeCache() {
        cache.reset();
        PipelineCacheConfig config;
        config.async_compile = false;
        config.compiler_threads = 2;
        config.prep_threads = 2;
        config.shader_dir = shaders.Path();
        config.game_dir = game.Path();
        config.module_observer = [this](std::span<const u32> words) {
            ++modules_seen;
            last_module.assign(words.begin(), words.end());
            if (std::string report = ::Test::ValidateSpirv(words); !report.empty()) {
                invalid_modules.push_back(std::move(report));
            }
        };
        modules_seen = 0;
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, memory, 16, config);
    }

    /// Dispatches the scaling program with eight lanes in X (or `threads_x`) and checks every
    /// lane against x * 3 + 7; the pipeline it ran.
    const ComputePipeline* RunScale(u32 threads_x = 8) {
        return RunScaling(scale_body, ScaleHash, ScalingDescriptors(), threads_x);
    }

    /// The input's and the output's descriptors, in this order.
    static std::array<u32, 8> ScalingDescriptors() {
        std::array<u32, 8> words{};
        const auto in = PipelinePrograms::RawBuffer(0x10000, 32);
        const auto out = PipelinePrograms::RawBuffer(0x20000, 32);
        std::copy(in.begin(), in.end(), words.begin());
        std::copy(out.begin(), out.end(), words.begin() + 4);
        return words;
    }

    /// Dispatches a scaling program (`body`, `hash`) with this user data, as RunScale does.
    const ComputePipeline* RunScaling(const std::vector<u32>& body, u64 hash,
                                      std::span<const u32> user_data, u32 threads_x = 8) {
        const PipelinePrograms::ShaderBinary program{memory, body, hash};
        auto regs = PipelinePrograms::ComputeRegs(program.Address(), user_data);
        regs[COMPUTE_NUM_THREAD_X - ComputeBase] = threads_x;
        const ComputePipeline* pipeline = cache->GetComputePipeline(regs);
        EXPECT_NE(pipeline, nullptr) << cache->LastSkipReason();
        if (pipeline == nullptr) {
            return nullptr;
        }
        Render::Buffer input{*instance, 0, 32, Render::MemoryUsage::HostCached, "input"};
        Render::Buffer output{*instance, 0, 32, Render::MemoryUsage::HostCached, "output"};
        std::array<u32, 8> values{};
        for (u32 n = 0; n < 8; ++n) {
            values[n] = n * 977 + 3;
        }
        std::memcpy(input.MappedData(), values.data(), sizeof(values));
        std::memset(output.MappedData(), 0, 32);
        // The two guest buffers in order; a flat user-data buffer (descriptors read when the
        // dispatch runs) gets the dispatch's flattened user data.
        const Shader::Info& info = *pipeline->Stage(5);
        const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
        Render::Buffer flat_buffer{*instance, 0, std::max<u64>(64, flat.size() * 4),
                                   Render::MemoryUsage::HostCached, "flat user data"};
        std::memcpy(flat_buffer.MappedData(), flat.data(), flat.size() * 4);
        std::vector<VkDescriptorBufferInfo> infos;
        infos.reserve(info.buffers.size());
        std::vector<VkWriteDescriptorSet> writes;
        u32 guest_buffers = 0;
        for (std::size_t i = 0; i < info.buffers.size(); ++i) {
            const Shader::BufferResource& buffer = info.buffers[i];
            const Render::Buffer* bound = &flat_buffer;
            if (buffer.buffer_type == Shader::BufferType::Guest) {
                bound = guest_buffers++ == 0 ? &input : &output;
            } else {
                EXPECT_EQ(buffer.buffer_type, Shader::BufferType::Flatbuf) << "binding " << i;
            }
            infos.push_back({bound->Handle(), 0, VK_WHOLE_SIZE});
            VkWriteDescriptorSet& write = writes.emplace_back();
            write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstBinding = static_cast<u32>(i);
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &infos.back();
        }
        EXPECT_EQ(guest_buffers, 2u);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Vk::Dispatch().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->Handle());
        const std::array<u32, 16> push{};
        pipeline->BindResources(writes, push.data());
        Vk::Dispatch().vkCmdDispatch(cmd, 1, 1, 1);
        Finish();
        std::array<u32, 8> result{};
        std::memcpy(result.data(), output.MappedData(), sizeof(result));
        for (u32 n = 0; n < std::min(threads_x, 8u); ++n) {
            EXPECT_EQ(result[n], values[n] * 3 + 7) << "lane " << n;
        }
        return pipeline;
    }

    std::string ReadText(const std::string& name) const {
        std::ifstream in{shaders.Path() / name};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    ::Test::HostBuffersOnly memory;
    ::Test::TempDir game;
    ::Test::TempDir shaders;
    std::vector<u32> scale_body;
    std::unique_ptr<PipelineCache> cache;
    std::vector<std::string> invalid_modules;
    u32 modules_seen = 0;
    std::vector<u32> last_module;
};

TEST_F(GenericComputeTest, AFirstStartTranslatesTheArchivesShadersAndADispatchUsesOne) {
    log->Clear();
    MakeCache();
    EXPECT_TRUE(log->Contains("Found 2 compute shaders in 1 game archives"));
    EXPECT_TRUE(log->Contains("left to the usual way: 1 use images, 0 memory reads"));
    const PipelineCache::GenericCounts& made = cache->GenericPrepared();
    EXPECT_EQ(made.ready, 1u);
    EXPECT_FALSE(made.from_store);
    EXPECT_EQ(made.images, 1u);
    EXPECT_EQ(made.failed, 0u);
    EXPECT_EQ(modules_seen, 1u);
    EXPECT_EQ(ReadText("generic_compute_rejected.txt"), fmt::format("{:#x} i\n", ImageHash));
    EXPECT_TRUE(fs::exists(shaders.Path() / "generic_compute_index.bin"));
    EXPECT_TRUE(fs::exists(shaders.Path() / "generic_compute.bin"));

    const ComputePipeline* pipeline = RunScale();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->Key(), GenericPipelineKey(ScaleHash));
    EXPECT_EQ(cache->ProgramCount(), 0u) << "the dispatch was translated again";
    EXPECT_EQ(cache->GenericDispatchStats().used, 1u);
    EXPECT_EQ(ReadText("generic_compute_used.txt"), fmt::format("{:x}\n", ScaleHash));
    // The used list gets the hash once a run.
    RunScale();
    EXPECT_EQ(ReadText("generic_compute_used.txt"), fmt::format("{:x}\n", ScaleHash));

    // Other registers than the game files give take the usual way, reported once.
    log->Clear();
    RunScale(4);
    RunScale(4);
    EXPECT_EQ(cache->ProgramCount(), 1u);
    EXPECT_EQ(cache->GenericDispatchStats().registers_differ, 2u);
    EXPECT_EQ(log->Count("can't use its generic translation: its registers differ"), 1u);
}

TEST_F(GenericComputeTest, ALaterStartLoadsTheStoreAndBuildsUnusedShadersWhenFirstUsed) {
    MakeCache();
    cache.reset();
    // The second start finds the index and the store: nothing is searched or translated.
    log->Clear();
    MakeCache();
    EXPECT_FALSE(log->Contains("Found 2 compute shaders"));
    EXPECT_TRUE(log->Contains("1 ready in"));
    EXPECT_TRUE(log->Contains("(from the store)"));
    EXPECT_TRUE(cache->GenericPrepared().from_store);
    EXPECT_EQ(cache->GenericPrepared().deferred, 0u);
    ASSERT_NE(RunScale(), nullptr);
    EXPECT_EQ(cache->ProgramCount(), 0u);
    cache.reset();

    // With a used list that names only another shader and a driver cache file to read,
    // the scaling program is left in the store until a dispatch needs it.
    std::ofstream{shaders.Path() / "generic_compute_used.txt"} << "abc\n";
    ASSERT_TRUE(fs::exists(shaders.Path() / "driver_pipelines.bin"));
    MakeCache();
    EXPECT_EQ(cache->GenericPrepared().deferred, 1u);
    EXPECT_EQ(cache->GenericPrepared().ready, 1u);
    const ComputePipeline* pipeline = RunScale();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->Key(), GenericPipelineKey(ScaleHash));
    EXPECT_EQ(cache->ProgramCount(), 0u);
    EXPECT_EQ(ReadText("generic_compute_used.txt"), fmt::format("abc\n{:x}\n", ScaleHash));
}

TEST_F(GenericComputeTest, ADamagedStoreOrATouchedArchiveMakesTheShadersAgain) {
    MakeCache();
    cache.reset();
    const fs::path store = shaders.Path() / "generic_compute.bin";
    const u64 size = fs::file_size(store);
    struct Damage {
        const char* what;
        std::function<void()> apply;
        bool searches;
    };
    const Damage damages[] = {
        {"a store cut short", [&] { fs::resize_file(store, size - 3); }, false},
        {"a store of another version",
         [&] {
             std::fstream f{store, std::ios::in | std::ios::out | std::ios::binary};
             f.seekp(4);
             f.put(8);
         },
         false},
        {"a touched archive",
         [&] {
             const fs::path archive = game.Path() / "art" / "shaders.xpps";
             fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::seconds{9});
         },
         true},
    };
    for (const Damage& d : damages) {
        d.apply();
        log->Clear();
        MakeCache();
        EXPECT_FALSE(cache->GenericPrepared().from_store) << d.what;
        EXPECT_EQ(cache->GenericPrepared().ready, 1u) << d.what;
        EXPECT_EQ(log->Contains("Found 2 compute shaders"), d.searches) << d.what;
        ASSERT_NE(RunScale(), nullptr) << d.what;
        cache.reset();
        EXPECT_EQ(fs::file_size(store), size) << d.what << ": the store is written anew";
    }
}

// The store is written as every file of the program is: a link at its temporary name is never
// followed, a FIFO there or at the store is never waited on, and a folder at the store is kept
// aside, so the next start loads the store instead of making it again. A FIFO at the used list
// holds neither the start nor a dispatch.
TEST_F(GenericComputeTest, WhatStandsAtTheStoresNamesIsClearedOrSetAside) {
    const fs::path store = shaders.Path() / "generic_compute.bin";
    const fs::path temp = shaders.Path() / "generic_compute.bin.tmp";
    const fs::path used = shaders.Path() / "generic_compute_used.txt";
    const ::Test::TempDir other;
    const fs::path elsewhere = other.Path() / "elsewhere.bin";
    std::ofstream{elsewhere} << "not to be touched";
    const auto read_elsewhere = [&] {
        std::ifstream in{elsewhere};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    using Waiter = ::Test::FifoWatch::Waiter;
    const struct Case {
        const char* name;
        fs::path at;
        std::function<void()> place;
        Waiter waiter;
        bool set_aside;
    } cases[] = {
        {"a link at the temporary name", temp, [&] { fs::create_symlink(elsewhere, temp); },
         Waiter::Writer, false},
        {"a FIFO at the temporary name", temp,
         [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }, Waiter::Writer, false},
        {"a folder at the store", store, [&] { fs::create_directories(store / "inner"); },
         Waiter::Reader, true},
        {"a FIFO at the store", store, [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
         Waiter::Reader, true},
        {"a link to /dev/zero at the store", store,
         [&] { fs::create_symlink("/dev/zero", store); }, Waiter::Reader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& path : {store, temp, fs::path{store} += ".bad"}) {
            fs::remove_all(path);
        }
        ASSERT_NO_FATAL_FAILURE(c.place());
        {
            ::Test::FifoWatch watch{c.at, c.waiter};
            MakeCache();
            EXPECT_TRUE(watch.End()) << "the start waited on the FIFO";
        }
        EXPECT_FALSE(cache->GenericPrepared().from_store);
        cache.reset();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        EXPECT_EQ(fs::exists(fs::symlink_status(fs::path{store} += ".bad")), c.set_aside);
        EXPECT_EQ(read_elsewhere(), "not to be touched") << "the link was followed";
        MakeCache();
        EXPECT_TRUE(cache->GenericPrepared().from_store) << "the store is made at every start";
        cache.reset();
    }

    fs::remove(used);
    ASSERT_EQ(::mkfifo(used.c_str(), 0600), 0);
    {
        ::Test::FifoWatch watch{used, Waiter::Reader};
        MakeCache();
        EXPECT_TRUE(watch.End()) << "the start waited on the used list";
    }
    ::Test::FifoWatch watch{used, Waiter::Writer};
    EXPECT_NE(RunScale(), nullptr);
    EXPECT_TRUE(watch.End()) << "the dispatch waited on the used list";
}

// A shader whose buffers lie in a table that its user data points at needs the walker: it is
// translated ahead all the same, its walker runs at each dispatch, and a later start makes the
// walker again from the description the store keeps.
TEST_F(GenericComputeTest, AShaderWithBuffersInATableRunsItsWalkerAtEachDispatch) {
    constexpr u64 TableHash = 0x7AB1E0003;
    constexpr u32 TableRsrc2 = 2 << 1 | 1 << 7; // the table's address in s[0:1]
    const std::vector<u32> body =
        PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_table_scale");
    ASSERT_FALSE(body.empty());
    ArchiveBytes a;
    a.Pad(64, 0);
    a.Align(16);
    a.Shader(Wrapped(body), TableHash);
    a.Pad(64, 0);
    a.Record(0x40, Rsrc1, TableRsrc2);
    std::ofstream{game.Path() / "art" / "more.xpps", std::ios::binary}.write(
        reinterpret_cast<const char*>(a.bytes.data()),
        static_cast<std::streamsize>(a.bytes.size()));
    const std::array<u32, 8> table = ScalingDescriptors();
    const u64 address = reinterpret_cast<u64>(table.data());
    const std::array<u32, 2> user_data{static_cast<u32>(address),
                                       static_cast<u32>(address >> 32)};
    for (const bool from_store : {false, true}) {
        SCOPED_TRACE(from_store ? "from the store" : "translated ahead");
        log->Clear();
        MakeCache();
        EXPECT_EQ(cache->GenericPrepared().from_store, from_store);
        EXPECT_EQ(cache->GenericPrepared().ready, 2u);
        EXPECT_EQ(cache->GenericPrepared().failed, 0u);
        EXPECT_EQ(ReadText("generic_compute_rejected.txt"), fmt::format("{:#x} i\n", ImageHash));
        const ComputePipeline* pipeline = RunScaling(body, TableHash, user_data);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(pipeline->Key(), GenericPipelineKey(TableHash));
        EXPECT_NE(pipeline->Stage(5)->srt_walker, nullptr);
        EXPECT_EQ(cache->ProgramCount(), 0u) << "the dispatch was translated again";
        EXPECT_EQ(cache->GenericDispatchStats().used, 1u);
        cache.reset();
    }
}

// A shader that reads memory by an address it computes is left to the usual way with the
// letter d, beside the image-storing one's i.
TEST_F(GenericComputeTest, AShaderReadingMemoryOutsideItsUserDataIsRejectedWithD) {
    constexpr u64 AddressHash = 0xADD2E55;
    const std::vector<u32> body =
        PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_address_read");
    ASSERT_FALSE(body.empty());
    ArchiveBytes a;
    a.Pad(64, 0);
    a.Align(16);
    a.Shader(Wrapped(body), AddressHash);
    a.Pad(64, 0);
    a.Record(0x40, Rsrc1, 4 << 1 | 1 << 7);
    std::ofstream{game.Path() / "art" / "more.xpps", std::ios::binary}.write(
        reinterpret_cast<const char*>(a.bytes.data()),
        static_cast<std::streamsize>(a.bytes.size()));
    log->Clear();
    MakeCache();
    EXPECT_TRUE(log->Contains("Found 3 compute shaders in 2 game archives"));
    EXPECT_TRUE(log->Contains("left to the usual way: 1 use images, 1 memory reads"));
    const PipelineCache::GenericCounts& made = cache->GenericPrepared();
    EXPECT_EQ(made.ready, 1u);
    EXPECT_EQ(made.images, 1u);
    EXPECT_EQ(made.memory_reads, 1u);
    EXPECT_EQ(made.failed, 0u);
    // In index order: the shaders of art/more.xpps come before those of art/shaders.xpps.
    EXPECT_EQ(ReadText("generic_compute_rejected.txt"),
              fmt::format("{:#x} d\n{:#x} i\n", AddressHash, ImageHash));
}

// The scaling program's module in a handed-on store replaced by a valid compute module with 32
// storage buffers, where the layout its generic pipeline is made with holds the scaling
// program's few: it never reaches the driver (which crashed making the pipeline), whether the
// start builds it or the first dispatch does. One warning names the record, and the dispatch
// is translated the usual way (each start runs in a child process first, where a crash shows).
TEST_F(GenericComputeTest, AStoredModuleWithBuffersItsLayoutLacksIsNotUsed) {
    // 32 raw buffer descriptors in a table its user data points at.
    std::vector<u32> descriptors(32 * 4);
    for (u32 i = 0; i < 32; ++i) {
        const auto v = PipelinePrograms::RawBuffer(0x10000 + i * 0x100, 64);
        std::copy(v.begin(), v.end(), descriptors.begin() + i * 4);
    }
    memory.AddHostRegion(descriptors.data(), descriptors.size() * 4);
    const u64 address = reinterpret_cast<u64>(descriptors.data());
    const std::array<u32, 2> pointer{static_cast<u32>(address), static_cast<u32>(address >> 32)};
    MakeCache();
    const std::vector<u32> stored = last_module;
    const PipelinePrograms::ShaderBinary wide{
        memory, PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_32_buffers"),
        0x7E5700D4};
    ASSERT_NE(cache->GetComputePipeline(PipelinePrograms::ComputeRegs(wide.Address(), pointer)),
              nullptr)
        << cache->LastSkipReason();
    const std::vector<u32> lacking = last_module;
    memory.RemoveHostRegion(descriptors.data());
    cache.reset();
    ASSERT_FALSE(stored.empty());
    ASSERT_NE(lacking, stored);

    // The store's one record ends with its module's word count and words.
    const fs::path store = shaders.Path() / "generic_compute.bin";
    std::string bytes;
    {
        std::ifstream in{store, std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
    }
    const std::string old_words{reinterpret_cast<const char*>(stored.data()), stored.size() * 4};
    ASSERT_TRUE(bytes.ends_with(old_words));
    bytes.resize(bytes.size() - old_words.size() - 4);
    const u32 count = static_cast<u32>(lacking.size());
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes.append(reinterpret_cast<const char*>(lacking.data()), lacking.size() * 4);
    std::ofstream{store, std::ios::binary | std::ios::trunc} << bytes;

    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "built when first used" : "built at the start");
        if (deferred) {
            // A used list naming another shader, with a driver cache file to read.
            std::ofstream{shaders.Path() / "generic_compute_used.txt"} << "abc\n";
            ASSERT_TRUE(fs::exists(shaders.Path() / "driver_pipelines.bin"));
        }
        const auto start = [&] {
            MakeCache();
            const ComputePipeline* pipeline = RunScale();
            EXPECT_NE(pipeline != nullptr ? pipeline->Key() : 0, GenericPipelineKey(ScaleHash));
        };
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EXIT((start(), std::_Exit(::testing::Test::HasFailure() ? 1 : 0)),
                    ::testing::ExitedWithCode(0), "");
        log->Clear();
        start();
        EXPECT_EQ(cache->GenericPrepared().deferred, deferred ? 1u : 0u);
        EXPECT_EQ(log->Count(fmt::format("Generic compute shader {:#x} in the store does not fit "
                                         "its pipeline (set 0 binding",
                                         ScaleHash)),
                  1u);
        EXPECT_EQ(cache->ProgramCount(), 1u);
        cache.reset();
    }
}

// The scaling program's module in the store replaced by one whose types share their members (30
// levels of two each), which the validator walks for minutes: the start refuses it at once with
// one warning naming the shader, and the dispatch is translated the usual way.
TEST_F(GenericComputeTest, AStoredModuleTheValidatorNeverFinishesIsRefusedAtOnce) {
    MakeCache();
    const std::vector<u32> stored = last_module;
    cache.reset();
    ASSERT_FALSE(stored.empty());
    const fs::path store = shaders.Path() / "generic_compute.bin";
    std::string bytes = ReadText("generic_compute.bin");
    const std::string old_words{reinterpret_cast<const char*>(stored.data()), stored.size() * 4};
    ASSERT_TRUE(bytes.ends_with(old_words));
    bytes.resize(bytes.size() - old_words.size() - 4);
    const std::vector<u32> nested = ::Test::NestedStructsModule(30);
    const u32 count = static_cast<u32>(nested.size());
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes.append(reinterpret_cast<const char*>(nested.data()), nested.size() * 4);
    std::ofstream{store, std::ios::binary | std::ios::trunc} << bytes;

    log->Clear();
    const auto start = std::chrono::steady_clock::now();
    MakeCache();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
    EXPECT_EQ(log->Count(fmt::format("Generic compute shader {:#x} is not valid SPIR-V (type %20 "
                                     "takes 131071 steps",
                                     ScaleHash)),
              1u);
    const ComputePipeline* pipeline = RunScale();
    EXPECT_NE(pipeline != nullptr ? pipeline->Key() : 0, GenericPipelineKey(ScaleHash));
    EXPECT_EQ(cache->ProgramCount(), 1u);
}

// A shader that stores through a formatted buffer is translated for the format its descriptor
// gives when it runs, written component by component in order: a descriptor that selects its
// components in another order takes the usual way, said once.
TEST_F(GenericComputeTest, AFormattedBufferThatSelectsOtherwiseTakesTheUsualWay) {
    constexpr u64 FormatHash = 0xF0F0A7;
    constexpr u32 FormatRsrc2 = 4 << 1 | 1 << 7;
    const std::vector<u32> body =
        PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_store_format");
    ASSERT_FALSE(body.empty());
    ArchiveBytes a;
    a.Pad(64, 0);
    a.Align(16);
    const u64 at = a.Shader(Wrapped(body), FormatHash);
    a.Pad(64, 0);
    a.Record(0x40, Rsrc1, FormatRsrc2);
    ASSERT_EQ(at % 16, 0u);
    std::ofstream{game.Path() / "art" / "more.xpps", std::ios::binary}.write(
        reinterpret_cast<const char*>(a.bytes.data()),
        static_cast<std::streamsize>(a.bytes.size()));
    MakeCache();
    ASSERT_EQ(cache->GenericPrepared().ready, 2u);

    const PipelinePrograms::ShaderBinary program{memory, body, FormatHash};
    const auto dispatch = [&](u32 selects) {
        std::array<u32, 4> user_data = PipelinePrograms::RawBuffer(0x30000, 128);
        user_data[3] = selects | 7 << 12 | 14 << 15; // 32_32_32_32 float
        const auto regs = PipelinePrograms::ComputeRegs(program.Address(), user_data);
        const ComputePipeline* pipeline = cache->GetComputePipeline(regs);
        EXPECT_NE(pipeline, nullptr) << cache->LastSkipReason();
        return pipeline ? pipeline->Key() : 0;
    };
    log->Clear();
    const u64 wzyx = 7 | 6 << 3 | 5 << 6 | 4 << 9;
    EXPECT_NE(dispatch(wzyx), GenericPipelineKey(FormatHash));
    EXPECT_NE(dispatch(wzyx), GenericPipelineKey(FormatHash));
    EXPECT_EQ(cache->GenericDispatchStats().buffers, 2u);
    EXPECT_EQ(log->Count(fmt::format("Compute shader {:#x} can't use its generic translation: a "
                                     "formatted buffer is 14 7 with dst_sel 7654",
                                     FormatHash)),
              1u);
    EXPECT_EQ(dispatch(4 | 5 << 3 | 6 << 6 | 7 << 9), GenericPipelineKey(FormatHash));
}

} // namespace
} // namespace Render::Vk
