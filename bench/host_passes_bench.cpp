// The host passes: the registry's answer for a draw no pass serves, for one a pass takes, and
// for one a pass refuses after its reports are used up, against a plain binary search over
// the 39 sorted hashes (counted for heap allocations); then passes on the CPU device at 1280x720 RGBA16F
// against a copy of that image (run with LP_NUM_THREADS=8).

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "host_pass_bench_device.h"
#include "ratio_report.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_staging_buffer_pool.h"
#include "shader_translator/info.h"

namespace {
/// Heap allocations made on this thread (the operator new below counts them).
thread_local u64 t_allocations = 0;
} // namespace

// Replaces the global operator new for the whole program, so allocations inside the registry and
// the standard containers are counted too. The count goes up before malloc is tried, and because
// it is per thread, the device's worker threads don't disturb a row's figure.
void* operator new(std::size_t size) {
    ++t_allocations;
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // asks for one.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
// Forwards to the single-object form, which does the counting, so an array counts as one
// allocation and not two.
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    const std::size_t alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
        return p;
    }
    throw std::bad_alloc{};
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return ::operator new(size, align);
}
// Memory from malloc and from aligned_alloc both goes back through free, so every delete form
// below does the same and ignores the size or alignment it is given. The forms must be replaced
// together with operator new, or a block could reach a deallocator that doesn't match it.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

using namespace Render;
using namespace Render::Vk;
using namespace Render::Vk::HostPasses;
namespace Regs = AmdGpu::Regs;

// Stands in for a pass's run function and turns every draw down; false means that the draw wasn't
// taken.
bool Refuse(HostPassContext*, const HostPassDraw*) {
    return false;
}

// The counterpart of Refuse: it takes every draw without doing any work, so a row that uses it
// times the registry and not a pass.
bool Accept(HostPassContext*, const HostPassDraw*) {
    return true;
}

/// A draw of a 1280x720 target with shaders the tests fill in.
struct Draw {
    // The context below points into this object (ps, vs, extents) and into this register file. A
    // Draw must therefore stay where it was built: a copy or move would leave the context pointing
    // at the old members.
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    HostPassContext context;

    explicit Draw(u64 ps_hash) {
        ps.pgm_hash = ps_hash;
        // A placeholder that rows needing a particular vertex shader replace, through
        // SetVertexStep or directly as BM_Fill does.
        vs.pgm_hash = 0x1234;
        (*regs)[Regs::CB_COLOR0_BASE] = 0x1f4000;
        // Four 16-bit floats in the alternate order (export map 2, 1, 0, 3).
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (12u << 2) | (7u << 8) | (1u << 11);
        // The width sits in the low 16 bits and the height in the high 16: 1280 x 720 gives
        // 0x02D00500.
        extents[0] = 1280 | (720u << 16);
        context.ps_info = &ps;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        context.color_extents = extents.data();
    }
};

// Copies the real table, so its length and hashes stay as they are, and swaps only the run
// functions. A lookup then costs what it does with the real table, but no pass can run against a
// Draw that has no device.
std::vector<HostPassEntry> RefusingTable() {
    std::vector<HostPassEntry> table{HostPassTable().begin(), HostPassTable().end()};
    for (HostPassEntry& entry : table) {
        entry.run = &Refuse;
    }
    return table;
}

// Times a lookup that finds nothing. The table is declared before the registry, so it outlives it.
void BM_RunUnknownHash(benchmark::State& state) {
    const std::vector<HostPassEntry> table = RefusingTable();
    HostPassRegistry registry{table, "all", nullptr};
    Draw draw{0x12345678}; // between the table's hashes
    // One run before the count starts, so anything allocated only on the first call stays out of
    // the figure.
    registry.Run(draw.context);
    const u64 before = t_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.Run(draw.context));
    }
    // The total over all iterations, not a figure per iteration. The right side is evaluated
    // before the left, so the counter's own map entry isn't counted.
    state.counters["allocations"] = static_cast<double>(t_allocations - before);
}
BENCHMARK(BM_RunUnknownHash);

void BM_RunMatchedHash(benchmark::State& state) {
    // Every entry takes its draws: the match, the run count and the slot-76 count.
    std::vector<HostPassEntry> table{HostPassTable().begin(), HostPassTable().end()};
    for (HostPassEntry& entry : table) {
        entry.run = &Accept;
    }
    HostPassRegistry registry{table, "all", nullptr};
    // The hash that BM_FinalCopy draws with. Run has to find the entry and call its function,
    // which is Accept here.
    Draw draw{0x529286b5};
    registry.Run(draw.context);
    const u64 before = t_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.Run(draw.context));
    }
    state.counters["allocations"] = static_cast<double>(t_allocations - before);
}
BENCHMARK(BM_RunMatchedHash);

// The baseline of the three registry rows: the bare search, with no context, counters or call
// through a function pointer.
void BM_LowerBoundOf39(benchmark::State& state) {
    std::vector<u64> hashes;
    for (const HostPassEntry& entry : HostPassTable()) {
        hashes.push_back(entry.ps_hash);
    }
    // lower_bound needs a sorted range, so the row sorts its own copy and doesn't depend on the
    // table's order.
    std::sort(hashes.begin(), hashes.end());
    u64 hash = 0x12345678;
    for (auto _ : state) {
        // Makes the compiler treat hash as possibly changed in each iteration; otherwise it could
        // work the search out once and leave the loop empty.
        benchmark::DoNotOptimize(hash);
        const auto it = std::lower_bound(hashes.begin(), hashes.end(), hash);
        // lower_bound gives the first hash that isn't less, which may be the end or a different
        // one. The end has to be ruled out before the dereference.
        benchmark::DoNotOptimize(it != hashes.end() && *it == hash);
    }
}
BENCHMARK(BM_LowerBoundOf39);

void BM_RunRefusedSilently(benchmark::State& state) {
    // The fill pass refuses a draw without a pipeline key; after eight reports it logs no more.
    const HostPassEntry entry{"fill", 0xfa2ea78e, 0, 0, 0, &RunFill};
    // The registry gets a table of one entry, a span over the local above, with the real fill pass
    // behind it. The refusal timed here therefore includes the pass's own checks up to the point
    // where it gives up.
    HostPassRegistry registry{std::span{&entry, 1}, "fill", nullptr};
    Draw draw{0xfa2ea78e};
    // Eight runs use up the reports and the ninth already takes the quiet path, so neither the
    // timing nor the allocation count includes logging.
    for (u32 i = 0; i < 9; ++i) {
        registry.Run(draw.context);
    }
    const u64 before = t_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.Run(draw.context));
    }
    state.counters["allocations"] = static_cast<double>(t_allocations - before);
}
BENCHMARK(BM_RunRefusedSilently);

// The passes on the device.

constexpr u32 Width = 1280, Height = 720;
// Made-up guest addresses for the two 256-byte buffers in Memory. They must lie far enough apart
// not to overlap, and below 4 GiB, because the descriptors carry them in their first word with the
// second word zero.
constexpr VAddr TriangleAddress = 0x7000000;
constexpr VAddr ConstantsAddress = 0x8000000;

/// The vertex shader's full-screen triangle and the pixel shader's constants.
class Memory final : public AmdGpu::GuestMemory {
public:
    /// The post passes' triangle corners, then the fill's triangle (at byte 128).
    std::vector<u8> triangle = std::vector<u8>(256);
    // Room for 64 dwords. DeviceDraw copies its constants here and leaves the rest zero.
    std::vector<u8> constants = std::vector<u8>(256);

protected:
    // True when the whole range lies inside the buffer at base. The first test keeps the unsigned
    // subtraction from wrapping for addresses below base. With the 256-byte triangle buffer, 128
    // bytes at 0x7000080 fit (128 + 128 = 256), and 129 bytes don't.
    static bool In(VAddr base, const std::vector<u8>& bytes, VAddr addr, u64 size) {
        return addr >= base && addr - base + size <= bytes.size();
    }
    // A range must lie entirely in one of the two buffers; one that runs past the end of a buffer
    // counts as unmapped.
    bool OnIsMapped(VAddr addr, u64 size) override {
        return In(TriangleAddress, triangle, addr, size) ||
               In(ConstantsAddress, constants, addr, size);
    }
    // Picks the buffer by the same test as OnIsMapped. Outside both it returns false and leaves
    // dst untouched.
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        if (In(TriangleAddress, triangle, addr, size)) {
            std::memcpy(dst, triangle.data() + (addr - TriangleAddress), size);
            return true;
        }
        if (In(ConstantsAddress, constants, addr, size)) {
            std::memcpy(dst, constants.data() + (addr - ConstantsAddress), size);
            return true;
        }
        return false;
    }
    // Guest memory is read-only here, so the triangle and the constants stay the same from one
    // iteration to the next.
    bool OnWrite(VAddr, const void*, u64) override { return false; }
};

// Answers a pass's image lookups with images the row made beforehand, whatever the descriptors or
// registers say. The pointers don't own anything; PassBenchDevice::owned does.
class Images final : public HostPassImages {
public:
    // Must point at the same Info the pass is given, because FindTexture works out an index from
    // the addresses of its images.
    const Shader::Info* ps = nullptr;
    std::array<Image*, 8> inputs{};
    Image* target = nullptr;
    Image* target1 = nullptr;
    Image* depth_target = nullptr;
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        // The position of the resource in ps->images picks the input, so the third image resource
        // gets inputs[2]. This holds only for a reference into that vector; a copy of the resource
        // would give a meaningless index.
        Image* image = inputs[static_cast<std::size_t>(&resource - ps->images.data())];
        ImageViewInfo info;
        info.format = image->info.format;
        view = image->FindView(info).Handle();
        return image;
    }
    // Target 1 is null unless the row sets it, as BM_AaBlend does, and any index above 1 gives
    // null.
    Image* FindTarget(const HostPassContext&, u32 index) override {
        return index == 0 ? target : index == 1 ? target1 : nullptr;
    }
    // The view is written only when there is a depth target. Without one the result is null and
    // the caller's view is left as it was.
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo& view) override {
        if (depth_target) {
            view = {};
            view.format = depth_target->info.format;
        }
        return depth_target;
    }
};

/// An input image of a pass: its size and format.
struct Input {
    u32 width, height;
    VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
};

/// One pass's draw on the device: its inputs and target at 1280x720 (or the sizes given),
/// constants and samplers as the pass takes them.
struct DeviceDraw : Draw, Bench::PassBenchDevice {
    // Builds what the pass will look at: guest memory first, then the shader resources with the
    // user data they point into, then the images, and the context last. Rows adjust the result
    // before they call RunPass.
    DeviceDraw(u64 hash, std::vector<Input> input_sizes, std::vector<u32> words,
               u32 sampler_word0, u32 sampler_word2, u32 target_width = Width,
               u32 target_height = Height)
        : Draw{hash} {
        // Pairs of dword index and value, for three vertices 16 bytes apart. Dwords 0 to 9 hold
        // the positions (3, -1), (-1, 3) and (-1, -1); dwords 16 to 25 hold the matching texture
        // coordinates (2, 1), (0, -1) and (0, 1). With u = (x + 1) / 2 and v = (1 - y) / 2, the
        // visible square from -1 to 1 gets coordinates from 0 to 1.
        const std::pair<u32, float> corners[] = {{0, 3},  {1, -1}, {4, -1}, {5, 3},
                                                 {8, -1}, {9, -1}, {16, 2}, {17, 1},
                                                 {20, 0}, {21, -1}, {24, 0}, {25, 1}};
        for (const auto& [i, v] : corners) {
            std::memcpy(memory.triangle.data() + 4 * i, &v, 4);
        }
        // The same three positions with four components each, 48 bytes in the second half of the
        // buffer. SetVertexStep and BM_BloomBlur write over this half with their own data.
        const f32 fill_triangle[12] = {3, -1, 0, 1, -1, 3, 0, 1, -1, -1, 0, 1};
        std::memcpy(memory.triangle.data() + 128, fill_triangle, sizeof(fill_triangle));
        // Constants past 256 bytes are cut off and not written beyond the buffer.
        std::memcpy(memory.constants.data(), words.data(),
                    std::min<std::size_t>(words.size() * 4, memory.constants.size()));
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        vs.buffers.push_back(buffer);
        // Four words describe the first vertex buffer: its address and the 128 bytes of the first
        // half. AddSecondVertexBuffer relies on there being exactly four, because it places its
        // own words at offset 4.
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            static_cast<u32>(TriangleAddress), 0, 128, 0x00077FAC};
        // The pixel shader's user data: eight words for each input, then four for the constant
        // buffer. Input i reads words 8i to 8i + 7.
        std::vector<u32> ud;
        for (u32 i = 0; i < input_sizes.size(); ++i) {
            Shader::ImageResource image{};
            image.source = Shader::SharpSource::UserData;
            for (u16 w = 0; w < 8; ++w) {
                image.ud_offsets[w] = static_cast<u16>(8 * i + w);
            }
            ps.images.push_back(image);
            // The first word differs from input to input, so no two descriptors are equal.
            ud.insert(ud.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
        }
        // Taken before the buffer's words are appended, so it is the index where they will start:
        // 8 with one input, 24 with three.
        buffer.ud_offsets = {static_cast<u16>(ud.size()), 0, 0, 0};
        ps.buffers.push_back(buffer);
        ud.insert(ud.end(), {static_cast<u32>(ConstantsAddress), 0, 256, 0x00077FAC});
        Shader::SamplerResource sampler{};
        // The sampler's words are stored in the resource itself, so it takes no space in the user
        // data and doesn't shift the offsets above.
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {sampler_word0, 0, sampler_word2, 0};
        ps.samplers.push_back(sampler);
        // Moved in only now, since the offsets were derived from its size as it grew.
        ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(ud);
        // Inputs hold zeros (passes that branch on what they read take one path each run).
        for (u32 i = 0; i < input_sizes.size(); ++i) {
            images.inputs[i] =
                Make(input_sizes[i].width, input_sizes[i].height, input_sizes[i].format);
            // An empty vector makes the base Upload fill the entire level with zeros. Each call
            // submits its copy and waits for it, so the inputs are ready before the first run.
            Upload(*images.inputs[i], {});
        }
        images.target = Make(target_width, target_height);
        // Replaces the 1280x720 that Draw set, so the extents agree with the image for smaller
        // targets: 64x36 gives 64 | (36 << 16).
        extents[0] = target_width | (target_height << 16);
        images.ps = &ps;
        context.instance = Bench::PassDevice();
        context.scheduler = &scheduler;
        context.runtime = &runtime;
        context.find_color_target = &TargetImage;
        context.memory = &memory;
        context.images = &images;
    }
    // Waits for the device before ReleaseState, while the scheduler, the runtime and the images
    // still exist: they belong to the base, which is destroyed after this body and after the
    // members below.
    ~DeviceDraw() {
        Finish();
        ReleaseState();
    }

    // Hides the base's Make and fills in the ImageInfo. is_depth has to follow the format, because
    // Upload picks the depth or the colour aspect from it.
    Image* Make(u32 width, u32 height, VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT) {
        ImageInfo info;
        info.type = ImageType::Color2D;
        info.format = format;
        info.is_depth = format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        info.width = width;
        info.height = height;
        return PassBenchDevice::Make(info);
    }
    /// Level 0 of the image from the bytes, zeros past them.
    void Upload(Image& image, const std::vector<u8>& bytes) {
        PassBenchDevice::Upload(image, bytes.data(), bytes.size());
    }

    // The context keeps the addresses of memory and images, so both live in the draw itself for as
    // long as a pass may use them.
    Memory memory;
    Images images;
};

// The record is built here from the registers, extents and hashes, so a row must have finished
// changing them before this call. The draw is passed on twice: its context for the pass, and
// itself as the device to wait on.
void RunPass(benchmark::State& state, HostPassFn run, DeviceDraw& draw) {
    const HostPassDraw record = MakeHostPassDraw(draw.context.regs, draw.context.color_extents,
                                                 draw.ps.pgm_hash, draw.vs.pgm_hash);
    Bench::RunPassRows(state, run, draw.context, record, draw);
}

// Goes into a sampler's first word, Bilinear into its third.
constexpr u32 Clamped = 0x12;
constexpr u32 Bilinear = 5u << 20;

// The baseline of the device rows. No pass runs, so the hash is 0, and the draw serves only to
// make a source and a target of the same size and format, as the copy needs.
void BM_CopyImage(benchmark::State& state) {
    // Comes before the DeviceDraw, whose base dereferences PassDevice() as it is built.
    if (!Bench::HaveDevice(state)) {
        return;
    }
    DeviceDraw draw{0, {{Width, Height}}, {}, Clamped, 0};
    Bench::CopyImageRows(state, draw, *draw.images.inputs[0], *draw.images.target);
}
// The device works on other threads, so wall time is measured and not this thread's CPU time.
// UseRealTime also adds "/real_time" to the row's name, and the names in main have to include it.
BENCHMARK(BM_CopyImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyScaled(benchmark::State& state) {
    DeviceDraw draw{0xbb06bcb3, {{Width / 2, Height / 2}}, {}, Clamped, Bilinear};
    RunPass(state, &RunCopyScaled, draw);
}
BENCHMARK(BM_CopyScaled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostBlur(benchmark::State& state) {
    std::vector<u32> c(8, 0);
    // Dword 6 holds the width of one texel, 1/1280; the others stay zero.
    c[6] = std::bit_cast<u32>(1.0f / Width);
    DeviceDraw draw{0x6ad2f056, {{Width, Height}}, c, Clamped, 0};
    RunPass(state, &RunPostBlur, draw);
}
BENCHMARK(BM_PostBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BloomCombine(benchmark::State& state) {
    std::vector<u32> c(30, 0);
    // Dwords 8 and 9 repeat the size of the first input, 320x180, and dwords 12 and 13 that of the
    // fourth, 160x90. Change them together with the sizes below.
    c[8] = std::bit_cast<u32>(320.0f);
    c[9] = std::bit_cast<u32>(180.0f);
    c[12] = std::bit_cast<u32>(160.0f);
    c[13] = std::bit_cast<u32>(90.0f);
    for (const u32 i : {16u, 20u, 24u, 28u, 29u}) {
        c[i] = std::bit_cast<u32>(0.5f);
    }
    DeviceDraw draw{0xeadaa935, {{320, 180}, {Width, Height}, {640, 360}, {160, 90}}, c,
                    Clamped, Bilinear};
    RunPass(state, &RunBloomCombine, draw);
}
BENCHMARK(BM_BloomCombine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MotionTileMax(benchmark::State& state) {
    std::vector<u32> c(20, 0);
    // Two texels of the full-size input in each direction. The target is 1280 / 20 by 720 / 20, or
    // 64x36, so one target texel stands for a 20x20 tile.
    c[16] = std::bit_cast<u32>(2.0f / Width);
    c[17] = std::bit_cast<u32>(2.0f / Height);
    DeviceDraw draw{0x57128c6d, {{Width, Height}}, c, Clamped, 0, Width / 20, Height / 20};
    RunPass(state, &RunMotionTileMax, draw);
}
BENCHMARK(BM_MotionTileMax)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MotionComposite(benchmark::State& state) {
    std::vector<u32> c(1, std::bit_cast<u32>(0.7f));
    DeviceDraw draw{0x5acb9dad, {{Width, Height}, {Width, Height}}, c, Clamped, Bilinear};
    RunPass(state, &RunMotionComposite, draw);
}
BENCHMARK(BM_MotionComposite)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The vertex shader's second constant buffer: the 128 bytes after the post passes' triangle.
void AddSecondVertexBuffer(DeviceDraw& draw) {
    Shader::BufferResource buffer{};
    buffer.source = Shader::SharpSource::UserData;
    // Offset 4 is right only while the list holds just the first buffer's four words, so call this
    // once for a draw.
    buffer.ud_offsets = {4, 0, 0, 0};
    draw.vs.buffers.push_back(buffer);
    auto& words = draw.vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    words.insert(words.end(), {static_cast<u32>(TriangleAddress + 128), 0, 128, 0x00077FAC});
}

/// The pixel shader's samplers, from their first and third words.
void SetSamplers(DeviceDraw& draw, std::initializer_list<std::pair<u32, u32>> words) {
    // Drops the sampler the constructor added and puts in one for each pair, in the order given;
    // the second and fourth words are zero.
    draw.ps.samplers.clear();
    for (const auto& [word0, word2] : words) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {word0, 0, word2, 0};
        draw.ps.samplers.push_back(sampler);
    }
}

/// The vertex shader's step of a full-size target in its second buffer (dwords 16 and 17).
void SetVertexStep(DeviceDraw& draw, u64 vs_hash) {
    AddSecondVertexBuffer(draw);
    std::vector<f32> step(32, 0.0f);
    // Dword 16 of the second buffer is byte 64 there, and so byte 128 + 64 = 192 of the triangle
    // memory.
    step[16] = 1.0f / Width;
    step[17] = 1.0f / Height;
    std::memcpy(draw.memory.triangle.data() + 128, step.data(), 128);
    // Sets the vertex shader hash that goes into the record, so it has to happen before RunPass.
    draw.vs.pgm_hash = vs_hash;
}

// Every dword holds the bits of the same float: 0.5 gives 0x3F000000.
std::vector<u32> Constants(std::size_t count, f32 value) {
    return std::vector<u32>(count, std::bit_cast<u32>(value));
}

// Serves as the context's current_viewport callback: it ignores the context and reports the full
// 1280x720 area.
bool FullViewport(const HostPassContext&, VkViewport& viewport, VkRect2D& scissor) {
    viewport = {0, 0, f32{Width}, f32{Height}, 0, 1};
    scissor = {{0, 0}, {Width, Height}};
    return true;
}

void BM_Fill(benchmark::State& state) {
    std::vector<u32> c(36, 0);
    for (u32 i = 0; i < 4; ++i) {
        // Dwords 32 to 35 become 0.25, 0.5, 0.75 and 1, four distinct values.
        c[32 + i] = std::bit_cast<u32>(0.25f * static_cast<f32>(i + 1));
    }
    DeviceDraw draw{0xfa2ea78e, {}, c, Clamped, 0};
    // The constructor adds a sampler to every draw, and this row, which has no inputs either,
    // takes it out again.
    draw.ps.samplers.clear();
    draw.vs.pgm_hash = 0xfd2a358b;
    AddSecondVertexBuffer(draw);
    // The key and the registers set further down describe the same draw in two ways and have to
    // agree: the 0xCC here is also the value shifted to bit 16 of CB_COLOR_CONTROL.
    GraphicsPipelineKey key{};
    key.Clear();
    key.num_color_attachments = 1;
    key.mrt_mask = 1;
    key.logic_op = 0xCC;
    key.raster = 4 | (2u << 5);
    key.color_samples[0] = 1;
    key.write_masks[0] = 15;
    // The fill pass needs the key to take the draw; BM_RunRefusedSilently leaves it unset to be
    // refused.
    draw.context.pipeline_key = &key;
    draw.context.current_viewport = &FullViewport;
    (*draw.regs)[Regs::VGT_NUM_INDICES] = 3;
    (*draw.regs)[Regs::VGT_NUM_INSTANCES] = 1;
    (*draw.regs)[Regs::VGT_PRIMITIVE_TYPE] = 4;
    (*draw.regs)[Regs::CB_COLOR_CONTROL] = (1u << 4) | (0xCCu << 16);
    RunPass(state, &RunFill, draw);
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AaWeights(benchmark::State& state) {
    // Constants 16 to 19: the texel and target sizes; inputs the edges (the target itself),
    // the area and search tables; the vertex shader's step in its second buffer.
    std::vector<u32> c(20, 0);
    c[16] = std::bit_cast<u32>(1.0f / Width);
    c[17] = std::bit_cast<u32>(1.0f / Height);
    c[18] = std::bit_cast<u32>(f32{Width});
    c[19] = std::bit_cast<u32>(f32{Height});
    DeviceDraw draw{0x961c93ba, {{Width, Height}, {160, 560}, {64, 16}}, c, Clamped, 5u << 20};
    // The pass now reads and writes one image. The target the constructor made stays owned but
    // isn't used, and the extents still fit because both are 1280x720.
    draw.images.target = draw.images.inputs[0];
    // Edges on about one texel in sixteen: left edges down every 16th column and top edges
    // along every 16th row, in lines 24 texels long with gaps as long.
    std::vector<u16> edges(std::size_t{Width} * Height * 4, 0);
    constexpr u16 One = 0x3C00; // 1.0 as a half float
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            // Four half floats for each texel, row by row: the texel at x = 3, y = 2 starts at
            // element (2 * 1280 + 3) * 4 = 10252. Only the first two channels are set below.
            u16* t = &edges[(std::size_t{y} * Width + x) * 4];
            // At x = 32, for example, y = 10 gives an edge (10 / 24 = 0, even) and y = 30 doesn't
            // (30 / 24 = 1, odd).
            t[0] = x % 16 == 0 && (y / 24) % 2 == 0 ? One : 0;
            t[1] = y % 16 == 0 && (x / 24) % 2 == 0 ? One : 0;
        }
    }
    std::vector<u8> bytes(edges.size() * 2);
    // Upload takes bytes, so the half floats are copied over as they lie in memory: 1280 * 720 * 8
    // bytes, exactly the size of the level.
    std::memcpy(bytes.data(), edges.data(), bytes.size());
    draw.Upload(*draw.images.target, bytes);
    (*draw.regs)[Regs::CB_COLOR0_BASE + 4] = (12u << 2) | (7u << 8);
    // Words 1 and 3 belong to the first input. They get the same 12 and 7 as the colour target's
    // register above, because the two descriptors name one image and must agree on its format.
    auto& words = draw.ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    words[1] = (12u << 20) | (7u << 26);
    words[3] = 0x90000000u | 4 | (5 << 3) | (6 << 6) | (7 << 9);
    SetVertexStep(draw, 0xb9758f18);
    RunPass(state, &RunAaWeights, draw);
}
BENCHMARK(BM_AaWeights)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BloomBlur(benchmark::State& state) {
    // Seven taps in the vertex shader's second buffer.
    DeviceDraw draw{0x6d29fb0f, {{Width, Height}}, {}, Clamped, Bilinear};
    AddSecondVertexBuffer(draw);
    std::vector<f32> taps(32, 0.0f);
    for (u32 i = 0; i < 7; ++i) {
        // Tap i sits i - 3 texels from the centre, so the seven run from -3 to 3, and with a
        // weight of 1/7 each they add up to 1. Each tap takes four floats, which fills 28 of the
        // 32.
        taps[4 * i] = (static_cast<f32>(i) - 3.0f) / Width;
        taps[4 * i + 2] = 1.0f / 7.0f;
    }
    std::memcpy(draw.memory.triangle.data() + 128, taps.data(), 128);
    RunPass(state, &RunBloomBlur, draw);
}
BENCHMARK(BM_BloomBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthHaze(benchmark::State& state) {
    DeviceDraw draw{0xf47f183e,
                    {{Width, Height, VK_FORMAT_D32_SFLOAT}, {Width / 2, Height / 2}},
                    Constants(6, 0.5f), Clamped, Bilinear};
    RunPass(state, &RunDepthHaze, draw);
}
BENCHMARK(BM_DepthHaze)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MotionPrep(benchmark::State& state) {
    DeviceDraw draw{0xa0b195ed, {{Width, Height}}, Constants(16, 0.5f), Clamped, Bilinear};
    RunPass(state, &RunMotionPrep, draw);
}
BENCHMARK(BM_MotionPrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MotionGather(benchmark::State& state) {
    // The tiles' motion, colour, velocity, noise and depth; constant buffer 1 is the same bytes.
    DeviceDraw draw{0xae9a2520,
                    {{Width / 20, Height / 20},
                     {Width, Height},
                     {Width, Height},
                     {64, 64},
                     {Width, Height, VK_FORMAT_D32_SFLOAT}},
                    Constants(48, 0.5f), Clamped, Bilinear};
    Shader::BufferResource second = draw.ps.buffers[0];
    // The five inputs take words 0 to 39 and the first constant buffer 40 to 43, so the second
    // starts at 44, exactly where the words appended below land.
    second.ud_offsets[0] = static_cast<u16>(second.ud_offsets[0] + 4);
    draw.ps.buffers.push_back(second);
    auto& words = draw.ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    words.insert(words.end(), {static_cast<u32>(ConstantsAddress), 0, 256, 0x00077FAC});
    RunPass(state, &RunMotionGather, draw);
}
BENCHMARK(BM_MotionGather)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BloomBright(benchmark::State& state) {
    // Compared by "less" against the depth at four taps.
    DeviceDraw draw{0x87ad72dc,
                    {{Width, Height, VK_FORMAT_D32_SFLOAT}, {Width, Height}},
                    Constants(36, 0.5f), 1u << 12, 0};
    RunPass(state, &RunBloomBright, draw);
}
BENCHMARK(BM_BloomBright)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BloomAdd(benchmark::State& state) {
    DeviceDraw draw{0xa291d5b2, {{Width, Height}, {Width / 4, Height / 4}}, Constants(8, 0.5f),
                    Clamped, Bilinear};
    RunPass(state, &RunBloomAdd, draw);
}
BENCHMARK(BM_BloomAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthCopy(benchmark::State& state) {
    // Depth only: no colour target, an always-passing depth write into the bound depth buffer.
    DeviceDraw draw{0x9f350c18, {{Width, Height, VK_FORMAT_D32_SFLOAT}}, {}, Clamped, 0};
    (*draw.regs)[Regs::CB_COLOR0_BASE] = 0;
    (*draw.regs)[Regs::DB_Z_READ_BASE] = 0x4000;
    (*draw.regs)[Regs::DB_Z_INFO] = 3;
    (*draw.regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4);
    // Made here because the constructor only makes a colour target. That one still exists, but the
    // zero colour base above says that the draw has none.
    draw.images.depth_target = draw.Make(Width, Height, VK_FORMAT_D32_SFLOAT);
    RunPass(state, &RunDepthCopy, draw);
}
BENCHMARK(BM_DepthCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SunShafts(benchmark::State& state) {
    std::vector<u32> c = Constants(8, 0.5f);
    // The second constant is 1, the other seven 0.5.
    c[1] = std::bit_cast<u32>(1.0f);
    DeviceDraw draw{0x4aa7c29f, {{Width / 2, Height / 2, VK_FORMAT_D32_SFLOAT}}, c, Clamped,
                    Bilinear};
    RunPass(state, &RunSunShafts, draw);
}
BENCHMARK(BM_SunShafts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AaEdges(benchmark::State& state) {
    DeviceDraw draw{0xabc3c768, {{Width, Height}}, {}, Clamped, 0};
    // The vertex shader hash and step are the same as in BM_AaWeights and BM_AaBlend.
    SetVertexStep(draw, 0xb9758f18);
    RunPass(state, &RunAaEdges, draw);
}
BENCHMARK(BM_AaEdges)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AaBlend(benchmark::State& state) {
    // Weights, motion and colour; the motion's length into colour target 1.
    std::vector<u32> c(18, 0);
    c[16] = std::bit_cast<u32>(1.0f / Width);
    c[17] = std::bit_cast<u32>(1.0f / Height);
    DeviceDraw draw{0x947b9a11,
                    {{Width, Height}, {Width, Height, VK_FORMAT_R16G16_SFLOAT}, {Width, Height}},
                    c, Clamped, Bilinear};
    // One sampler for each input, in the same order; the one for the motion, in the middle, has no
    // Bilinear.
    SetSamplers(draw, {{Clamped, Bilinear}, {Clamped, 0}, {Clamped, Bilinear}});
    SetVertexStep(draw, 0xb9758f18);
    // The second target has to be described in three places: the image here, its base and format
    // in the registers, and its size in extents[1].
    draw.images.target1 = draw.Make(Width, Height, VK_FORMAT_R16_SFLOAT);
    const u32 cb1 = Regs::ColorTarget(1);
    (*draw.regs)[cb1] = 0x2f4000;
    (*draw.regs)[cb1 + 4] = (2u << 2) | (7u << 8); // one 16-bit float channel
    draw.extents[1] = Width | (Height << 16);
    RunPass(state, &RunAaBlend, draw);
}
BENCHMARK(BM_AaBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinalCopy(benchmark::State& state) {
    // The sampler's third word is spelled out bit by bit, but 5 << 20 sets the same bits 20 and
    // 22, so it equals Bilinear.
    DeviceDraw draw{0x529286b5, {{Width, Height}}, {}, Clamped, (1u << 20) | (1u << 22)};
    RunPass(state, &RunFinalCopy, draw);
}
BENCHMARK(BM_FinalCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HalfFar(benchmark::State& state) {
    // The frame's depth and scene into a half-size target.
    DeviceDraw draw{0x3bc5b0b1,
                    {{Width, Height, VK_FORMAT_D32_SFLOAT}, {Width, Height}},
                    Constants(6, 0.5f), Clamped, 0, Width / 2, Height / 2};
    RunPass(state, &RunHalfFar, draw);
}
BENCHMARK(BM_HalfFar)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The last argument, 0, keeps a value already set in the environment. This has to come before
    // the first PassDevice() call, which creates the instance, so that the driver finds the
    // variable when it starts.
    setenv("LP_NUM_THREADS", "8", 0);
    // Each entry names a row, the row it is set against and a number for the pair. The names are
    // plain strings, so renaming a benchmark or dropping its UseRealTime means changing its entry
    // here as well.
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_RunUnknownHash", "BM_LowerBoundOf39", 2},
                                 {"BM_RunMatchedHash", "BM_LowerBoundOf39", 3},
                                 {"BM_RunRefusedSilently", "BM_LowerBoundOf39", 10},
                                 {"BM_CopyScaled/real_time", "BM_CopyImage/real_time", 4},
                                 {"BM_PostBlur/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_MotionComposite/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_MotionTileMax/real_time", "BM_CopyImage/real_time", 400},
                                 {"BM_BloomCombine/real_time", "BM_CopyImage/real_time", 400},
                                 {"BM_Fill/real_time", "BM_CopyImage/real_time", 4},
                                 {"BM_AaWeights/real_time", "BM_CopyImage/real_time", 400},
                                 {"BM_BloomBlur/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_DepthHaze/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_MotionPrep/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_MotionGather/real_time", "BM_CopyImage/real_time", 400},
                                 {"BM_BloomBright/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_BloomAdd/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_DepthCopy/real_time", "BM_CopyImage/real_time", 4},
                                 {"BM_SunShafts/real_time", "BM_CopyImage/real_time", 400},
                                 {"BM_AaEdges/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_AaBlend/real_time", "BM_CopyImage/real_time", 40},
                                 {"BM_FinalCopy/real_time", "BM_CopyImage/real_time", 4},
                                 {"BM_HalfFar/real_time", "BM_CopyImage/real_time", 40}});
}
