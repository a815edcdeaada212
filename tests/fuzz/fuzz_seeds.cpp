// Writes well-formed seed inputs for the harnesses of the pipeline store, made by the store's
// own writers where it has them, so the fuzzers start from inputs that reach the records'
// insides rather than stopping at their headers.
//
//   fuzz_seeds SEEDS_DIR
//
// Each harness gets SEEDS_DIR/<harness>/ with one or more files in it.
#include "render/cache_storage.h"
#include "render/vulkan/vk_generic_compute.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_pipeline_stage_record.h"
#include "shader_translator/info.h"
#include "support/nested_spirv.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Render::Vk;

struct Bytes {
    std::vector<u8> data;

    template <typename T>
    void Put(const T& value) {
        const auto* raw = reinterpret_cast<const u8*>(&value);
        data.insert(data.end(), raw, raw + sizeof(T));
    }
    void Append(std::span<const u8> bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
    void Append(std::string_view text) { data.insert(data.end(), text.begin(), text.end()); }
    void Pad(std::size_t count, u8 value = 0) { data.insert(data.end(), count, value); }
    void Align(std::size_t to) { Pad((to - data.size() % to) % to); }
};

bool Write(const fs::path& dir, const char* harness, const char* name, std::span<const u8> bytes) {
    std::error_code ec;
    fs::create_directories(dir / harness, ec);
    std::ofstream out{dir / harness / name, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

/// A vertex stage with a buffer, an image and a sampler.
std::vector<u8> VertexStageRecord() {
    Shader::Info info;
    info.pgm_hash = 0x1234;
    info.stage = Shader::HwStage::Vertex;
    info.l_stage = Shader::SwStage::Vertex;
    Shader::BufferResource buffer{};
    buffer.buffer_type = Shader::BufferType::Guest;
    buffer.ud_offsets = {4, 5, 6, 7};
    info.buffers.push_back(buffer);
    Shader::ImageResource image{};
    image.mip_kind = Shader::MipKind::Constant;
    info.images.push_back(image);
    info.samplers.push_back(Shader::SamplerResource{});
    info.CurrentSlot().flat_user_data.assign(16, 0xAB);
    Shader::StageSpecialization specialization;
    specialization.runtime.l_stage = Shader::SwStage::Vertex;
    specialization.runtime.stage = Shader::HwStage::Vertex;
    specialization.runtime.num_user_data = 8;
    specialization.runtime.vertex.num_outputs = 1;
    specialization.bindings = {2, 1};
    specialization.present.set(0);
    const auto record = MakeStageRecord(PermutationKey(0x1234, 1), 1, specialization, {5, 3}, info);
    return record ? *record : std::vector<u8>{};
}

/// A pack as the store writes it: header, then {name length, name, size, time, data}.
std::vector<u8> Pack(std::span<const std::pair<std::string, std::vector<u8>>> entries) {
    Bytes b;
    b.Put(Storage::Pack::Magic);
    b.Put(Storage::Pack::Version);
    b.Put(static_cast<u32>(entries.size()));
    for (const auto& [name, data] : entries) {
        b.Put(static_cast<u32>(name.size()));
        b.Append(name);
        b.Put(static_cast<u64>(data.size()));
        b.Put(Storage::Pack::ToPackTime(1'700'000'000, 0));
        b.Append(data);
    }
    return b.data;
}

/// Archive bytes with two compute programs (code ending in the end-of-program word, then its
/// header) and the register records that name them from a base 0x40 below the first.
std::vector<u8> ComputeArchive() {
    constexpr u32 EndOfProgram = 0xBF810000;
    const u32 code[] = {0x7E000280, 0x7E020281, 0x7E040282, EndOfProgram};
    Bytes b;
    b.Pad(100, 0xEE);
    u64 starts[2] = {};
    for (int i = 0; i < 2; ++i) {
        b.Align(4);
        starts[i] = b.data.size();
        for (const u32 word : code) {
            b.Put(word);
        }
        const std::size_t at = b.data.size();
        b.Pad(28);
        const u32 info_word = 4u << 2 | static_cast<u32>(sizeof(code)) << 8;
        const u64 hash = 0x1111 * (i + 1);
        std::memcpy(b.data.data() + at, "OrbShdr", 7);
        std::memcpy(b.data.data() + at + 8, &info_word, 4);
        std::memcpy(b.data.data() + at + 16, &hash, 8);
        b.Pad(12, 0xEE);
    }
    const u64 base = starts[0] - 0x40;
    b.Align(4);
    for (const u64 start : starts) {
        for (const u32 word : {static_cast<u32>(start - base), 0u, 0x2C0041u, 0x98u, 8u, 1u, 1u}) {
            b.Put(word);
        }
    }
    return b.data;
}

/// The store harness's input: the header's length, the header, then a count and one record
/// (hash, runtime information, format masks, stage information, SPIR-V words).
std::vector<u8> ComputeStore() {
    const std::string header = "GENERIC-STORE";
    Bytes b;
    b.Put(static_cast<u8>(header.size()));
    b.Append(header);
    b.Put(u64{1});
    b.Put(u64{0x11});
    Shader::RuntimeInfo runtime{};
    runtime.l_stage = Shader::SwStage::Compute;
    runtime.stage = Shader::HwStage::Compute;
    b.Put(runtime);
    b.Put(u64{1});
    b.Put(u64{2});
    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.l_stage = Shader::SwStage::Compute;
    const auto serialized = WriteShaderInfo(info).value_or(std::vector<u8>{});
    b.Put(static_cast<u32>(serialized.size()));
    b.Append(serialized);
    const u32 words[] = {0x07230203, 0x00010000, 0, 8, 0};
    b.Put(static_cast<u32>(std::size(words)));
    for (const u32 word : words) {
        b.Put(word);
    }
    return b.data;
}

/// The index file the store harness also reads: a header with the key, then one entry.
std::vector<u8> ComputeIndex(const fs::path& dir) {
    const fs::path path = dir / "index.tmp";
    const GenericComputeIndexEntry entry{0x1111, 0x64, 0, 4, 0x2C0041, 0x98, 8, 1, 1};
    WriteGenericComputeIndex(path, 0xFEED, std::span{&entry, 1});
    std::ifstream in{path, std::ios::binary};
    std::vector<u8> bytes{std::istreambuf_iterator<char>{in}, {}};
    std::error_code ec;
    fs::remove(path, ec);
    bytes.insert(bytes.begin(), 0); // no expected header: the first byte is its length
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEEDS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const std::vector<u8> compute_key = MakeComputeKeyRecord(0xC0FFEE);
    const std::vector<u8> graphics_key = MakeGraphicsKeyRecord(GraphicsPipelineKey{}, {});
    const std::vector<u8> stage = VertexStageRecord();
    if (stage.empty()) {
        std::fprintf(stderr, "the stage record could not be made\n");
        return 1;
    }
    const std::pair<std::string, std::vector<u8>> entries[] = {
        {"compute.key", compute_key}, {"graphics.key", graphics_key}, {"stage.meta", stage}};
    bool ok = Write(dir, "fuzz_pipeline_pack", "pack.bin", Pack(entries));
    ok &= Write(dir, "fuzz_pipeline_key_record", "compute.key", compute_key);
    ok &= Write(dir, "fuzz_pipeline_key_record", "graphics.key", graphics_key);
    ok &= Write(dir, "fuzz_pipeline_stage_record", "vertex.meta", stage);
    ok &= Write(dir, "fuzz_generic_compute_archive", "archive.bin", ComputeArchive());
    ok &= Write(dir, "fuzz_generic_compute_store", "store.bin", ComputeStore());
    std::error_code ec;
    fs::create_directories(dir / "fuzz_generic_compute_store", ec);
    ok &= Write(dir, "fuzz_generic_compute_store", "index.bin",
                ComputeIndex(dir / "fuzz_generic_compute_store"));
    // Types that share their members, just within what the interface reader walks.
    const std::vector<u32> nested = Test::NestedStructsModule(15);
    ok &= Write(dir, "fuzz_spirv_interface", "nested.spv",
                {reinterpret_cast<const u8*>(nested.data()), nested.size() * 4});
    return ok ? 0 : 1;
}
