/*
 * Decides whether Vulkan tests can run on this machine and gives them their device. The suite
 * set-up probes once and keeps the answer in a static string; an empty one means a log capture and
 * a headless instance were made, and the later steps test it before touching them. The derived
 * fixture adds a scheduler and a runtime per test, and must finish the recorded work before it
 * takes them down.
 */
#include "render/vulkan/vk_test_device.h"

#include <cstdlib>
#include <cstring>
#include "render/vulkan/vk_platform.h"

namespace Render::Vk::Test {

// Probes in order of dependency (loader, layer, instance, device) and returns the first obstacle
// as text, so Dispatch() is not used before the loader has loaded.
std::string Unavailable() {
    std::string why;
    if (!LoadVulkanLoader(&why)) {
        return why;
    }
    auto& d = Dispatch();
    u32 count = 0;
    d.vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    d.vkEnumerateInstanceLayerProperties(&count, layers.data());
    bool validation = false;
    for (const auto& l : layers) {
        validation |= std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    }
    if (!validation) {
        return "the validation layer is not installed";
    }
    const VkApplicationInfo app{
        VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "probe", 1, "probe", 1, VK_API_VERSION_1_3};
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app};
    VkInstance instance = VK_NULL_HANDLE;
    if (d.vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        return "no Vulkan 1.3 instance";
    }
    // Both functions are looked up on the probe instance itself, which is gone again when this
    // returns.
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(
        d.vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        d.vkGetInstanceProcAddr(instance, "vkEnumeratePhysicalDevices"));
    enumerate(instance, &count, nullptr);
    destroy(instance, nullptr);
    return count == 0 ? "no Vulkan device" : "";
}

void VulkanDevice::SetUpTestSuite() {
    why = new std::string(Unavailable());
    if (why->empty()) {
        // The capture exists before the instance and is deleted after it, so messages from
        // creation and destruction are caught too.
        log = new ::Test::LogCapture;
        instance = new Instance(WindowSystem::Headless, -1, true, false);
    }
}

void VulkanDevice::TearDownTestSuite() {
    delete instance;
    instance = nullptr;
    delete log;
    log = nullptr;
    delete why;
    why = nullptr;
}

void VulkanDevice::SetUp() {
    if (!why->empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: " << *why;
    }
    messages_before = ValidationMessageCount();
}

void VulkanDevice::TearDown() {
    if (why->empty()) {
        // The count decides; the log is only searched to put the message text into the report, and
        // the expectation below fails even if no line matches.
        if (ValidationMessageCount() != messages_before) {
            for (const auto& line : log->Lines()) {
                if (line.text.find("Validation") != std::string::npos ||
                    line.text.find("VUID") != std::string::npos) {
                    ADD_FAILURE() << line.text;
                }
            }
        }
        EXPECT_EQ(ValidationMessageCount(), messages_before) << "validation messages";
    }
}

void RuntimeDevice::SetUpTestSuite() {
    // Has to come before the instance is created, because the layer reads its settings then.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    VulkanDevice::SetUpTestSuite();
}

void RuntimeDevice::SetUp() {
    VulkanDevice::SetUp();
    // GTEST_SKIP returns only from the base SetUp, and on a skipped run instance is null.
    if (IsSkipped()) {
        return;
    }
    scheduler = std::make_unique<Scheduler>(*instance);
    runtime = std::make_unique<Runtime>(*instance, *scheduler);
}

void RuntimeDevice::TearDown() {
    if (scheduler) {
        Finish();
    }
    // The runtime refers to the scheduler, so it goes first. The base check runs last and thereby
    // counts messages from this teardown.
    runtime.reset();
    scheduler.reset();
    VulkanDevice::TearDown();
}

void RuntimeDevice::Finish() {
    runtime->FlushBarriers();
    scheduler->Wait(scheduler->CurrentTick());
}

void RuntimeDevice::UseBlitHelper(std::unique_ptr<BlitHelper> helper) {
    // Recorded commands may still use the old runtime's objects, so they complete before it is
    // destroyed.
    Finish();
    runtime.reset();
    runtime = std::make_unique<Runtime>(*instance, *scheduler, std::move(helper));
}

std::vector<u8> RuntimeDevice::BufferBytes(Render::Buffer& buffer, u64 offset, u64 size) {
    Render::Buffer readback{*instance, 0, size, Render::MemoryUsage::HostCached, "readback"};
    const VkBufferCopy region{offset, 0, size};
    runtime->CopyBuffer(buffer, readback, {&region, 1});
    // The copy must have completed before the mapped bytes are read and the local buffer is
    // destroyed.
    Finish();
    readback.SyncMapped(0, size);
    return {readback.MappedData(), readback.MappedData() + size};
}

void ColorBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
}

} // namespace Render::Vk::Test
