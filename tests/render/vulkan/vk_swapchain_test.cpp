// The swapchain over a fake device table: who makes the Vulkan swapchain (the swapchain itself,
// Streamline's or FSR 3's frame generation), what a failing owner leaves behind, what is made
// and destroyed at each creation, and what the results of acquiring and presenting ask for.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/live_settings.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_swapchain.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

// The numbers stand in for driver objects: the fakes record, compare or ignore them and never
// follow them as pointers.
template <typename Handle>
Handle MakeHandle(u64 value) {
    return reinterpret_cast<Handle>(value);
}

/// The surface and device as the fake entry points answer for them, and what they were asked.
struct FakeDevice {
    std::vector<VkSurfaceFormatKHR> formats{{VK_FORMAT_B8G8R8A8_UNORM,
                                             VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    std::vector<VkPresentModeKHR> modes{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    VkSurfaceCapabilitiesKHR caps{};
    u32 listed_images = 3; ///< what listing a swapchain's images gives
    std::deque<VkResult> acquire_results;
    std::deque<VkResult> present_results;
    std::map<u8, VkResult> layer_create_results; ///< by owner; missing: success

    // One counter serves swapchains, views and semaphores, so no two of them share a number. It
    // starts above the fixed handles of Make (0x10 to 0x51) and the images (from 0x100).
    u64 next_handle = 0x1000;
    // The three sets hold the handles alive now: creating inserts, destroying erases and expects
    // exactly one hit. A double or foreign destroy fails at once, and a leak shows as a set that
    // is not empty in TearDown.
    std::set<u64> swapchains;
    std::set<u64> views;
    std::set<u64> semaphores;
    // Acquires, failed layer creations and Streamline's surface destruction are logged here too,
    // so tests that compare whole lists must account for them.
    std::vector<std::string> calls; ///< swapchain creations, destructions and presents, in order
    // Requests are kept even when a layer then refuses them. The copies are shallow, so pointers
    // inside them must not be followed after the call.
    std::vector<VkSwapchainCreateInfoKHR> create_infos;
    std::vector<VkSemaphore> acquire_semaphores;
    std::map<u8, u32> layer_image_lists; ///< by owner
    // Drives the image index and goes back to 0 with each new swapchain, so the first acquire
    // after a creation gives image 0.
    u32 acquires_since_create = 0;
    // Counts only surfaces from the remake callback; the one each Make hands over is counted by
    // the fixture's makes.
    u32 surfaces_made = 0;
    u32 surfaces_destroyed = 0;
    u32 idle_waits = 0;

    FakeDevice() {
        caps.minImageCount = 2;
        // In Vulkan a maximum of 0 means no upper limit, so the request for 3 images is not cut
        // down.
        caps.maxImageCount = 0;
        caps.currentExtent = {640, 480};
        caps.minImageExtent = {1, 1};
        caps.maxImageExtent = {4096, 4096};
        caps.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        caps.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    }
    u64 Next() { return next_handle++; }
};
// Vulkan entry points are plain functions with no room for a context argument, so they reach the
// current test's device through this pointer. It is valid between SetUp and TearDown only.
FakeDevice* fake = nullptr;

// Vulkan's two-call listing: a null output asks for the count, a second call fills the array. With
// 3 entries and room for 2, it copies 2, sets the count to 2 and returns VK_INCOMPLETE.
template <typename T>
VkResult List(const std::vector<T>& all, u32* count, T* out) {
    if (!out) {
        *count = static_cast<u32>(all.size());
        return VK_SUCCESS;
    }
    const u32 n = std::min<u32>(*count, static_cast<u32>(all.size()));
    std::copy_n(all.begin(), n, out);
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL Formats(VkPhysicalDevice, VkSurfaceKHR, u32* count,
                                       VkSurfaceFormatKHR* out) {
    return List(fake->formats, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL Modes(VkPhysicalDevice, VkSurfaceKHR, u32* count,
                                     VkPresentModeKHR* out) {
    return List(fake->modes, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL Caps(VkPhysicalDevice, VkSurfaceKHR,
                                    VkSurfaceCapabilitiesKHR* out) {
    *out = fake->caps;
    return VK_SUCCESS;
}
// Shared by the standard entry point and both layers; the name put before the handle is what lets
// a test tell who made it.
VkSwapchainKHR NewSwapchain(const std::string& who) {
    const u64 h = fake->Next();
    fake->swapchains.insert(h);
    fake->acquires_since_create = 0;
    fake->calls.push_back(who + " create " + std::to_string(h));
    return MakeHandle<VkSwapchainKHR>(h);
}
// The name is that of the destroy function called, not of the maker, so tests compare it with the
// creation's entry to see that both match.
void DropSwapchain(const std::string& who, VkSwapchainKHR swapchain) {
    const u64 h = reinterpret_cast<u64>(swapchain);
    EXPECT_EQ(fake->swapchains.erase(h), 1u) << who << " destroys an unknown swapchain " << h;
    fake->calls.push_back(who + " destroy " + std::to_string(h));
}
VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                               const VkAllocationCallbacks*,
                                               VkSwapchainKHR* out) {
    // Recorded before the swapchain is made, so back() is the latest request whichever owner
    // received it.
    fake->create_infos.push_back(*info);
    *out = NewSwapchain("own");
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroySwapchain(VkDevice, VkSwapchainKHR swapchain,
                                            const VkAllocationCallbacks*) {
    DropSwapchain("own", swapchain);
}
// Every swapchain lists the same made-up images, 0x100 to 0x102 for three. The count is read at
// each call, so a test can change listed_images between creations.
VKAPI_ATTR VkResult VKAPI_CALL Images(VkDevice, VkSwapchainKHR, u32* count, VkImage* out) {
    std::vector<VkImage> images;
    for (u32 i = 0; i < fake->listed_images; ++i) {
        images.push_back(MakeHandle<VkImage>(0x100 + i));
    }
    return List(images, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL CreateView(VkDevice, const VkImageViewCreateInfo*,
                                          const VkAllocationCallbacks*, VkImageView* out) {
    const u64 h = fake->Next();
    fake->views.insert(h);
    *out = MakeHandle<VkImageView>(h);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyView(VkDevice, VkImageView view, const VkAllocationCallbacks*) {
    EXPECT_EQ(fake->views.erase(reinterpret_cast<u64>(view)), 1u);
}
VKAPI_ATTR VkResult VKAPI_CALL CreateSemaphore(VkDevice, const VkSemaphoreCreateInfo* info,
                                               const VkAllocationCallbacks*, VkSemaphore* out) {
    // Acquiring and presenting take binary semaphores; a timeline semaphore would need a type
    // structure chained in pNext.
    EXPECT_EQ(info->pNext, nullptr) << "a binary semaphore";
    const u64 h = fake->Next();
    fake->semaphores.insert(h);
    *out = MakeHandle<VkSemaphore>(h);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroySemaphore(VkDevice, VkSemaphore s,
                                            const VkAllocationCallbacks*) {
    EXPECT_EQ(fake->semaphores.erase(reinterpret_cast<u64>(s)), 1u);
}
// Takes the next scripted result, or success once the queue is empty. The index is written and the
// counter moves even when the result is an error; with 3 images the indices run 0, 1, 2, 0.
VkResult NextAcquire(const std::string& who, VkSemaphore semaphore, u32* index) {
    fake->acquire_semaphores.push_back(semaphore);
    fake->calls.push_back(who + " acquire");
    *index = fake->acquires_since_create++ % fake->listed_images;
    if (fake->acquire_results.empty()) {
        return VK_SUCCESS;
    }
    const VkResult r = fake->acquire_results.front();
    fake->acquire_results.pop_front();
    return r;
}
VKAPI_ATTR VkResult VKAPI_CALL Acquire(VkDevice, VkSwapchainKHR, u64 timeout, VkSemaphore s,
                                       VkFence fence, u32* index) {
    // The swapchain must wait without limit and signal through the semaphore alone. These two
    // checks cover the standard entry point; the layers' acquire ignores both arguments.
    EXPECT_EQ(timeout, UINT64_MAX);
    EXPECT_EQ(fence, VK_NULL_HANDLE);
    return NextAcquire("own", s, index);
}
// Answers from its own queue of results, apart from the acquire results, so a test can fail one
// step and not the other. The image index goes into the log before the result is chosen, so a
// failed present is logged as well.
VkResult NextPresent(const std::string& who, const VkPresentInfoKHR* info) {
    EXPECT_EQ(info->waitSemaphoreCount, 1u);
    EXPECT_EQ(info->swapchainCount, 1u);
    EXPECT_EQ(info->pResults, nullptr);
    fake->calls.push_back(who + " present " + std::to_string(info->pImageIndices[0]));
    if (fake->present_results.empty()) {
        return VK_SUCCESS;
    }
    const VkResult r = fake->present_results.front();
    fake->present_results.pop_front();
    return r;
}
VKAPI_ATTR VkResult VKAPI_CALL Present(VkQueue, const VkPresentInfoKHR* info) {
    return NextPresent("own", info);
}
// The count lets a test prove that a call which changes nothing does not stall the device.
VKAPI_ATTR VkResult VKAPI_CALL WaitIdle(VkDevice) {
    ++fake->idle_waits;
    return VK_SUCCESS;
}
// Counted but not logged, unlike Streamline's version, so lists of calls for the other owners end
// with the swapchain's destruction.
VKAPI_ATTR void VKAPI_CALL DestroySurface(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks*) {
    ++fake->surfaces_destroyed;
}

/// A frame-generation layer's functions: owner 1 is "streamline", owner 2 "fsr3".
constexpr const char* LayerName(u8 owner) {
    return owner == 1 ? "streamline" : "fsr3";
}
// The owner is a template argument because a function pointer carries no state: each owner gets
// its own function, which knows whose name to log and whose scripted result to use.
template <u8 Owner>
VKAPI_ATTR VkResult VKAPI_CALL LayerCreate(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkSwapchainKHR* out) {
    EXPECT_EQ(allocator, nullptr);
    fake->create_infos.push_back(*info);
    // An owner with no entry, or with VK_SUCCESS, goes on to make a swapchain. A failure leaves
    // the output handle unwritten and adds nothing to the live set, so there is nothing to destroy
    // for it.
    const auto r = fake->layer_create_results.find(Owner);
    if (r != fake->layer_create_results.end() && r->second != VK_SUCCESS) {
        fake->calls.push_back(std::string{LayerName(Owner)} + " create failed");
        return r->second;
    }
    *out = NewSwapchain(LayerName(Owner));
    return VK_SUCCESS;
}
template <u8 Owner>
VKAPI_ATTR void VKAPI_CALL LayerDestroy(VkDevice, VkSwapchainKHR swapchain,
                                        const VkAllocationCallbacks*) {
    DropSwapchain(LayerName(Owner), swapchain);
}
template <u8 Owner>
VKAPI_ATTR VkResult VKAPI_CALL LayerImages(VkDevice device, VkSwapchainKHR swapchain,
                                           u32* count, VkImage* out) {
    // Counts the size query alone, so one complete two-call listing adds 1 rather than 2.
    if (!out) {
        ++fake->layer_image_lists[Owner];
    }
    return Images(device, swapchain, count, out);
}
template <u8 Owner>
VKAPI_ATTR VkResult VKAPI_CALL LayerAcquire(VkDevice, VkSwapchainKHR, u64, VkSemaphore s,
                                            VkFence, u32* index) {
    return NextAcquire(LayerName(Owner), s, index);
}
template <u8 Owner>
VKAPI_ATTR VkResult VKAPI_CALL LayerPresent(VkQueue, const VkPresentInfoKHR* info) {
    return NextPresent(LayerName(Owner), info);
}
// Logged under Streamline's name so a test can tell it from the standard destruction; it adds to
// the same counter, which keeps the balance in TearDown valid for either path.
VKAPI_ATTR void VKAPI_CALL LayerDestroySurface(VkInstance, VkSurfaceKHR,
                                               const VkAllocationCallbacks*) {
    fake->calls.push_back("streamline destroy surface");
    ++fake->surfaces_destroyed;
}

// Presenting is not part of this table: the swapchain gets that function from PresentFunction,
// which can be absent while the rest is there.
template <u8 Owner>
SwapchainEntryPoints LayerTable() {
    SwapchainEntryPoints t;
    t.create_swapchain = &LayerCreate<Owner>;
    t.destroy_swapchain = &LayerDestroy<Owner>;
    t.get_swapchain_images = &LayerImages<Owner>;
    t.acquire_next_image = &LayerAcquire<Owner>;
    // Streamline alone brings its own surface destruction.
    if (Owner == 1) {
        t.destroy_surface = &LayerDestroySurface;
    }
    return t;
}

/// The layers' conditions as plain flags; a failed layer switches its own off, as the real
/// ones do.
class FakeOwners final : public SwapchainOwners {
public:
    // Both flags may be set at once; choosing between them is the swapchain's work, and these
    // answers only report what is wanted.
    bool fsr3 = false;
    bool streamline = false;
    // False makes PresentFunction return null for every owner, while Table still gives the layers'
    // other functions.
    bool layers_present = false;
    std::vector<std::string> failures;
    u32 fsr3_resets = 0;

    bool Fsr3FrameGen() const override { return fsr3; }
    bool StreamlineFrameGen() const override { return streamline; }
    // Owner 0, and Streamline when its table is switched off, get a default table, for which the
    // swapchain uses the standard entry points.
    SwapchainEntryPoints Table(u8 owner) const override {
        if (owner == 1 && streamline_table) {
            return LayerTable<1>();
        }
        if (owner == 2) {
            SwapchainEntryPoints t = LayerTable<2>();
            t.destroy_surface = nullptr;
            return t;
        }
        return {};
    }
    // Clearing the flag is what moves a creation on: when the swapchain asks again, the failed
    // layer is no longer wanted and the next owner is chosen. Without it the same layer would be
    // picked once more. The text kept is the owner and the result, such as "2
    // ErrorInitializationFailed".
    void FrameGenFailed(u8 owner, std::string_view result) override {
        failures.push_back(std::to_string(owner) + " " + std::string{result});
        (owner == 2 ? fsr3 : streamline) = false;
    }
    void ResetFsr3FrameGen() override { ++fsr3_resets; }
    // A null result tells the swapchain to present through the queue's standard function.
    PFN_vkQueuePresentKHR PresentFunction(u8 owner) const override {
        if (!layers_present || owner == 0) {
            return nullptr;
        }
        return owner == 1 ? &LayerPresent<1> : &LayerPresent<2>;
    }

    bool streamline_table = true; ///< false: Streamline set up but its table left empty
};

// A visible window of 640 by 480, the same size as the fake surface's current extent, so the two
// agree unless a test changes the surface.
class FakeWindow final : public PresentWindow {
public:
    SDL_Window* Handle() const override { return nullptr; }
    u32 Width() const override { return 640; }
    u32 Height() const override { return 480; }
    bool IsMinimized() const override { return false; }
};

// Puts the fake functions into the global dispatch table for one test, makes swapchains on request
// and checks at the end that everything made was destroyed. The swapchain under test is real; its
// device, owners and window are fakes.
class SwapchainOwnership : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is global to the process, so it is copied whole and put back in TearDown;
        // later tests may need the real functions.
        saved = Dispatch();
        fake = &device;
        auto& d = Dispatch();
        d.vkGetPhysicalDeviceSurfaceFormatsKHR = &Formats;
        d.vkGetPhysicalDeviceSurfacePresentModesKHR = &Modes;
        d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = &Caps;
        d.vkCreateSwapchainKHR = &CreateSwapchain;
        d.vkDestroySwapchainKHR = &DestroySwapchain;
        d.vkGetSwapchainImagesKHR = &Images;
        d.vkCreateImageView = &CreateView;
        d.vkDestroyImageView = &DestroyView;
        d.vkCreateSemaphore = &CreateSemaphore;
        d.vkDestroySemaphore = &DestroySemaphore;
        d.vkAcquireNextImageKHR = &Acquire;
        d.vkQueuePresentKHR = &Present;
        d.vkDeviceWaitIdle = &WaitIdle;
        d.vkDestroySurfaceKHR = &DestroySurface;
        // Cleared so that a function left from a real device is not called with made-up handles.
        d.vkSetDebugUtilsObjectNameEXT = nullptr;
        // Another global: a request left over from elsewhere would make ApplyLiveChanges remake a
        // swapchain the test expects to stay. TearDown clears it for the same reason.
        g_present_mode_changed = false;
    }
    void TearDown() override {
        // Must come first: the destructor calls the fake entry points, which need both the patched
        // table and the fake pointer.
        swapchain.reset();
        // Everything made was destroyed, each surface once.
        EXPECT_TRUE(device.swapchains.empty());
        EXPECT_TRUE(device.views.empty());
        EXPECT_TRUE(device.semaphores.empty());
        // Each Make hands over one surface and each remake adds one. Two passes that each lose a
        // surface once make 2 + 2, so 4 destructions are expected.
        EXPECT_EQ(device.surfaces_destroyed, device.surfaces_made + makes);
        Dispatch() = saved;
        fake = nullptr;
        g_present_mode_changed = false;
    }

    // Builds a fresh swapchain from the present state of the fakes. Owner flags, surface
    // properties and hdr_allowed that should shape the first creation must be set before this
    // call.
    Swapchain& Make() {
        SwapchainTarget target;
        target.instance = MakeHandle<VkInstance>(0x10);
        target.physical_device = MakeHandle<VkPhysicalDevice>(0x20);
        target.device = MakeHandle<VkDevice>(0x30);
        target.present_queue = MakeHandle<VkQueue>(0x40);
        target.queue_family = 0;
        target.surface = MakeHandle<VkSurfaceKHR>(0x50);
        // Gives a different handle from the first surface and counts itself, which is how tests
        // see that the swapchain asked for a new one.
        target.remake_surface = [] {
            ++fake->surfaces_made;
            return MakeHandle<VkSurfaceKHR>(0x51);
        };
        SwapchainConfig config;
        // The wish stays the same in all tests; the mode used changes when the surface stops
        // listing it.
        config.present_mode = [] { return std::string{"Mailbox"}; };
        config.owners = &owners;
        config.hdr_allowed = hdr_allowed;
        // The old swapchain goes before the new one is built. Assignment alone would build first,
        // leaving two alive for a moment and logging the new creation ahead of the old
        // destruction.
        swapchain.reset();
        swapchain = std::make_unique<Swapchain>(std::move(target), window, std::move(config));
        ++makes;
        return *swapchain;
    }
    /// The calls that made, destroyed or presented swapchains since the last look.
    std::vector<std::string> TakeCalls() {
        // A moved-from vector has no promised content, so it is cleared to start the next look
        // empty.
        auto calls = std::move(device.calls);
        device.calls.clear();
        return calls;
    }

    vk::DispatchLoaderDynamic saved;
    FakeDevice device;
    FakeOwners owners;
    FakeWindow window;
    // Declared after the device, owners and window it uses, so it would be destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<Swapchain> swapchain;
    u32 makes = 0;
    bool hdr_allowed = false;
};

using Calls = std::vector<std::string>;

// Runs all four combinations of the two flags. FSR 3 wins when both are set, and the chosen owner
// must handle every step from creation to destruction.
TEST_F(SwapchainOwnership, TheOwnerIsFsr3ThenStreamlineThenTheSwapchainItself) {
    struct Case {
        bool fsr3, streamline;
        u8 owner;
        const char* maker;
    };
    for (const Case c : {Case{false, false, 0, "own"}, Case{false, true, 1, "streamline"},
                         Case{true, false, 2, "fsr3"}, Case{true, true, 2, "fsr3"}}) {
        SCOPED_TRACE(testing::Message() << "fsr3 " << c.fsr3 << " streamline " << c.streamline);
        owners.fsr3 = c.fsr3;
        owners.streamline = c.streamline;
        owners.layers_present = true;
        Swapchain& s = Make();
        EXPECT_EQ(s.Owner(), c.owner);
        const std::string maker = c.maker;
        // The owner's layer makes, lists, acquires from and presents the swapchain.
        ASSERT_TRUE(s.AcquireNextImage());
        ASSERT_TRUE(s.Present());
        const Calls calls = TakeCalls();
        ASSERT_FALSE(calls.empty());
        // Looking for the text backwards from position 0 and getting 0 means "starts with"; the
        // handle number that follows is left out of the comparison.
        EXPECT_EQ(calls[0].rfind(maker + " create", 0), 0u) << calls[0];
        // The first acquire after a creation gives index 0, so that is the image presented.
        EXPECT_EQ(calls.back(), maker + " present 0");
        EXPECT_NE(std::find(calls.begin(), calls.end(), maker + " acquire"), calls.end());
        // The standard listing is not counted, so owner 0 expects 0; a layer's single listing
        // counts 1.
        EXPECT_EQ(device.layer_image_lists[c.owner], c.owner != 0 ? 1u : 0u);
        // The device lives through all four cases, so the counts are emptied or a later case with
        // the same owner would add to them.
        device.layer_image_lists.clear();
        // Every owner gets the same request.
        const VkSwapchainCreateInfoKHR& info = device.create_infos.back();
        EXPECT_EQ(info.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
        EXPECT_EQ(info.presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
        // One more than the surface's minimum of 2.
        EXPECT_EQ(info.minImageCount, 3u);
        EXPECT_EQ(info.oldSwapchain, VK_NULL_HANDLE);
        EXPECT_EQ(info.clipped, VK_TRUE);
        EXPECT_EQ(info.imageUsage, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                       VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        // Destroyed inside the loop, after the log was taken, so the first entry that follows is
        // the destruction.
        swapchain.reset();
        // The swapchain goes through its maker's destroy function.
        EXPECT_EQ(TakeCalls().front().rfind(maker + " destroy", 0), 0u);
    }
}

// The layer can make and acquire from the swapchain while presents go to the standard function;
// layers_present stays false here.
TEST_F(SwapchainOwnership, WithoutTheLayersPresentFunctionsTheQueuePresents) {
    owners.streamline = true;
    Swapchain& s = Make();
    ASSERT_EQ(s.Owner(), 1);
    TakeCalls();
    ASSERT_TRUE(s.AcquireNextImage());
    ASSERT_TRUE(s.Present());
    EXPECT_EQ(TakeCalls(), (Calls{"streamline acquire", "own present 0"}));
}

// The owner number still says Streamline although each call falls back to the standard functions,
// so the number alone does not tell which function made the swapchain.
TEST_F(SwapchainOwnership, AStreamlineSetUpWithoutItsFunctionsUsesTheStandardOnes) {
    owners.streamline = true;
    owners.streamline_table = false;
    Swapchain& s = Make();
    EXPECT_EQ(s.Owner(), 1);
    EXPECT_EQ(TakeCalls().front().rfind("own create", 0), 0u);
}

// Follows one FSR 3 swapchain through a creation that works and one that fails, with and without
// Streamline to fall back on. What matters is that the kept swapchain goes back through FSR 3's
// own destroy before another owner takes the surface.
TEST_F(SwapchainOwnership, AFailingFsr3CreationDropsTheSurvivorAndFallsToTheNextOwner) {
    for (const bool streamline : {true, false}) {
        SCOPED_TRACE(streamline ? "Streamline set up" : "no Streamline");
        // The first pass leaves FSR 3 switched off and a failure recorded, so the owners start
        // anew, and the scripted results are cleared below.
        owners = FakeOwners{};
        owners.fsr3 = true;
        owners.streamline = streamline;
        device.layer_create_results.clear();
        Swapchain& s = Make();
        ASSERT_EQ(s.Owner(), 2);
        // The log holds handles as decimal text, so the handle is kept in that form to match a
        // later entry and to be turned back into a handle.
        const std::string survivor = std::to_string(reinterpret_cast<u64>(s.Handle()));
        TakeCalls();

        // FSR 3 stays the owner: its swapchain survives the teardown, for FSR 3 to take over.
        s.Create(800, 600);
        Calls calls = TakeCalls();
        // A single entry proves that no destruction took place: a remake that keeps FSR 3 as owner
        // logs the creation and nothing else.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].rfind("fsr3 create", 0), 0u);
        EXPECT_EQ(device.create_infos.back().oldSwapchain, VK_NULL_HANDLE);
        const std::string kept = std::to_string(reinterpret_cast<u64>(s.Handle()));
        // The fake keeps both alive, as FSR 3's own swapchain would hold the old one: let the
        // layer's destroy of the first one stand for it.
        LayerDestroy<2>(VK_NULL_HANDLE, MakeHandle<VkSwapchainKHR>(std::stoull(survivor)),
                        nullptr);
        // Throws away the entry of the hand-made destruction, which would otherwise be the first
        // of the calls checked next.
        TakeCalls();

        // Now FSR 3 fails: the survivor goes through FSR 3's destroy, FSR 3 is off for good,
        // and the same creation ends with the next owner.
        device.layer_create_results[2] = VK_ERROR_INITIALIZATION_FAILED;
        s.Create(800, 600);
        calls = TakeCalls();
        const std::string next = streamline ? "streamline" : "own";
        // The order matters: FSR 3 is tried while its old swapchain is still alive, then that
        // swapchain is destroyed, and only then does the next owner create on the same surface.
        ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[0], "fsr3 create failed");
        EXPECT_EQ(calls[1], "fsr3 destroy " + kept);
        EXPECT_EQ(calls[2].rfind(next + " create", 0), 0u) << calls[2];
        EXPECT_EQ(s.Owner(), streamline ? 1 : 0);
        // One entry means that the fallback to Streamline or the standard functions was not itself
        // reported as a failure.
        EXPECT_EQ(owners.failures, (std::vector<std::string>{"2 ErrorInitializationFailed"}));
        EXPECT_FALSE(owners.fsr3);
        EXPECT_EQ(s.GetImageCount(), 3u);
        swapchain.reset();
        TakeCalls();
    }
}

// A single construction walks the owners 2, 1, 0: each failure switches its layer off and the
// choice is made again until the standard functions succeed. No destruction appears, as neither
// layer had made anything.
TEST_F(SwapchainOwnership, EveryFailingLayerEndsWithTheSwapchainsOwnCreation) {
    owners.fsr3 = owners.streamline = true;
    device.layer_create_results = {{1, VK_ERROR_OUT_OF_HOST_MEMORY},
                                   {2, VK_ERROR_INITIALIZATION_FAILED}};
    Swapchain& s = Make();
    EXPECT_EQ(s.Owner(), 0);
    const Calls calls = TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "fsr3 create failed");
    EXPECT_EQ(calls[1], "streamline create failed");
    EXPECT_EQ(calls[2].rfind("own create", 0), 0u);
    EXPECT_EQ(owners.failures, (std::vector<std::string>{"2 ErrorInitializationFailed",
                                                         "1 ErrorOutOfHostMemory"}));
}

TEST_F(SwapchainOwnership, LiveChangesRemakeOnlyForANewOwnerOrPresentMode) {
    ::Test::LogCapture log;
    Swapchain& s = Make();
    TakeCalls();
    // Making the swapchain may wait as well, so the count is compared with its value now and not
    // with 0.
    const u32 waits = device.idle_waits;
    // Nothing changed: nothing is logged or made.
    s.ApplyLiveChanges();
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(device.idle_waits, waits);
    EXPECT_EQ(log.Count("Swapchain: "), 0u);

    // FSR 3's frame generation is wanted: its layer takes the swapchain over.
    owners.fsr3 = true;
    s.ApplyLiveChanges();
    EXPECT_EQ(s.Owner(), 2);
    EXPECT_TRUE(Render::LiveSettings::fsr3_fg_on.load()) << "what the PC settings show";
    EXPECT_TRUE(log.Contains("Swapchain: made again (owner 0 -> 2)"));
    EXPECT_TRUE(log.Contains("Swapchain: owner 2 with 3 images"));
    Calls calls = TakeCalls();
    // A change of owner destroys the old swapchain before the new one is made, unlike a remake
    // that stays with FSR 3.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("own destroy", 0), 0u);
    EXPECT_EQ(calls[1].rfind("fsr3 create", 0), 0u);
    // Taking over needs no reset; the count goes to 1 when FSR 3 gives the swapchain up.
    EXPECT_EQ(owners.fsr3_resets, 0u);

    // It is switched off again: FSR 3's frame generation is reset before it gives it up.
    owners.fsr3 = false;
    s.ApplyLiveChanges();
    EXPECT_EQ(s.Owner(), 0);
    EXPECT_FALSE(Render::LiveSettings::fsr3_fg_on.load());
    EXPECT_EQ(owners.fsr3_resets, 1u);
    calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("fsr3 destroy", 0), 0u);
    EXPECT_EQ(calls[1].rfind("own create", 0), 0u);

    // The player picks another present mode: made again with it, the owner unchanged.
    device.modes = {VK_PRESENT_MODE_FIFO_KHR};
    g_present_mode_changed = true;
    s.ApplyLiveChanges();
    // The request is used up, so the next call does not remake the swapchain again.
    EXPECT_FALSE(g_present_mode_changed.load());
    EXPECT_TRUE(log.Contains("Swapchain: made again (owner 0 -> 0, V-Sync changed)"));
    EXPECT_EQ(device.create_infos.back().presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(s.GetPresentMode(), VK_PRESENT_MODE_FIFO_KHR);
}

// Separates three numbers that are easy to mix up: the surface's limits, the image count asked for
// and the count the listing returns.
TEST_F(SwapchainOwnership, ImageCountExtentAndWhatEachCreationRemakes) {
    struct Case {
        u32 min, max, listed;
        VkExtent2D current;
        u32 asked_images;
        VkExtent2D extent;
    };
    // One above the minimum is asked for, within the maximum: 2 + 1 is cut to 2 in the first case
    // and stays 3 in the others. An extent of 0xFFFFFFFF means the surface leaves the size to the
    // swapchain, so 5000 by 5000 is clamped to 1000 by 700; otherwise the current extent wins.
    for (const Case c : {Case{2, 2, 2, {640, 480}, 2, {640, 480}},
                         Case{2, 0, 5, {640, 480}, 3, {640, 480}},
                         Case{2, 8, 3, {0xFFFFFFFF, 0xFFFFFFFF}, 3, {1000, 700}}}) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " listed " << c.listed);
        device.caps.minImageCount = c.min;
        device.caps.maxImageCount = c.max;
        device.caps.currentExtent = c.current;
        device.caps.maxImageExtent = {1000, 700};
        device.listed_images = c.listed;
        Swapchain& s = Make();
        // A second creation on top of the one in Make, so that leftovers of the first would show
        // in the counts below.
        s.Create(5000, 5000);
        EXPECT_EQ(device.create_infos.back().minImageCount, c.asked_images);
        EXPECT_EQ(s.GetExtent().width, c.extent.width);
        EXPECT_EQ(s.GetExtent().height, c.extent.height);
        // The listing decides: one view and two semaphores an image, nothing of the last
        // creation left.
        EXPECT_EQ(s.GetImageCount(), c.listed);
        EXPECT_EQ(device.views.size(), c.listed);
        // For 5 listed images this means 5 views and 10 semaphores, although 3 images were asked
        // for.
        EXPECT_EQ(device.semaphores.size(), 2u * c.listed);
        EXPECT_EQ(device.swapchains.size(), 1u);
        swapchain.reset();
    }
}

TEST_F(SwapchainOwnership, AcquireAndPresentResultsAndTheSemaphoreSlots) {
    Swapchain& s = Make();
    // A suboptimal image is still presented; from then on nothing until it is made again.
    device.acquire_results = {VK_SUCCESS, VK_SUBOPTIMAL_KHR, VK_SUCCESS};
    EXPECT_TRUE(s.AcquireNextImage());
    const VkSemaphore first = s.GetImageAcquiredSemaphore();
    EXPECT_TRUE(s.Present());
    // Present moves to the next slot, not acquire, so the semaphore read between the two is the
    // one the acquire was given.
    EXPECT_NE(s.GetImageAcquiredSemaphore(), first) << "the next slot";
    EXPECT_TRUE(s.AcquireNextImage());
    // The present itself succeeds; false carries over the suboptimal result of the acquire and
    // asks for a remake.
    EXPECT_FALSE(s.Present());
    EXPECT_FALSE(s.AcquireNextImage());
    s.Create(640, 480);
    EXPECT_TRUE(s.AcquireNextImage()) << "made again: images again";
    // The semaphore handed to the acquire must be the one the renderer is told to wait on, and it
    // stays current until the present.
    EXPECT_EQ(device.acquire_semaphores.back(), s.GetImageAcquiredSemaphore()) << "slot 0";
    EXPECT_TRUE(s.Present());
    s.Create(640, 480);

    // Out of date at present: the slot still advances, and the present says remake.
    device.present_results = {VK_ERROR_OUT_OF_DATE_KHR};
    // Read right after a creation, so it is the slot the next acquire will use.
    const VkSemaphore slot0 = s.GetImageAcquiredSemaphore();
    EXPECT_TRUE(s.AcquireNextImage());
    EXPECT_FALSE(s.Present());
    // The acquire already used this slot's semaphore, so even a failed present has to leave it
    // behind.
    EXPECT_NE(s.GetImageAcquiredSemaphore(), slot0);
    s.Create(640, 480);

    // Out of date or an unknown error at acquire: no image.
    for (const VkResult r : {VK_ERROR_OUT_OF_DATE_KHR, VK_ERROR_UNKNOWN}) {
        // One result per pass: the acquire after the remake finds the queue empty and succeeds,
        // which shows that neither error lasts beyond the next creation.
        device.acquire_results = {r};
        EXPECT_FALSE(s.AcquireNextImage());
        s.Create(640, 480);
        EXPECT_TRUE(s.AcquireNextImage());
        EXPECT_TRUE(s.Present());
    }
}

// Losing the surface needs more than a new swapchain: the next creation must first get a new
// surface through the callback. Both places where the loss can be reported are tried.
TEST_F(SwapchainOwnership, ALostSurfaceIsMadeAgainAtTheNextCreation) {
    for (const bool at_acquire : {true, false}) {
        SCOPED_TRACE(at_acquire ? "lost at acquire" : "lost at present");
        Swapchain& s = Make();
        if (at_acquire) {
            device.acquire_results = {VK_ERROR_SURFACE_LOST_KHR};
            EXPECT_FALSE(s.AcquireNextImage());
        } else {
            device.present_results = {VK_ERROR_SURFACE_LOST_KHR};
            EXPECT_TRUE(s.AcquireNextImage());
            EXPECT_FALSE(s.Present());
        }
        // The counter runs on through both passes, so the check is for one more than now. Reading
        // it here also means that a surface made before Create would not be counted as Create's.
        const u32 made = device.surfaces_made;
        s.Create(640, 480);
        EXPECT_EQ(device.surfaces_made, made + 1);
        EXPECT_TRUE(s.IsUsable());
        EXPECT_TRUE(s.AcquireNextImage());
        EXPECT_TRUE(s.Present());
        swapchain.reset();
    }
}

TEST_F(SwapchainOwnership, SetHdrWithTheSameValueDoesNothingAndStreamlineDestroysItsSurface) {
    owners.streamline = true;
    Swapchain& s = Make();
    TakeCalls();
    const u32 waits = device.idle_waits;
    // HDR is off from the start, so this repeats the present state and must neither wait for the
    // device nor touch the swapchain.
    s.SetHDR(false);
    EXPECT_EQ(device.idle_waits, waits);
    EXPECT_TRUE(TakeCalls().empty());
    swapchain.reset();
    const Calls calls = TakeCalls();
    // The surface comes last since Vulkan requires its swapchain to be destroyed before it, and it
    // goes through Streamline's function because that owner's table has one.
    EXPECT_EQ(calls.back(), "streamline destroy surface");
}

// HDR is made only in a format the surface lists: without the HDR10 pair the SDR swapchain
// stays (one in an unlisted format is one the device refuses) and that is said once for each
// request, not at every call that repeats it; with the pair HDR remakes the swapchain in it.
// Off goes back to SDR either way.
TEST_F(SwapchainOwnership, HdrIsMadeOnlyInAFormatTheSurfaceLists) {
    using SwapchainChoice::HdrColorSpace;
    using SwapchainChoice::HdrFormat;
    constexpr VkFormat Sdr = VK_FORMAT_B8G8R8A8_UNORM;
    // Part of the log line; the count of its matches tells how often the refusal was reported.
    constexpr std::string_view Refused = "the display offers no HDR format";
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "HDR format listed" : "no HDR format");
        // Replaced on each pass, so the HDR pair is there only when the pass adds it.
        device.formats = {{Sdr, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
        if (listed) {
            device.formats.push_back({HdrFormat, HdrColorSpace});
        }
        // The value is copied into the configuration by Make, so setting it later would have no
        // effect on that swapchain.
        hdr_allowed = true;
        ::Test::LogCapture log;
        Swapchain& s = Make();
        ASSERT_EQ(s.IsHDRSupported(), listed);
        const std::size_t made = device.create_infos.size();
        // Called twice on purpose: the repeat must add no creation when HDR is listed and no
        // second message when it is not.
        s.SetHDR(true);
        s.SetHDR(true);
        EXPECT_EQ(s.GetHDR(), listed);
        // Measured from the count after Make: 1 more with the pair listed, none without it, since
        // a refused request leaves the SDR swapchain in place.
        EXPECT_EQ(device.create_infos.size(), made + (listed ? 1 : 0));
        EXPECT_EQ(device.create_infos.back().imageFormat, listed ? HdrFormat : Sdr);
        EXPECT_EQ(device.create_infos.back().imageColorSpace,
                  listed ? HdrColorSpace : VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
        EXPECT_EQ(log.Count(Refused), listed ? 0u : 1u);
        // With HDR on, this is a second remake, back to SDR. After a refusal there is nothing to
        // remake, but the call still ends that request, so asking again is reported anew.
        s.SetHDR(false);
        EXPECT_FALSE(s.GetHDR());
        EXPECT_EQ(device.create_infos.back().imageFormat, Sdr);
        // Going on and off makes 2 creations with the pair listed and 0 without, the repeated call
        // included.
        EXPECT_EQ(device.create_infos.size(), made + (listed ? 2 : 0));
        // Asked for again after off: said again.
        s.SetHDR(true);
        EXPECT_EQ(log.Count(Refused), listed ? 0u : 2u);
        swapchain.reset();
    }
}

} // namespace
} // namespace Render::Vk
