// The presenter's choices that need no device: the frame pool's hand-overs, the display
// window's fitting, the swapchain's choices on surface lists and the post-processing look.

#include <array>
#include <bit>
#include <cmath>
#include <thread>
#include <gtest/gtest.h>
#include "render/vulkan/frame_exchange.h"
#include "render/vulkan/host_passes/fsr_pass.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/vk_presenter.h"
#include "render/vulkan/vk_swapchain.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

// The exchange is a template that passes pointers around, so a bare id is enough to tell the
// frames apart.
struct FakeFrame {
    int id;
};

// Gives each test a fresh exchange over three frames whose ids equal their index in storage. In
// the expected lists below, the front of the free queue comes first.
class Exchange : public ::testing::Test {
protected:
    std::array<FakeFrame, 3> storage{{{0}, {1}, {2}}};
    std::array<FakeFrame*, 3> pool{&storage[0], &storage[1], &storage[2]};
    // Has to stay declared after pool, which it is built from, just as pool points into storage;
    // members are initialised in the order of their declaration.
    FrameExchange<FakeFrame> exchange{pool};

    std::vector<int> FreeIds() {
        std::vector<int> ids;
        for (FakeFrame* f : exchange.FreeFrames()) {
            ids.push_back(f->id);
        }
        return ids;
    }
    // Waits with a token that is never asked to stop, so call it only after a Hand that was
    // accepted; with nothing pending it would block for good. An ASSERT cannot be used in a
    // function that returns a value, hence the EXPECT and the default Pending that lets the test
    // run on.
    FrameExchange<FakeFrame>::Pending TakePending() {
        std::stop_source stop;
        auto pending = exchange.WaitPending(stop.get_token());
        EXPECT_TRUE(pending.has_value());
        return pending.value_or(FrameExchange<FakeFrame>::Pending{});
    }
};

TEST_F(Exchange, FramesStartFreeInOrderAndComeBackAtTheEnd) {
    EXPECT_EQ(FreeIds(), (std::vector<int>{0, 1, 2}));
    FakeFrame* first = exchange.TakeFree();
    EXPECT_EQ(first->id, 0);
    exchange.GiveBack(first);
    // Frame 0 goes behind 1 and 2 and not back to the front, so the frames are used in rotation.
    EXPECT_EQ(FreeIds(), (std::vector<int>{1, 2, 0}));
}

TEST_F(Exchange, ANewerFrameDisplacesThePendingOneWhichGoesBackFree) {
    FakeFrame* a = exchange.TakeFree();
    FakeFrame* b = exchange.TakeFree();
    EXPECT_TRUE(exchange.Hand(a, false, true));
    EXPECT_TRUE(exchange.Hand(b, false, true));
    // Taking a and b left {2}. Handing over b pushed out a, which joined at the end, while b is
    // pending and therefore not listed.
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 0}));
    const auto pending = TakePending();
    EXPECT_EQ(pending.frame, b);
}

TEST_F(Exchange, ARepresentationNeverDisplacesAPendingFrameAndLeavesItsFrameFree) {
    FakeFrame* last = exchange.TakeFree();
    exchange.GiveBack(last); // presented: free again, and the last frame
    // The free queue was {1, 2, 0} after the return, so this takes frame 1 and leaves {2, 0} with
    // the last frame still in it.
    FakeFrame* next = exchange.TakeFree();
    ASSERT_TRUE(exchange.Hand(next, false, true));
    // Takes a given frame out of the free queue, wherever it stands, instead of the one at the
    // front. That leaves {2}.
    ASSERT_TRUE(exchange.TakeForRepresentation(last));
    // The refusal also gives the frame back, so the caller must not call GiveBack for it. That is
    // why frame 0 is in the free list again below.
    EXPECT_FALSE(exchange.Hand(last, true, true));
    EXPECT_EQ(TakePending().frame, next);
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 0}));
}

TEST_F(Exchange, ANewFrameReplacesAPendingRepresentationWithoutDoublingItInTheFreeQueue) {
    FakeFrame* last = &storage[0];
    ASSERT_TRUE(exchange.TakeForRepresentation(last));
    // The second argument marks a frame that is being shown again. Nothing is pending yet, so it
    // is accepted.
    ASSERT_TRUE(exchange.Hand(last, true, true));
    FakeFrame* fresh = exchange.TakeFree();
    ASSERT_TRUE(exchange.Hand(fresh, false, true));
    const auto pending = TakePending();
    EXPECT_EQ(pending.frame, fresh);
    EXPECT_FALSE(pending.reused);
    // Frame 0 left the queue when it was taken to be shown again and came back once when it was
    // displaced. If taking it had left it in the queue, the list would hold 0 twice.
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 0}));
}

TEST_F(Exchange, AFrameOutForPreparationCannotBeShownAgainMeanwhile) {
    FakeFrame* preparing = exchange.TakeFree();
    // Frame 0 is neither free nor pending but in the hands of its taker, who may still be drawing
    // into it, so the request is refused.
    EXPECT_FALSE(exchange.TakeForRepresentation(preparing));
    EXPECT_TRUE(exchange.TakeForRepresentation(&storage[1]));
    // Frame 1 was pulled out of the middle of the queue by the line before, so the next free frame
    // is 2.
    EXPECT_EQ(exchange.TakeFree(), &storage[2]);
}

TEST_F(Exchange, AFramePendingAtTheStopIsStillHandedOutThenTheWaitEnds) {
    std::stop_source stop;
    ASSERT_TRUE(exchange.Hand(exchange.TakeFree(), false, true));
    // The stop comes before either wait. The first must therefore look for a pending frame before
    // it looks at the token, and the second must return empty instead of blocking.
    stop.request_stop();
    EXPECT_TRUE(exchange.WaitPending(stop.get_token()).has_value());
    EXPECT_FALSE(exchange.WaitPending(stop.get_token()).has_value());
}

TEST_F(Exchange, ATakerWaitsWhileEveryFrameIsOutUntilOneComesBack) {
    FakeFrame* a = exchange.TakeFree();
    // The pointers are dropped on purpose: these calls just empty the free queue so that the next
    // taker has to wait.
    exchange.TakeFree();
    exchange.TakeFree();
    std::atomic<FakeFrame*> got{nullptr};
    std::thread taker{[&] { got = exchange.TakeFree(); }};
    // Gives the taker time to run into the wait. If the thread starts late the check below still
    // holds, so a slow machine cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), nullptr);
    exchange.GiveBack(a);
    // Joining first guarantees that the store to got has happened before it is read.
    taker.join();
    EXPECT_EQ(got.load(), a);
}

// The program's end with every frame out (queued in video out, which stops without showing
// them): a flip waiting for a free frame leaves with none once the exchange is stopped, later
// takers get none either, and a frame that comes back afterwards is still taken in.
TEST_F(Exchange, StoppedWhileAFlipWaitsForAFrameTheWaitEndsWithoutOne) {
    FakeFrame* a = exchange.TakeFree();
    exchange.TakeFree();
    exchange.TakeFree();
    std::atomic<bool> returned{false};
    // Starts at a real frame so that a null written by the taker can be told from no write at all.
    std::atomic<FakeFrame*> got{&storage[0]};
    std::thread taker{[&] {
        got = exchange.TakeFree();
        // Set after got, so whoever sees it true also sees the result of the take.
        returned = true;
    }};
    // The taker may already be waiting or may not have reached TakeFree yet; in both orders it has
    // to come back with null.
    exchange.Stop();
    // A negative result is taken to mean that the condition did not come true in time.
    const bool ended = ::Test::MsUntil([&] { return returned.load(); }) >= 0;
    if (!ended) {
        // Without a frame the join below would hang. Clearing a records that the frame has been
        // returned.
        exchange.GiveBack(a); // lets the taker go, so that the test can end
        a = nullptr;
    }
    // The join has to come before the ASSERT, which leaves the function when it fails: destroying
    // a thread that is still joinable ends the process.
    taker.join();
    ASSERT_TRUE(ended) << "the taker still waits after the stop";
    EXPECT_EQ(got.load(), nullptr);
    exchange.GiveBack(a);
    // Frame 0 is in the free queue at this point, yet a stopped exchange gives out nothing. The
    // list below shows that the refused take did not remove it either.
    EXPECT_EQ(exchange.TakeFree(), nullptr);
    EXPECT_EQ(FreeIds(), (std::vector<int>{0}));
}

TEST(PresentFit, OutputAndPictureFollowTheDisplayWindowAndTheGameAspect) {
    struct Case {
        const char* name;
        PresentFit::Size avail;
        PresentFit::Size picture;
        PresentFit::Size output;
        PresentFit::Size shown;
        u32 offset_x;
        u32 offset_y;
    };
    // 4:3 in 1280x720 is limited by height: 720 * 4/3 = 960 wide, with (1280 - 960) / 2 = 160 on
    // the left. 16:9 in the square is limited by width: 1000 / (16/9) = 562.5, cut to 562, and
    // (1000 - 562) / 2 = 219 above.
    const Case cases[] = {
        {"16:9 in 16:9", {1280, 720}, {1920, 1080}, {1280, 720}, {1280, 720}, 0, 0},
        {"4:3 in 16:9", {1280, 720}, {1440, 1080}, {960, 720}, {960, 720}, 160, 0},
        {"16:9 in a square", {1000, 1000}, {1920, 1080}, {1000, 562}, {1000, 562}, 0, 219},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // OutputSize gets the shape as a ratio while FitPicture gets the picture's size, and both
        // must arrive at the same rectangle.
        const float aspect = static_cast<float>(c.picture.width) / c.picture.height;
        EXPECT_EQ(PresentFit::OutputSize(c.avail, aspect), c.output);
        const auto fit = PresentFit::FitPicture(c.picture, c.avail);
        // Has to be an ASSERT, as the lines below dereference the optional.
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->size, c.shown);
        EXPECT_EQ(fit->offset_x, c.offset_x);
        EXPECT_EQ(fit->offset_y, c.offset_y);
    }
}

TEST(PresentFit, AZeroSizedWindowOrPictureKeepsTheOutputAndDrawsNothing) {
    EXPECT_FALSE(PresentFit::OutputSize({1280, 0}, 16.0f / 9.0f));
    EXPECT_FALSE(PresentFit::OutputSize({0, 720}, 16.0f / 9.0f));
    EXPECT_FALSE(PresentFit::OutputSize({1280, 720}, 0.0f));
    // An infinite ratio is what a picture of zero height gives in a float division, so it has to
    // be turned away like a ratio of zero.
    EXPECT_FALSE(PresentFit::OutputSize({1280, 720}, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(PresentFit::FitPicture({0, 0}, {1280, 720}));
    EXPECT_FALSE(PresentFit::FitPicture({1920, 1080}, {1280, 0}));
}

TEST(PresentFit, ThirtyMillisecondsIsSlowAndLessIsNot) {
    // The argument is in nanoseconds, and the limit itself, 30,000,000, already counts as slow.
    EXPECT_TRUE(PresentFit::IsSlowPresent(30'000'000));
    EXPECT_FALSE(PresentFit::IsSlowPresent(29'900'000));
}

TEST(Presenter, PixelFormatsAreViewedAsTheirDisplayFormats) {
    struct Case {
        u32 pixel_format;
        VkFormat view;
    };
    // The eight-bit codes get sRGB views, so sampling decodes them, while the ten-bit and float
    // ones are read as stored. A code that is not known gives VK_FORMAT_UNDEFINED and not some
    // default view.
    const Case cases[] = {
        {0x80000000, VK_FORMAT_B8G8R8A8_SRGB},
        {0x80002200, VK_FORMAT_R8G8B8A8_SRGB},
        {0x88000000, VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {0x88060000, VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {0x88740000, VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {0xC1060000, VK_FORMAT_R16G16B16A16_SFLOAT},
        {0x12345678, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixel_format);
        EXPECT_EQ(GetFrameViewFormat(c.pixel_format), c.view);
    }
}

TEST(Presenter, OnlyASwitchStartingWithOnePresentsOnTheVblankThread) {
    // No value stands for a switch that is not set, which leaves it off.
    EXPECT_FALSE(SyncPresentFromSwitch(std::nullopt));
    // The first character decides: a leading space is not skipped, an empty text has none, and
    // words such as true do not count.
    for (const char* off : {"0", "true", "", " 1"}) {
        EXPECT_FALSE(SyncPresentFromSwitch(off)) << off;
    }
    for (const char* on : {"1", "10", "1x"}) {
        EXPECT_TRUE(SyncPresentFromSwitch(on)) << on;
    }
}

TEST(SwapchainChoice, SurfaceFormatIsTheFirstPlainEightBitEntry) {
    using SwapchainChoice::ChooseSurfaceFormat;
    const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkColorSpaceKHR other = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    const VkSurfaceFormatKHR lavapipe[] = {{VK_FORMAT_B8G8R8A8_SRGB, srgb},
                                           {VK_FORMAT_B8G8R8A8_UNORM, srgb}};
    // The sRGB entry comes first but is passed over for the UNORM one. HDR is asked for here and
    // still reported as unsupported, because no entry offers it.
    auto c = ChooseSurfaceFormat(lavapipe, true);
    EXPECT_EQ(c.format.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_FALSE(c.hdr_supported);
    const VkSurfaceFormatKHR rgba_first[] = {{VK_FORMAT_R8G8B8A8_UNORM, other},
                                             {VK_FORMAT_B8G8R8A8_UNORM, srgb}};
    // The format decides and not the colour space: the first entry wins although its space is not
    // the sRGB one, and that space is passed on with it.
    c = ChooseSurfaceFormat(rgba_first, false);
    EXPECT_EQ(c.format.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(c.format.colorSpace, other);
    // A lone VK_FORMAT_UNDEFINED entry means that the surface has no preferred format. The choice
    // then brings its own pair, sRGB colour space included, and does not keep the entry's.
    const VkSurfaceFormatKHR undefined[] = {{VK_FORMAT_UNDEFINED, other}};
    c = ChooseSurfaceFormat(undefined, false);
    EXPECT_EQ(c.format.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(c.format.colorSpace, srgb);
    const VkSurfaceFormatKHR srgb_only[] = {{VK_FORMAT_B8G8R8A8_SRGB, srgb}};
    // With no plain eight-bit entry, or an empty list, the caller has to look at found before
    // using the format.
    EXPECT_FALSE(ChooseSurfaceFormat(srgb_only, false).found);
    EXPECT_FALSE(ChooseSurfaceFormat({}, false).found);
    const VkSurfaceFormatKHR hdr[] = {{VK_FORMAT_B8G8R8A8_UNORM, srgb},
                                      {SwapchainChoice::HdrFormat, SwapchainChoice::HdrColorSpace}};
    // The flag needs both the wish in the second argument and a matching format and colour space
    // in the list.
    EXPECT_TRUE(ChooseSurfaceFormat(hdr, true).hdr_supported);
    EXPECT_FALSE(ChooseSurfaceFormat(hdr, false).hdr_supported);
}

TEST(SwapchainChoice, PresentModeFollowsTheSettingExactlyAndFallsBackToFifo) {
    ::Test::LogCapture log;
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    EXPECT_EQ(SwapchainChoice::ChoosePresentMode("Fifo", all), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(SwapchainChoice::ChoosePresentMode("Immediate", all),
              VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(SwapchainChoice::ChoosePresentMode("Mailbox", all), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_TRUE(log.Contains("Present mode: Mailbox"));
    // Names are compared with case, so this one is unknown. It ends up at the same mode as the
    // line before, and only the warning tells the two apart.
    EXPECT_EQ(SwapchainChoice::ChoosePresentMode("mailbox", all), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_TRUE(log.Contains("Unknown present mode mailbox, defaulting to Mailbox."));
    // Drops the earlier messages so that those checked below can come only from the next call.
    log.Clear();
    // FIFO is the one mode Vulkan requires of every surface that can present, which makes it a
    // fallback that can be relied on.
    const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_EQ(SwapchainChoice::ChoosePresentMode("Mailbox", fifo_only), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_TRUE(log.Contains("Requested present mode Mailbox is not supported, falling back to "
                             "Fifo."));
    EXPECT_TRUE(log.Contains("Present mode: Fifo"));
}

TEST(SwapchainChoice, ExtentAndImageCountStayWithinTheSurfaceLimits) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.currentExtent = {800, 600};
    caps.minImageExtent = {1, 1};
    caps.maxImageExtent = {4096, 2048};
    // A surface that states its own extent wins over the requested 1920x1080.
    EXPECT_EQ(SwapchainChoice::ChooseExtent(caps, 1920, 1080).width, 800u);
    // This special value means that the swapchain sets the size. The request is then used, clamped
    // on each axis by itself: 8000x8000 becomes 4096x2048.
    caps.currentExtent = {0xFFFFFFFF, 0xFFFFFFFF};
    const VkExtent2D big = SwapchainChoice::ChooseExtent(caps, 8000, 8000);
    EXPECT_EQ(big.width, 4096u);
    EXPECT_EQ(big.height, 2048u);
    caps.minImageCount = 2;
    caps.maxImageCount = 2;
    // The aim is one image more than the minimum, 2 + 1 = 3, cut back here to the maximum of 2.
    EXPECT_EQ(SwapchainChoice::ChooseImageCount(caps), 2u);
    // A maximum of 0 means no limit in Vulkan, so it must not be used as a bound; the count stays
    // at 3.
    caps.maxImageCount = 0;
    EXPECT_EQ(SwapchainChoice::ChooseImageCount(caps), 3u);
}

TEST(SwapchainChoice, ResultsOfAcquireAndPresent) {
    using SwapchainChoice::Outcome;
    struct Case {
        VkResult result;
        Outcome acquire;
        Outcome present;
    };
    // Acquire and present disagree on two results. A suboptimal acquire still yields an image to
    // show, and an unknown error leads to a new swapchain after an acquire but is fatal after a
    // present.
    const Case cases[] = {
        {VK_SUCCESS, Outcome::Ok, Outcome::Ok},
        // A suboptimal image is acquired: it is presented, then the swapchain is made again.
        {VK_SUBOPTIMAL_KHR, Outcome::OkThenRecreate, Outcome::Recreate},
        {VK_ERROR_OUT_OF_DATE_KHR, Outcome::Recreate, Outcome::Recreate},
        // A lost surface is made again instead of ending the process or retrying forever.
        {VK_ERROR_SURFACE_LOST_KHR, Outcome::RecreateSurface, Outcome::RecreateSurface},
        {VK_ERROR_UNKNOWN, Outcome::Recreate, Outcome::Fatal},
        {VK_ERROR_DEVICE_LOST, Outcome::Fatal, Outcome::Fatal},
        {VK_ERROR_OUT_OF_HOST_MEMORY, Outcome::Fatal, Outcome::Fatal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ResultName(c.result));
        EXPECT_EQ(SwapchainChoice::AcquireOutcome(c.result), c.acquire);
        EXPECT_EQ(SwapchainChoice::PresentOutcome(c.result), c.present);
    }
}

TEST(PostProcessingLook, SwitchesAreExactAndUnknownTextIsNeutral) {
    using namespace PostProcessing;
    EXPECT_EQ(GradingModeFromText(std::nullopt), 0);
    // Texts are matched whole and with case, so a capital letter or a trailing space falls back to
    // mode 0.
    for (const char* neutral : {"original", "Vivid", "vivid ", ""}) {
        EXPECT_EQ(GradingModeFromText(neutral), 0) << neutral;
    }
    EXPECT_EQ(GradingModeFromText("vivid"), 1);
    EXPECT_EQ(GradingModeFromText("cinematic"), 2);
    EXPECT_EQ(SharpeningLevelFromText("off"), 0);
    EXPECT_EQ(SharpeningLevelFromText("High"), 0);
    EXPECT_EQ(SharpeningLevelFromText("low"), 1);
    EXPECT_EQ(SharpeningLevelFromText("medium"), 2);
    EXPECT_EQ(SharpeningLevelFromText("high"), 3);

    PostProcessingSettings neutral;
    // Saturation is a factor and rests at 1, while the other look settings are amounts that rest
    // at 0.
    ApplyLook(neutral, 0, 0);
    EXPECT_EQ(neutral.saturation, 1.0f);
    EXPECT_EQ(neutral.vibrance + neutral.contrast + neutral.split_tone + neutral.sharpen, 0.0f);
    PostProcessingSettings cinematic;
    ApplyLook(cinematic, 2, 7);
    EXPECT_FLOAT_EQ(cinematic.saturation, 1.04f);
    EXPECT_FLOAT_EQ(cinematic.split_tone, 1.0f);
    EXPECT_FLOAT_EQ(cinematic.sharpen, 0.80f); // a level above 3 counts as 3
}

TEST(PostProcessingLook, TheGameGammaIsKeptWhereTheCurveStaysFinite) {
    using PostProcessing::ClampGamma;
    EXPECT_EQ(ClampGamma(1.0f), 1.0f);
    EXPECT_EQ(ClampGamma(0.0f), 0.1f);
    EXPECT_EQ(ClampGamma(-3.0f), 0.1f);
    EXPECT_EQ(ClampGamma(5.0f), 2.0f);
    // NaN compares false with both bounds and could slip through a plain clamp, so it becomes the
    // neutral 1.0. Infinity also becomes 1.0 and not the upper bound 2.0.
    EXPECT_EQ(ClampGamma(std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(ClampGamma(std::numeric_limits<float>::infinity()), 1.0f);
}

// The pass is left out only where it keeps every byte: an 8-bit sRGB view into a UNORM target
// of the same channel order, with every setting that changes pixels at its neutral value.
TEST(PostProcessingLook, OnlyAnSrgbViewIntoItsUnormTwinAtNeutralSettingsKeepsItsBytes) {
    using PostProcessing::KeepsBytes;
    const PostProcessingSettings neutral;
    EXPECT_TRUE(KeepsBytes(neutral, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM));
    EXPECT_TRUE(KeepsBytes(neutral, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM));
    struct Formats {
        VkFormat view;
        VkFormat target;
    };
    // The settings stay neutral here, so the format pair alone has to cause each refusal. The last
    // two pairs are not eight-bit sRGB views at all.
    for (const Formats f : {
             Formats{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM},  // channels swap
             Formats{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}, // encoded once more
             Formats{VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB},   // encoded twice
             Formats{VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
             Formats{VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
         }) {
        EXPECT_FALSE(KeepsBytes(neutral, f.view, f.target)) << f.view << " " << f.target;
    }
    // Applies one change to a copy of the neutral settings and asks again with a format pair known
    // to pass, so that a false can come only from the change.
    const auto changed = [&](auto&& change) {
        PostProcessingSettings s = neutral;
        change(s);
        return KeepsBytes(s, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM);
    };
    EXPECT_FALSE(changed([](auto& s) { s.gamma = 1.2f; }));
    EXPECT_FALSE(changed([](auto& s) { s.gamma = 0.1f; }));
    EXPECT_FALSE(changed([](auto& s) { s.hdr = 1; }));
    EXPECT_FALSE(changed([](auto& s) { s.srgb_input = 1; }));
    for (s32 grading : {1, 2}) {
        EXPECT_FALSE(changed([&](auto& s) { PostProcessing::ApplyLook(s, grading, 0); }));
    }
    for (s32 sharpening : {1, 2, 3}) {
        EXPECT_FALSE(changed([&](auto& s) { PostProcessing::ApplyLook(s, 0, sharpening); }));
    }
    // The counterpart to the loops above: applying look 0, 0 still keeps the bytes, so it was the
    // chosen level that made the difference and not the call to ApplyLook.
    EXPECT_TRUE(changed([](auto& s) { PostProcessing::ApplyLook(s, 0, 0); }));
}

// The plain picture, which a target's sRGB view can encode, is the default look into SDR: any
// step the shader would take (decoding, sharpening, another curve, grading, HDR) draws it in
// full.
TEST(PostProcessingLook, OnlyTheDefaultLookIsThePlainPictureAndOnlyEightBitTargetsHaveTwins) {
    EXPECT_TRUE(PostProcessing::DrawsPlain({}));
    // Each entry moves one setting off its neutral value. The lambdas capture nothing, which is
    // what lets them convert to plain function pointers.
    const std::pair<const char*, void (*)(PostProcessingSettings&)> steps[] = {
        {"hdr", [](PostProcessingSettings& s) { s.hdr = 1; }},
        {"srgb input", [](PostProcessingSettings& s) { s.srgb_input = 1; }},
        {"gamma", [](PostProcessingSettings& s) { s.gamma = 0.9f; }},
        {"sharpen", [](PostProcessingSettings& s) { s.sharpen = 0.3f; }},
        {"saturation", [](PostProcessingSettings& s) { s.saturation = 1.04f; }},
        {"vibrance", [](PostProcessingSettings& s) { s.vibrance = 0.12f; }},
        {"contrast", [](PostProcessingSettings& s) { s.contrast = 0.25f; }},
        {"split tone", [](PostProcessingSettings& s) { s.split_tone = 1.0f; }},
    };
    for (const auto& [name, step] : steps) {
        // Fresh settings in every round keep one step from hiding behind an earlier one.
        PostProcessingSettings settings;
        step(settings);
        EXPECT_FALSE(PostProcessing::DrawsPlain(settings)) << name;
    }
    for (s32 grading = 1; grading <= 2; ++grading) {
        PostProcessingSettings settings;
        PostProcessing::ApplyLook(settings, grading, 0);
        EXPECT_FALSE(PostProcessing::DrawsPlain(settings)) << "grading " << grading;
    }
    EXPECT_EQ(PostProcessing::SrgbTwin(VK_FORMAT_B8G8R8A8_UNORM), VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(PostProcessing::SrgbTwin(VK_FORMAT_R8G8B8A8_UNORM), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(PostProcessing::SrgbTwin(VK_FORMAT_A8B8G8R8_UNORM_PACK32),
              VK_FORMAT_A8B8G8R8_SRGB_PACK32);
    // An undefined result tells the caller that the format has no sRGB counterpart, as with
    // ten-bit and float targets.
    EXPECT_EQ(PostProcessing::SrgbTwin(VK_FORMAT_A2B10G10R10_UNORM_PACK32), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(PostProcessing::SrgbTwin(VK_FORMAT_R16G16B16A16_SFLOAT), VK_FORMAT_UNDEFINED);
}

TEST(Fsr, EasuConstantsGroupsAndWhenThePassRuns) {
    const auto c = Fsr::EasuConstants(1920, 1080, 3840, 2160, false);
    const auto f = [&](int i) { return std::bit_cast<float>(c[i]); };
    // The first two words are input size over output size, 1920 / 3840 = 0.5. The next two move to
    // pixel centres: 0.5 * 0.5 - 0.5 = -0.25.
    EXPECT_EQ(f(0), 0.5f);
    EXPECT_EQ(f(1), 0.5f);
    EXPECT_EQ(f(2), -0.25f);
    EXPECT_EQ(f(3), -0.25f);
    // The texel steps are taken from the input height of 1080, not from the output height of 2160.
    EXPECT_EQ(f(7), -1.0f / 1080.0f);
    EXPECT_EQ(f(9), 2.0f / 1080.0f);
    EXPECT_EQ(f(13), 4.0f / 1080.0f);
    // Word 16 carries the flag given as the last argument; the next line shows it set.
    EXPECT_EQ(c[16], 0u);
    EXPECT_EQ(Fsr::EasuConstants(1, 1, 2, 2, true)[16], 1u);
    EXPECT_EQ(Fsr::Groups(3840, 2160), (std::array<u32, 3>{240, 135, 1}));
    // One group covers 16x16 pixels, and the count is rounded up: 1080 / 16 = 67.5 becomes 68, or
    // the last rows would not be written.
    EXPECT_EQ(Fsr::Groups(1920, 1080), (std::array<u32, 3>{120, 68, 1}));
    // Growing on one axis is enough. An equal or smaller output does not run the pass, and neither
    // does a false first argument, even when the picture would grow.
    EXPECT_TRUE(Fsr::Runs(true, 1920, 1080, 2560, 1080));
    EXPECT_FALSE(Fsr::Runs(true, 1920, 1080, 1920, 1080));
    EXPECT_FALSE(Fsr::Runs(true, 1920, 1080, 1280, 720));
    EXPECT_FALSE(Fsr::Runs(false, 1280, 720, 1920, 1080));
}

TEST(Fsr, RcasSharpnessAsFloatAndAsHalvesOfOneWord) {
    // Sharpness counts in halvings, 2 to the power of minus the argument: 0 gives 1.0 and 1 gives
    // 0.5. Word 1 holds the same value twice as a half, 0x3C00 for 1.0 and 0x3800 for 0.5.
    const auto sharpest = Fsr::RcasConstants(0.0f, false);
    EXPECT_EQ(std::bit_cast<float>(sharpest[0]), 1.0f);
    EXPECT_EQ(sharpest[1], 0x3C003C00u);
    const auto half = Fsr::RcasConstants(1.0f, true);
    EXPECT_EQ(std::bit_cast<float>(half[0]), 0.5f);
    EXPECT_EQ(half[1], 0x38003800u);
    EXPECT_EQ(half[16], 1u);
    // Truncating table conversion: tiny values flush, huge ones saturate, the sign is kept.
    EXPECT_EQ(Fsr::HalfFromFloat(1e-10f), 0u);
    // 0x7BFF is 65504, the largest finite half, so a huge input does not turn into infinity.
    EXPECT_EQ(Fsr::HalfFromFloat(1e10f), 0x7BFFu);
    EXPECT_EQ(Fsr::HalfFromFloat(-2.0f), 0xC000u);
    // Subnormal halves count in steps of 2^-24, so 2^-20 is 16 steps, 0x0010.
    EXPECT_EQ(Fsr::HalfFromFloat(std::exp2(-20.0f)), 0x0010u); // a subnormal half
}

// Binary16 only where the device has both 16-bit arithmetics, and never on a CPU device, where
// it runs both passes several times slower than single precision.
TEST(Fsr, BinarySixteenOnlyOnADeviceWithItThatIsNoCpu) {
    const struct {
        bool int16;
        bool float16;
        VkPhysicalDeviceType type;
        bool half;
    } cases[] = {
        {true, true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true},
        {true, true, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true},
        {true, true, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, true},
        {true, true, VK_PHYSICAL_DEVICE_TYPE_OTHER, true},
        {true, true, VK_PHYSICAL_DEVICE_TYPE_CPU, false},
        {true, false, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false},
        {false, true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false},
        {false, false, VK_PHYSICAL_DEVICE_TYPE_CPU, false},
    };
    for (const auto& c : cases) {
        VkPhysicalDeviceFeatures features{};
        // The two switches live in different structures: 16-bit integers are a core feature,
        // 16-bit floats a Vulkan 1.2 one. The rest stays zero, so nothing else is reported as
        // supported.
        features.shaderInt16 = c.int16;
        VkPhysicalDeviceVulkan12Features features12{};
        features12.shaderFloat16 = c.float16;
        EXPECT_EQ(Fsr::PickHalf(features, features12, c.type), c.half)
            << c.int16 << c.float16 << " type " << c.type;
    }
}

// FSR 1 draws the frame itself (through its UNORM view) only from the encoded picture, where
// the post-processing pass would draw the decoded picture plain; else FSR 1 into its own image
// and the pass, two or three full passes (or none of FSR 1's when it does not run).
TEST(Fsr, DrawsTheFrameOnlyFromTheEncodedPictureWhereThePostProcessingPassWouldOnlyEncode) {
    // The first row is the one that draws. Each later row flips exactly one input of it, which
    // shows that every condition is needed by itself.
    const struct {
        bool runs;
        bool half;
        bool hdr;
        bool encoded;
        bool plain_look;
        bool draws;
    } cases[] = {
        {true, false, false, true, true, true},   // the default look into an SDR frame
        {false, false, false, true, true, false}, // not upscaled: no FSR 1
        {true, true, false, true, true, false},   // binary16: that precision's compute passes
        {true, false, true, true, true, false},   // HDR: squared, the pass copies
        {true, false, false, true, false, false}, // a look, sharpening or another curve
        {true, false, false, false, true, false}, // a linear source: the pass must encode it
    };
    for (const auto& c : cases) {
        // On a failure the flags are printed as digits in argument order, so 10011 is the first
        // row.
        EXPECT_EQ(Fsr::DrawsFrame(c.runs, c.half, c.hdr, c.encoded, c.plain_look), c.draws)
            << c.runs << c.half << c.hdr << c.encoded << c.plain_look;
    }
}

} // namespace
} // namespace Render::Vk
