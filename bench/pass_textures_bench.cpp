// The pass textures' and the texture replacement's hot paths beside plain anchors, one run:
// - IsCandidate and ContentHash of a 4 MiB and a 64 MiB texture a pack picture targets, read in
//   place a backing page at a time, against XXH3-64 of the same bytes in one call;
// - the picture manifest's Find of a texture of a size no entry has, over 1,000 entries, against
//   a loop over their sizes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <unistd.h>
#include <benchmark/benchmark.h>
#include <xxhash.h>
#include "ratio_report.h"
#include "render/texture_cache/image.h"
#include "render/texture_replace/tex_replace.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace {

using namespace Render;

// Times the replacer's check and hash of one texture, and a manifest lookup that finds nothing,
// beside a plain hash and a plain loop over matching data. The headless Vulkan instance is made on
// first use, kept for the whole process, and null when no loader is found, so it has to be tested
// before a Pack is built. A Pack writes its picture header to disk, fills a guest buffer, and
// gives the replacer callbacks that turn guest addresses into positions in that buffer. Both hash
// benchmarks use the same sizes and byte pattern.
Vk::Instance* Device() {
    static Vk::Instance* instance = [] {
        std::string why;
        return Vk::LoadVulkanLoader(&why)
                   ? new Vk::Instance(Vk::WindowSystem::Headless, -1, false, false)
                   : nullptr;
    }();
    return instance;
}

/// A replacer whose pack holds one BC7 picture header for a texture of the side, over guest
/// bytes of the process's own.
struct Pack {
    // Dereferences the device, so the caller has to make sure there is one. Process id and side in
    // the folder name keep different packs apart.
    explicit Pack(u32 side)
        : root{std::filesystem::temp_directory_path() /
               ("vantor-bench-pack-" + std::to_string(getpid()) + "-" + std::to_string(side))},
          scheduler{*Device()}, runtime{*Device(), scheduler} {
        const auto folder = root / "textures" / "replace";
        std::filesystem::create_directories(folder);
        // A DDS file up to its pixels: 4 bytes of magic, the 124-byte header and the 20-byte DX10
        // extension. No pixel data follows.
        std::vector<u8> header(148);
        // Magic, header size, flags, height and width. The mip count goes to offset 28, the DX10
        // mark to 84 and the format to 128, the start of the extension.
        const u32 fields[] = {0x20534444, 124, 0x000A1007, side, side};
        std::memcpy(header.data(), fields, sizeof(fields));
        const u32 dx10 = 0x30315844, bc7 = 98, one = 1;
        std::memcpy(header.data() + 28, &one, 4);
        std::memcpy(header.data() + 84, &dx10, 4);
        std::memcpy(header.data() + 128, &bc7, 4);
        std::ofstream{folder / "0123456789abcdef.dds", std::ios::binary}.write(
            reinterpret_cast<const char*>(header.data()), header.size());
        ImageInfo info;
        info.format = VK_FORMAT_BC7_UNORM_BLOCK;
        info.width = info.height = info.pitch = side;
        // BC7 stores a block of 4 by 4 texels in 16 bytes, hence 128 bits.
        info.num_bits = 128;
        info.is_block = true;
        info.tile_mode = 13;
        info.array_mode = 2;
        info.is_tiled = true;
        info.guest_address = 0x10000;
        // Has to follow the fields above, since guest_size, which sizes the buffer next, depends
        // on them.
        info.UpdateSize();
        guest.resize(info.guest_size);
        for (std::size_t i = 0; i < guest.size(); ++i) {
            // i * 7 alone would repeat every 256 bytes. The shifted term adds one every 2,048
            // bytes, so byte 0 is 0 but byte 2,048 is 1.
            guest[i] = static_cast<u8>(i * 7 + (i >> 11));
        }
        TextureReplacerOptions options;
        options.engine_dir = root;
        options.program_dir = root;
        options.device_local_bytes = 8ull << 30;
        // Guest address 0x10000 is the buffer's first byte, as in info.guest_address. The
        // callbacks hold this, so the Pack has to outlive the replacer and stay in place.
        options.read_guest = [this](u64 address, u8* dst, u64 size) {
            std::memcpy(dst, guest.data() + (address - 0x10000), size);
        };
        // In place as the memory manager's backing gives it, a 16 KiB page a piece (as if
        // no two pages were consecutive).
        options.visit_guest = [this](u64 address, u64 size, GuestPiece piece, void* context) {
            const u8* bytes = guest.data() + (address - 0x10000);
            // 4 MiB arrive as 256 pieces and 64 MiB as 4,096; min cuts the last one when size is
            // no multiple of 16 KiB.
            for (u64 done = 0; done < size; done += 16 << 10) {
                piece(context, bytes + done, std::min<u64>(16 << 10, size - done));
            }
            return true;
        };
        // Made only now that the pack's folder and the guest bytes exist.
        replacer = std::make_unique<TextureReplacer>(*Device(), scheduler, runtime, options);
        image = std::make_unique<Image>(*Device(), info);
    }
    // Image and replacer go before the folder is deleted and before the runtime and scheduler,
    // which are destroyed after this body.
    ~Pack() {
        image.reset();
        replacer.reset();
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
    Vk::Scheduler scheduler;
    Vk::Runtime runtime;
    std::vector<u8> guest;
    std::unique_ptr<TextureReplacer> replacer;
    std::unique_ptr<Image> image;
};

u32 SideOf(s64 mib) {
    // 8,192 by 8,192 texels make 64 MiB and 2,048 by 2,048 make 4 MiB; any argument other than 64
    // gets the smaller side.
    return mib == 64 ? 8192 : 2048; // BC7: one byte a texel
}

void BM_CandidateAndHash(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Pack pack{SideOf(state.range(0))};
    for (auto _ : state) {
        // The key stays 0 when the texture is no candidate, as the hash is then skipped.
        u64 key = 0;
        if (pack.replacer->IsCandidate(*pack.image)) {
            key = pack.replacer->ContentHash(*pack.image);
        }
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<s64>(pack.guest.size()));
}
BENCHMARK(BM_CandidateAndHash)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Xxh3(benchmark::State& state) {
    // The argument is in MiB; the fill below repeats the Pack's pattern.
    std::vector<u8> bytes(static_cast<std::size_t>(state.range(0)) << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<u8>(i * 7 + (i >> 11));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<s64>(bytes.size()));
}
BENCHMARK(BM_Xxh3)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<TexReplace::Entry> Entries(u32 count) {
    std::vector<TexReplace::Entry> table;
    for (u32 i = 0; i < count; ++i) {
        // Widths run from 16 to 112 and heights grow by one every 97 entries, so each size occurs
        // once: entry 100 is 19 by 17. With 1,000 entries no side reaches the 4,000 that is looked
        // up.
        table.push_back({0x1000 + i, 16 + i % 97, 16 + i / 97, {}, {}});
    }
    return table;
}

void BM_ManifestFindNoSize(benchmark::State& state) {
    TexReplace::SetTableForTest(Entries(static_cast<u32>(state.range(0))));
    const TexReplace::TextureDesc texture{4000, 4000, 44, 9, 1, 1, 1, 32, false, 0x10000, 64};
    // Does nothing, as no entry has the texture's size and so no guest bytes are there to compare.
    const TexReplace::GuestReader read = [](u64, u8*, u64) {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(TexReplace::Find(texture, read));
    }
    // Removes the test table, so later benchmarks do not see it.
    TexReplace::SetTableForTest(std::nullopt);
}
BENCHMARK(BM_ManifestFindNoSize)->Arg(1000);

void BM_SizeLoop(benchmark::State& state) {
    std::vector<u64> sizes;
    for (const auto& e : Entries(static_cast<u32>(state.range(0)))) {
        // Width in the upper 32 bits, height in the lower, so one comparison checks both.
        sizes.push_back(u64{e.texture_width} << 32 | e.texture_height);
    }
    u64 wanted = u64{4000} << 32 | 4000;
    for (auto _ : state) {
        // Makes the compiler treat wanted as changed in each round; otherwise it could run the
        // search once and reuse the answer.
        benchmark::DoNotOptimize(wanted);
        bool any = false;
        for (const u64 s : sizes) {
            // Goes through all the sizes without an early exit, as a search without a match has
            // to.
            any |= s == wanted;
        }
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_SizeLoop)->Arg(1000);

} // namespace

int main(int argc, char** argv) {
    // The manifest pair has no "/real_time" suffix because those two are registered without
    // UseRealTime.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_CandidateAndHash/4/real_time", "BM_Xxh3/4/real_time", 1.5},
         {"BM_CandidateAndHash/64/real_time", "BM_Xxh3/64/real_time", 1.5},
         {"BM_ManifestFindNoSize/1000", "BM_SizeLoop/1000", 1.2}});
}
