// Compute dispatches that copy or clear an image through formatted buffer views, or clear
// metadata surfaces, carried out as image operations on the CPU device, and draw targets found
// again through the binding memo: the images read back from the texture cache through their
// write-back into guest memory, the dispatches that must run still recorded.

#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

constexpr VAddr SecondTarget = Base + 0x140000;
constexpr VAddr Cmask = Base + 0x180000;
constexpr VAddr Fmask = Base + 0x190000;
constexpr VAddr PlainBuffer = Base + 0x1A0000;
constexpr VAddr DepthAddress = Base + 0x200000;
constexpr VAddr ConstantAddress = Base + 0x30000;
constexpr VAddr SecondVertices = VertexAddress + 0x1000;
constexpr u32 Green = 0xFF00FF00; // (0, 1, 0, 1) as RGBA8 bytes
constexpr u32 SecondBackground = 0x22222222;

/// A buffer descriptor of `records` elements of `stride` bytes (0: raw bytes), selects X, Y,
/// Z, W.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records, u32 data_format,
                         u32 number_format) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | stride << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | number_format << 12 | data_format << 15};
}
/// A Size x Size RGBA8 target seen as a buffer of 8_8_8_8 unorm elements.
std::array<u32, 4> TargetView(VAddr address) {
    return Sharp(address, 4, Size * Size, 10, 0);
}
std::array<u32, 4> Raw(VAddr address, u32 bytes) {
    return Sharp(address, 0, bytes, 4, 4);
}

/// A dispatch of 64 lanes a group of a program with two descriptors in user data 0 to 7 and
/// the group's x after them.
void AddDispatch(::Test::Pm4Builder& dcb, VAddr program, const std::array<u32, 4>& first,
                 const std::array<u32, 4>& second, u32 groups) {
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        dcb.SetShReg(reg - Regs::ShBase, values);
    };
    sh(Regs::COMPUTE_PGM_LO, {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
    sh(Regs::COMPUTE_PGM_RSRC1, {1, 8u << 1 | 1u << 7});
    sh(Regs::COMPUTE_NUM_THREAD_X, {64, 1, 1});
    sh(Regs::COMPUTE_USER_DATA_0,
       {first[0], first[1], first[2], first[3], second[0], second[1], second[2], second[3]});
    dcb.DispatchDirect(groups, 1, 1);
}

// The shapes of dispatch that are image operations leave the dispatch out and name what was
// done; the others near them run as shaders.
TEST_F(RasterizerDrawTest, DispatchesThatOnlyCopyOrClearAnImageAreDoneAsImageOperations) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40301);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40302);
    const VAddr clear = PlaceProgram(memory, "cs_clear_format", 0xD2A40303);
    const VAddr copy = PlaceProgram(memory, "cs_copy_format", 0xD2A40304);
    const VAddr scale = PlaceProgram(memory, "cs_scale", 0xD2A40305);
    const VAddr store_two = PlaceProgram(memory, "cs_store_two", 0xD2A40306);
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::array<Vertex, 3> other{
        {{62 * 256, 34 * 256}, {62 * 256, 62 * 256}, {34 * 256, 62 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::vector<u32> drawn = CoveredPicture(covered, Magenta);
    const std::vector<u32> all_green(Size * Size, Green);

    enum class Before {
        ColourTarget,    // the triangle drawn into the target
        DepthImage,      // a 64 x 64 32-bit depth image at DepthAddress
        WrittenConstant, // the triangle drawn, then a shader writes the constant's bytes
        TwoTargets,      // the triangle into the target, another into the second target
        MetadataTarget,  // the triangle into a target with CMASK and FMASK
    };
    struct Case {
        const char* name;
        Before before;
        VAddr program;
        std::array<u32, 4> first;
        std::array<u32, 4> second;
        u32 groups;
        const char* phrase; // none: the dispatch runs
        VAddr picture_at;   // 0: no picture compared
        const std::vector<u32>* picture;
    };
    const Case cases[] = {
        {"a clear of a colour image through its buffer view", Before::ColourTarget, clear,
         Raw(ConstantAddress, 16), TargetView(TargetAddress), 32, "done as an image clear",
         TargetAddress, &all_green},
        {"the same clear of a depth image", Before::DepthImage, clear, Raw(ConstantAddress, 16),
         TargetView(DepthAddress), 32, nullptr, 0, nullptr},
        {"a clear of groups that cover half the image", Before::ColourTarget, clear,
         Raw(ConstantAddress, 16), TargetView(TargetAddress), 16, nullptr, 0, nullptr},
        {"a clear whose constant a shader wrote", Before::WrittenConstant, clear,
         Raw(ConstantAddress, 16), TargetView(TargetAddress), 32, nullptr, 0, nullptr},
        {"a copy of one colour image into another", Before::TwoTargets, copy,
         TargetView(TargetAddress), TargetView(SecondTarget), 64, "done as an image copy",
         SecondTarget, &drawn},
        // Sizes are 64-bit products of stride and records: 2^30 more 4-byte records (4 GiB
        // more) are no image's size, though 32 bits would wrap them to the image's.
        {"a copy between views of 4 GiB more than the images", Before::TwoTargets, copy,
         Sharp(TargetAddress, 4, Size * Size + (1u << 30), 10, 0),
         Sharp(SecondTarget, 4, Size * Size + (1u << 30), 10, 0), 64, nullptr, 0, nullptr},
        {"a clear whose constant's view is 4 GiB and 16 bytes", Before::ColourTarget, clear,
         Sharp(ConstantAddress, 16, (1u << 28) + 1, 4, 4), TargetView(TargetAddress), 32, nullptr,
         0, nullptr},
        {"a dispatch that reads a metadata surface and writes another", Before::MetadataTarget,
         scale, Raw(Cmask, 256), Raw(Fmask, 256), 1, nullptr, 0, nullptr},
        {"a dispatch that writes a metadata surface alone", Before::MetadataTarget, scale,
         Raw(PlainBuffer, 256), Raw(Cmask, 256), 1, "done as a metadata clear", 0, nullptr},
        {"a dispatch that writes a metadata surface and a buffer", Before::MetadataTarget,
         store_two, Raw(Cmask, 256), Raw(PlainBuffer, 256), 1, nullptr, 0, nullptr},
    };
    // The draw pipe (16 hardware threads: on, 4: off) and the scheduler's recording thread.
    const struct {
        const char* name;
        u32 threads;
        const char* record_thread;
    } threadings[] = {{"pipe, recording thread", 16, "1"},
                      {"no pipe, no recording thread", 4, "0"}};
    for (const auto& t : threadings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{t.name} + ": " + c.name);
            g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
            Start(t.threads);
            std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (SecondTarget - Base)),
                        Size * Size, SecondBackground);
            PlaceVertices(triangle);
            PlaceShape(SecondVertices, other);
            const std::array<f32, 4> constant{0.0f, 1.0f, 0.0f, 1.0f};
            std::memcpy(guest.bytes.data() + (ConstantAddress - Base), constant.data(), 16);

            ::Test::Pm4Builder before;
            if (c.before != Before::DepthImage) {
                SetUpDraw(before, vs, ps);
            }
            switch (c.before) {
            case Before::ColourTarget:
                before.DrawIndexAuto(3);
                break;
            case Before::DepthImage: {
                // 32-bit float depth, 64 x 64 in one slice.
                const std::array<u32, 8> regs{3,
                                              0,
                                              static_cast<u32>(DepthAddress >> 8),
                                              0,
                                              static_cast<u32>(DepthAddress >> 8),
                                              0,
                                              (Size / 8 - 1) | (Size / 8 - 1) << 11,
                                              Size * Size / 64 - 1};
                const auto info = ImageInfo::FromDepthBuffer(regs, 1, 0, 0, false);
                ASSERT_TRUE(info);
                ASSERT_EQ(info->guest_size, Size * Size * 4u);
                rasterizer->Textures().FindImage(*info);
                before.Nop();
                break;
            }
            case Before::WrittenConstant:
                before.DrawIndexAuto(3);
                AddDispatch(before, store_two, Raw(ConstantAddress, 16), Raw(PlainBuffer, 256), 1);
                break;
            case Before::TwoTargets:
                before.DrawIndexAuto(3);
                SetUpTriangleDraw(before, vs, ps, SecondVertices, SecondTarget, Size);
                before.DrawIndexAuto(3);
                break;
            case Before::MetadataTarget:
                before.SetContextReg(Regs::CB_COLOR0_INFO - Regs::ContextBase,
                                     {10u << 2 | 1u << 13 | 1u << 14});
                before.SetContextReg(Regs::CB_COLOR0_CMASK - Regs::ContextBase,
                                     {static_cast<u32>(Cmask >> 8)});
                before.SetContextReg(Regs::CB_COLOR0_FMASK - Regs::ContextBase,
                                     {static_cast<u32>(Fmask >> 8)});
                before.DrawIndexAuto(3);
                break;
            }
            Submit(before);
            Sync();
            ASSERT_EQ(rasterizer->SkippedDraws(), 0u) << rasterizer->LastSkipReason();
            const u64 dispatches = rasterizer->DispatchesRecorded();
            const u64 meta_clears = rasterizer->Textures().MetaClearGeneration();

            ::Test::Pm4Builder dcb;
            AddDispatch(dcb, c.program, c.first, c.second, c.groups);
            Submit(dcb);
            Sync();
            if (c.phrase) {
                EXPECT_EQ(rasterizer->DispatchesRecorded(), dispatches);
                EXPECT_EQ(rasterizer->SkippedDraws(), 1u);
                EXPECT_EQ(rasterizer->LastSkipReason(), c.phrase);
            } else {
                EXPECT_EQ(rasterizer->DispatchesRecorded(), dispatches + 1)
                    << rasterizer->LastSkipReason();
                EXPECT_EQ(rasterizer->SkippedDraws(), 0u);
            }
            EXPECT_EQ(rasterizer->Textures().MetaClearGeneration() - meta_clears,
                      c.phrase && std::string_view{c.phrase} == "done as a metadata clear" ? 1u
                                                                                           : 0u);
            if (c.picture) {
                Finish();
                rasterizer->Textures().ProcessDownloads();
                std::vector<u32> pixels(Size * Size);
                std::memcpy(pixels.data(), guest.bytes.data() + (c.picture_at - Base),
                            Size * Size * 4);
                EXPECT_EQ(CountWrongPixels(pixels, *c.picture), 0u);
            }
            Destroy();
        }
    }
}

// A target drawn into again is found through the binding memo while nothing under it
// changed; a target at another address is its own image all the same.
TEST_F(RasterizerDrawTest, TargetsDrawnIntoAgainAreFoundThroughTheBindingMemo) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40311);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40312);
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::array<Vertex, 3> other{
        {{62 * 256, 34 * 256}, {62 * 256, 62 * 256}, {34 * 256, 62 * 256}}};
    const std::vector<bool> a = ReferenceCoverage(triangle);
    const std::vector<bool> b = ReferenceCoverage(other);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(4);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (SecondTarget - Base)), Size * Size,
                SecondBackground);
    PlaceVertices(triangle);
    PlaceShape(SecondVertices, other);
    ::Test::Pm4Builder dcb;
    SetUpTriangleDraw(dcb, vs, ps, VertexAddress, TargetAddress, Size);
    dcb.DrawIndexAuto(3);
    SetUpTriangleDraw(dcb, vs, ps, SecondVertices, SecondTarget, Size);
    dcb.DrawIndexAuto(3);
    SetUpTriangleDraw(dcb, vs, ps, SecondVertices, TargetAddress, Size);
    dcb.DrawIndexAuto(3);
    SetUpTriangleDraw(dcb, vs, ps, VertexAddress, SecondTarget, Size);
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    ASSERT_EQ(rasterizer->DrawsRecorded(), 4u) << rasterizer->LastSkipReason();
    const Rasterizer::BindingMemoStats stats = rasterizer->GetBindingMemoStats();
    EXPECT_EQ(stats.hits, 2u);
    EXPECT_EQ(stats.misses, 2u);
    Finish();
    rasterizer->Textures().ProcessDownloads();
    for (const auto& [address, background] :
         {std::pair{TargetAddress, Background}, std::pair{SecondTarget, SecondBackground}}) {
        SCOPED_TRACE(address == TargetAddress ? "first target" : "second target");
        std::vector<u32> pixels(Size * Size);
        std::memcpy(pixels.data(), guest.bytes.data() + (address - Base), Size * Size * 4);
        std::vector<u32> want(Size * Size);
        for (u32 p = 0; p < Size * Size; ++p) {
            want[p] = a[p] || b[p] ? Magenta : background;
        }
        EXPECT_EQ(CountWrongPixels(pixels, want), 0u);
    }
}

#endif

} // namespace
} // namespace Render::Vk
