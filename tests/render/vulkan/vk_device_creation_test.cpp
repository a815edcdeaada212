#include <cstdio>
#include <link.h>
#include <string>
#include <unistd.h>
#include <fmt/format.h>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_upscaler.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

// What each vkCreateDevice call asked for.
struct CreateCall {
    std::vector<std::string> extensions;
    std::vector<u32> queue_counts;
    bool chained_optical_flow = false;
};
std::vector<CreateCall> calls;
bool refuse_next = false;
PFN_vkCreateDevice real_create_device = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RecordingCreateDevice(VkPhysicalDevice physical_device,
                                                     const VkDeviceCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator,
                                                     VkDevice* device) {
    CreateCall call;
    for (u32 i = 0; i < info->enabledExtensionCount; ++i) {
        call.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    }
    for (u32 i = 0; i < info->queueCreateInfoCount; ++i) {
        call.queue_counts.push_back(info->pQueueCreateInfos[i].queueCount);
    }
    call.chained_optical_flow =
        info->pNext && static_cast<const VkBaseInStructure*>(info->pNext)->sType ==
                           VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_OPTICAL_FLOW_FEATURES_NV;
    calls.push_back(std::move(call));
    if (refuse_next) {
        refuse_next = false;
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    return real_create_device(physical_device, info, allocator, device);
}

// An upscaler that runs on every GPU and asks for what the test sets.
class FakeUpscaler final : public UpscalerModule {
public:
    void Startup(std::vector<std::string>&) override {}
    bool DeviceSupported(VkPhysicalDevice) override {
        // The device is made next, with the instance's functions now in the dispatcher.
        real_create_device = Dispatch().vkCreateDevice;
        Dispatch().vkCreateDevice = &RecordingCreateDevice;
        return true;
    }
    bool DlssSupportedOnGpu() const override { return true; }
    bool Fsr3Available() const override {
        ++fsr3_queries;
        return fsr3;
    }
    const UpscalerRequirements& Requirements() const override { return asks; }
    void DeviceCreated(VkInstance, VkPhysicalDevice, VkDevice device,
                       const UpscalerQueueLayout& l) override {
        ++created;
        layout = l;
        active = device != VK_NULL_HANDLE;
    }
    bool IsActive() const override { return active; }
    void Shutdown() override {
        ++shutdowns;
        active = false;
    }

    UpscalerRequirements asks;
    bool fsr3 = false;
    mutable int fsr3_queries = 0;
    int created = 0;
    int shutdowns = 0;
    bool active = false;
    UpscalerQueueLayout layout;
};

bool Has(const std::vector<std::string>& list, const std::string& name) {
    return ContainsName(list, name);
}

class DeviceCreation : public ::testing::Test {
protected:
    void SetUp() override {
        why = Vk::Test::Unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << "Vulkan tests skipped: " << why;
        }
        calls.clear();
        refuse_next = false;
        upscaler.asks = {{VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_EXT_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME,
                          VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME},
                         1, 0, 1};
        SetUpscalerModule(&upscaler);
    }
    void TearDown() override { SetUpscalerModule(nullptr); }

    std::string why;
    ::Test::LogCapture log;
    FakeUpscaler upscaler;
};

constexpr const char* library = VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME;

TEST_F(DeviceCreation, UpscalerExtensionsAndHandOver) {
    const u64 messages = ValidationMessageCount();
    {
        Instance instance{WindowSystem::Headless, -1, true, false};
        ASSERT_EQ(calls.size(), 1u);
        // Names already enabled and the buffer-address one are not added again.
        const auto& asked = calls[0].extensions;
        EXPECT_EQ(std::count(asked.begin(), asked.end(), VK_KHR_SWAPCHAIN_EXTENSION_NAME), 1);
        EXPECT_FALSE(Has(asked, VK_EXT_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME));
        EXPECT_EQ(asked.back(), library);
        EXPECT_TRUE(Has(instance.GetEnabledExtensions(), library));
        EXPECT_TRUE(log.Contains("DLSS: device extension VK_KHR_pipeline_library asked for"));
        // The CPU device's family has one queue: nothing is left for the upscaler.
        EXPECT_TRUE(log.Contains("DLSS: 1 more queues don't fit the family's 1"));
        EXPECT_TRUE(log.Contains("DLSS: optical flow queue asked for without VK_NV_optical_flow"));
        EXPECT_EQ(calls[0].queue_counts, std::vector<u32>{1});
        EXPECT_FALSE(calls[0].chained_optical_flow);
        EXPECT_TRUE(log.Contains("DLSS: device created"));
        EXPECT_EQ(upscaler.created, 1);
        EXPECT_EQ(upscaler.layout.family, instance.GetQueueFamilyIndex());
        EXPECT_EQ(upscaler.layout.own_count, 1u);
        EXPECT_FALSE(upscaler.layout.has_optical_flow);
        EXPECT_EQ(upscaler.layout.fsr3_first_index, 0u);
    }
    EXPECT_EQ(upscaler.shutdowns, 1);
    EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST_F(DeviceCreation, ARefusedDeviceIsMadeAgainWithoutTheUpscalers) {
    refuse_next = true;
    const u64 messages = ValidationMessageCount();
    {
        Instance instance{WindowSystem::Headless, -1, true, false};
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(Has(calls[0].extensions, library));
        EXPECT_FALSE(Has(calls[1].extensions, library));
        EXPECT_EQ(calls[1].extensions.size() + 1, calls[0].extensions.size());
        EXPECT_EQ(calls[1].queue_counts, std::vector<u32>{1});
        EXPECT_FALSE(Has(instance.GetEnabledExtensions(), library));
        EXPECT_TRUE(log.Contains("DLSS: the driver refused the device with its extensions "
                                 "(ErrorFeatureNotPresent), DLSS off"));
        EXPECT_FALSE(log.Contains("DLSS: device created"));
        EXPECT_EQ(upscaler.created, 0);
        EXPECT_TRUE(instance.GetDevice());
    }
    EXPECT_EQ(upscaler.shutdowns, 0);
    EXPECT_EQ(ValidationMessageCount(), messages);
}

// FSR 3's availability is asked once; the FSR line says what this device offers (the CPU
// device has neither cooperative matrices nor FP8), and no FSR 3 queue fits its one queue.
TEST_F(DeviceCreation, WithFsr3TheDeviceIsProbedForItsCooperativeFeaturesOnce) {
    upscaler.fsr3 = true;
    const u64 messages = ValidationMessageCount();
    {
        Instance instance{WindowSystem::Headless, -1, true, false};
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(upscaler.fsr3_queries, 1);
        EXPECT_EQ(log.Count("FSR: cooperative matrices"), 1u);
        const bool matrices = Has(instance.GetEnabledExtensions(), CooperativeMatrixExtensionName);
        const bool fp8 = Has(instance.GetEnabledExtensions(), ShaderFloat8ExtensionName);
        const auto text = [](bool on) { return on ? "on" : "not on this GPU"; };
        EXPECT_TRUE(log.Contains(fmt::format("FSR: cooperative matrices {}, FP8 {}",
                                             text(matrices), text(fp8))));
        EXPECT_EQ(upscaler.layout.fsr3_first_index, 0u);
        EXPECT_EQ(upscaler.created, 1);
    }
    EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST_F(DeviceCreation, AMissingUpscalerExtensionTurnsTheUpscalersOff) {
    upscaler.asks.device_extensions = {"VK_NV_no_such_extension", library};
    {
        Instance instance{WindowSystem::Headless, -1, false, false};
        ASSERT_EQ(calls.size(), 1u);
        // The names before the failure stay; the set-up is off.
        EXPECT_TRUE(Has(calls[0].extensions, library));
        EXPECT_TRUE(log.Contains("DLSS: device extension VK_NV_no_such_extension unavailable, "
                                 "DLSS off"));
        EXPECT_FALSE(log.Contains("DLSS: device created"));
        EXPECT_FALSE(log.Contains("more queues don't fit"));
        EXPECT_EQ(upscaler.created, 0);
    }
}

// Two fills of one buffer in one command buffer with no barrier between them: a write after
// write that only the synchronisation checks see.
void SubmitTwoUnorderedFills(const Instance& instance) {
    auto& d = Dispatch();
    const VkDevice device = instance.GetDevice();
    const VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 256,
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    VkBuffer buffer = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* allocation = nullptr;
    ASSERT_EQ(instance.GetAllocator().CreateBuffer(buffer_info, {MemoryUsage::DeviceLocal},
                                                   &buffer, &allocation, nullptr),
              VK_SUCCESS);
    const VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                            0, instance.GetQueueFamilyIndex()};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo alloc_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 nullptr, pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 1};
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkAllocateCommandBuffers(device, &alloc_info, &cmd), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    d.vkBeginCommandBuffer(cmd, &begin);
    d.vkCmdFillBuffer(cmd, buffer, 0, 256, 1);
    d.vkCmdFillBuffer(cmd, buffer, 0, 256, 2);
    d.vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    EXPECT_EQ(d.vkQueueSubmit(instance.GetGraphicsQueue(), 1, &submit, VK_NULL_HANDLE),
              VK_SUCCESS);
    d.vkQueueWaitIdle(instance.GetGraphicsQueue());
    d.vkDestroyCommandPool(device, pool, nullptr);
    instance.GetAllocator().DestroyBuffer(buffer, allocation);
}

// The program's validation switches reach the installed layer, which takes them as validation
// features: the synchronisation checks report the hazard only when they are asked for.
TEST(ValidationSwitches, TheSynchronisationChecksReportAHazardOnlyWhenAskedFor) {
    if (const std::string why = Vk::Test::Unavailable(); !why.empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: " << why;
    }
    // The layer's own environment switch would stand in for the program's.
    unsetenv("VK_LAYER_ENABLES");
    ::Test::LogCapture log;
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronisation checks on" : "synchronisation checks off");
        const u64 before = ValidationMessageCount();
        {
            const Instance instance{WindowSystem::Headless, -1,      true,
                                    false,                  {},      nullptr,
                                    ValidationSettings{true, sync, false}};
            SubmitTwoUnorderedFills(instance);
        }
        EXPECT_EQ(ValidationMessageCount() > before, sync);
        EXPECT_EQ(log.Contains("SYNC-HAZARD-WRITE-AFTER-WRITE"), sync);
    }
}

/// How many objects the process has loaded (the program and every shared library).
int LoadedObjects() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* data) {
            ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

// The drivers' preload, in a process of its own (the suite's other tests have loaded the
// drivers already): once it is finished, with no instance made, the drivers it loaded are
// still loaded, so the window's creation and the renderer's instance find them there.
TEST(DriverPreload, TheDriversItLoadsStayLoadedWithoutAnInstance) {
    if (const std::string why = Vk::Test::Unavailable(); !why.empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: " << why;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The loader alone first: what the preload adds past it is the drivers.
            const bool loader = LoadVulkanLoader();
            const int with_loader = LoadedObjects();
            StartDriverPreload();
            FinishDriverPreload();
            const int with_drivers = LoadedObjects();
            std::fprintf(stderr, "objects: %d with the loader, %d after the preload\n",
                         with_loader, with_drivers);
            _exit(loader && with_drivers > with_loader ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Render::Vk
