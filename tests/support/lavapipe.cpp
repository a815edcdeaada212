/*
 * Runs shaders, draws and image clears on a CPU Vulkan device under the validation layer, and
 * returns the bytes they wrote together with the messages the run caused. One device is created on
 * first use by Get and shared by later runs. A public Run method passes its job to Collect, which
 * takes the lock, empties the message buffer, and lets the job build its objects in a local Run,
 * submit and wait. Helpers register each object's destruction with that Run as soon as it exists,
 * so an early return releases what was made so far. Results are read through mapped host memory
 * after the fence has signalled.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <fmt/format.h>
#include <vulkan/vulkan.h>
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Test {

namespace {

// A named pointer rather than a bare literal, because instance creation needs the address of a
// pointer for its list of one layer name.
constexpr const char* VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";

/// Undoes what a run made, last first.
class Cleanup {
public:
    // Vulkan wants dependents gone before what they were made from, and objects are registered in
    // order of creation. Walking backwards therefore destroys a view before its image, and a
    // pipeline before its layout.
    ~Cleanup() {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            (*it)();
        }
    }
    // Call this right after a creation has succeeded, never before, so that no step touches a
    // handle that was not made. Steps should capture handles by value, since the locals of the
    // helper that adds them are gone when the steps run.
    void Add(std::function<void()> step) {
        steps.push_back(std::move(step));
    }

private:
    std::vector<std::function<void()>> steps;
};

} // namespace

// What outlives single runs: the instance, the device, its one queue and the message buffer. The
// handles start null so that the destructor can tell how far Init came. The messenger holds a raw
// pointer to this object, so it must keep its address, which the heap allocation in the
// constructor gives it.
struct Lavapipe::State {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 queue_family = 0;
    // Filled once in Init; FindMemory searches it for each allocation.
    VkPhysicalDeviceMemoryProperties memory{};

    std::mutex lock; // one run at a time; the messages belong to it
    // OnMessage appends here, one line per message. Collect empties it before a job and reads it
    // afterwards, both while holding the lock.
    std::string messages;

    // Called by Vulkan inside the call that raised the message. It takes no lock itself, since
    // Collect already holds that lock around the job and a second lock on the same mutex would
    // hang.
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(
        VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
        const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
        auto* self = static_cast<State*>(user);
        self->messages += data->pMessage ? data->pMessage : "(no text)";
        self->messages += '\n';
        // False tells the layer to let the triggering call go on; true would ask it to abort that
        // call.
        return VK_FALSE;
    }

    // Returns the first memory type that the resource allows and that has all wanted properties,
    // or UINT32_MAX if there is none. Bit i of type_bits stands for type i: with type_bits 0b1010,
    // types 0 and 2 are skipped and types 1 and 3 are tested in that order. A wanted value of 0
    // accepts the first allowed type.
    u32 FindMemory(u32 type_bits, VkMemoryPropertyFlags wanted) const {
        for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        return UINT32_MAX;
    }

    // The order matters: the device goes first, while the messenger can still report objects left
    // alive on it, and the instance goes last because both were made from it. Null handles are
    // skipped, so this also tidies up after an Init that stopped half way.
    ~State() {
        if (device) {
            vkDestroyDevice(device, nullptr);
        }
        if (messenger) {
            // The debug utils functions belong to an extension, so their addresses have to be
            // asked from the instance, and asked before the instance is destroyed.
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) {
                destroy(instance, messenger, nullptr);
            }
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

namespace {

// Why there is no device. Init writes it during the first Get, and it stays empty when Init
// succeeds.
std::string unavailable;

// Plain handles without ownership: the Cleanup of the run that made them frees them. The mapped
// pointer is valid only until that happens, so bytes must be copied out before the run ends.
struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

} // namespace

Lavapipe::Lavapipe() : state{std::make_unique<State>()} {}
// Defined here and not in the header because the unique_ptr needs the complete State type to
// delete it.
Lavapipe::~Lavapipe() = default;

Lavapipe* Lavapipe::Get() {
    // Kept until the process ends: destroying the instance unloads the driver, and the
    // driver's leftovers then show as leaks of an unknown module.
    static Lavapipe* const device = [] {
        // The static's initialiser runs once, even when several threads call Get first at the same
        // time. After a failed Init the pointer stays null for the rest of the process, so
        // creation is not tried again.
        auto* made = new Lavapipe();
        if (!made->Init(unavailable)) {
            delete made;
            made = nullptr;
        }
        return made;
    }();
    return device;
}

const std::string& Lavapipe::Unavailable() {
    // Get has to run first, as it is what fills the text; without it an early caller would read an
    // empty string and take the device for available.
    Get();
    return unavailable;
}

// Builds the device in dependency order: layer check, instance and messenger, physical device,
// queue family, features, logical device, and last the profile. It stops at the first thing
// lacking, puts the reason into why and returns false. Handles made up to then stay in the state,
// whose destructor releases them.
bool Lavapipe::Init(std::string& why) {
    u32 layer_count = 0;
    // The first call with a null array asks only for the count, the second fills the array. The
    // same two-step pattern returns below for devices, queue families and extensions.
    vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
    std::vector<VkLayerProperties> layers(layer_count);
    vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
    bool have_layer = false;
    for (const auto& layer : layers) {
        have_layer |= std::strcmp(layer.layerName, VALIDATION_LAYER) == 0;
    }
    // Without the layer a run could not notice invalid API use or invalid shaders, and an empty
    // message list would prove nothing, so a missing layer makes the device unavailable.
    if (!have_layer) {
        why = "the Vulkan validation layer is not installed";
        return false;
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vantor-tests";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Only warnings and errors are subscribed. Collect treats any message as a failed run, so
    // adding the info or verbose severities here would turn good runs into failures.
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = &State::OnMessage;
    messenger_info.pUserData = state.get();
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // Chained here, the messenger settings also cover vkCreateInstance and vkDestroyInstance,
    // during which the messenger created below does not exist.
    instance_info.pNext = &messenger_info;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = &VALIDATION_LAYER;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = extensions;
    if (const VkResult r = vkCreateInstance(&instance_info, nullptr, &state->instance);
        r != VK_SUCCESS) {
        why = fmt::format("vkCreateInstance failed: {}", static_cast<int>(r));
        return false;
    }
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(state->instance, "vkCreateDebugUtilsMessengerEXT"));
    // The pointer is null when the extension did not provide the function, so it is tested before
    // the call.
    if (!create_messenger ||
        create_messenger(state->instance, &messenger_info, nullptr, &state->messenger) !=
            VK_SUCCESS) {
        why = "no debug messenger";
        return false;
    }

    u32 count = 0;
    vkEnumeratePhysicalDevices(state->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(state->instance, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(device, &props);
        // Takes the first device that reports itself as a CPU and supports Vulkan 1.3. A GPU in
        // the machine is passed over, so results do not depend on the graphics hardware present.
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
            props.apiVersion >= VK_API_VERSION_1_3) {
            state->physical = device;
            break;
        }
    }
    if (!state->physical) {
        why = "no CPU Vulkan 1.3 device (lavapipe) found";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(state->physical, &state->memory);

    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &family_count, families.data());
    // UINT32_MAX marks "not found", as 0 is a valid family index.
    state->queue_family = UINT32_MAX;
    for (u32 i = 0; i < family_count; ++i) {
        // Both bits must be in the same family, because dispatches and draws go to one queue. A
        // compute-only family fails the comparison even though the masked value is not zero.
        if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
            state->queue_family = i;
            break;
        }
    }
    if (state->queue_family == UINT32_MAX) {
        why = "no graphics and compute queue";
        return false;
    }

    // Every core feature the device has is turned on.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // Links the structures into the chain features, f11, f12, f13. The query fills the whole chain
    // at once, and the same chain later goes to vkCreateDevice, where every feature reported as
    // present counts as requested.
    features.pNext = &f11;
    f11.pNext = &f12;
    f12.pNext = &f13;
    // The float minimum and maximum atomics, when the device has them, are on as well.
    u32 extension_count = 0;
    vkEnumerateDeviceExtensionProperties(state->physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> device_extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(state->physical, nullptr, &extension_count,
                                         device_extensions.data());
    const auto has_extension = [&](const char* name) {
        return std::any_of(device_extensions.begin(), device_extensions.end(),
                           [&](const VkExtensionProperties& e) {
                               return std::strcmp(e.extensionName, name) == 0;
                           });
    };
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT float2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
    const bool float_atomics = has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME) &&
                               has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    // The extra structure joins the end of the chain only when both extensions exist, since a
    // structure of an extension the device lacks does not belong in the query or in device
    // creation.
    if (float_atomics) {
        f13.pNext = &float2;
    }
    vkGetPhysicalDeviceFeatures2(state->physical, &features);
    // DrawRun begins rendering without a render pass object, so the device is of no use without
    // this feature.
    if (!f13.dynamicRendering) {
        why = "the CPU device has no dynamic rendering";
        return false;
    }
    // Without the extensions float2 was never queried and holds zeros; the first operand then
    // already makes this false.
    native_float_min_max = float_atomics && float2.shaderBufferFloat32AtomicMinMax;
    const char* float_atomic_extensions[] = {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME,
                                             VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME};

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = state->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.pNext = &features;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    // The condition is the same as for the chain above: a feature structure passed to
    // vkCreateDevice needs its extension enabled, so the two must change together.
    if (float_atomics) {
        device_info.enabledExtensionCount = 2;
        device_info.ppEnabledExtensionNames = float_atomic_extensions;
    }
    if (const VkResult r = vkCreateDevice(state->physical, &device_info, nullptr, &state->device);
        r != VK_SUCCESS) {
        why = fmt::format("vkCreateDevice failed: {}", static_cast<int>(r));
        return false;
    }
    vkGetDeviceQueue(state->device, state->queue_family, 0, &state->queue);

    // Properties, unlike features, are only read. The 1.1 and 1.2 structures are chained so that
    // one call yields the limits, the subgroup size and the float control abilities for the
    // profile.
    VkPhysicalDeviceVulkan12Properties p12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceVulkan11Properties p11{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
    p11.pNext = &p12;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &p11;
    vkGetPhysicalDeviceProperties2(state->physical, &props);
    const VkPhysicalDeviceLimits& limits = props.properties.limits;

    // A SPIR-V version word holds the major number in its third byte and the minor in its second,
    // so this is 1.6, the highest version Vulkan 1.3 has to accept.
    profile.spirv_version = 0x00010600;
    // The next setting follows from this value: with a subgroup size of 8 the barriers are needed,
    // with 64 they are not.
    profile.subgroup_size = p11.subgroupSize;
    // A 64-lane wave split over smaller subgroups no longer runs in lock step.
    profile.needs_shared_memory_barriers = profile.subgroup_size < 64;
    profile.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    profile.max_viewport_width = limits.maxViewportDimensions[0];
    profile.max_viewport_height = limits.maxViewportDimensions[1];
    // Native 16-bit support takes three separate features: float arithmetic, integer arithmetic
    // and storage buffer access. If one is missing the profile reports none.
    profile.supports_native_16bit =
        f12.shaderFloat16 && features.features.shaderInt16 && f11.storageBuffer16BitAccess;
    profile.supports_float64 = features.features.shaderFloat64;
    // Only full independence counts. A device that can set just the 32-bit mode apart from the
    // others reports a different value and gives false here, as it does for the rounding modes
    // below.
    profile.supports_independent_denorm_modes =
        p12.denormBehaviorIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.supports_independent_rounding_modes =
        p12.roundingModeIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.supports_denorm_preserve_f16 = p12.shaderDenormPreserveFloat16;
    profile.supports_denorm_flush_f16 = p12.shaderDenormFlushToZeroFloat16;
    profile.supports_round_to_zero_f16 = p12.shaderRoundingModeRTZFloat16;
    profile.supports_denorm_flush_f32 = p12.shaderDenormFlushToZeroFloat32;
    profile.supports_round_to_zero_f32 = p12.shaderRoundingModeRTZFloat32;
    profile.supports_denorm_preserve_f64 = p12.shaderDenormPreserveFloat64;
    profile.supports_denorm_flush_f64 = p12.shaderDenormFlushToZeroFloat64;
    profile.supports_round_to_zero_f64 = p12.shaderRoundingModeRTZFloat64;
    profile.supports_signed_zero_inf_nan_preserve_f16 = p12.shaderSignedZeroInfNanPreserveFloat16;
    profile.supports_signed_zero_inf_nan_preserve_f32 = p12.shaderSignedZeroInfNanPreserveFloat32;
    profile.supports_signed_zero_inf_nan_preserve_f64 = p12.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_min_lod = features.features.shaderResourceMinLod;
    profile.supports_buffer_int64_atomics = f12.shaderBufferInt64Atomics;
    profile.supports_shared_int64_atomics = f12.shaderSharedInt64Atomics;
    return true;
}

namespace {

/// What both kinds of run share: the command buffer, the buffers and the shader modules.
struct Run {
    // Declared before cleanup, and members are destroyed in reverse order, so cleanup runs while
    // result and device still exist. A job returns by moving result out; the Vulkan objects are
    // destroyed after that, when the Run leaves its scope.
    Lavapipe::Result result;
    VkDevice device;
    Cleanup cleanup;

    explicit Run(VkDevice device_) : device{device_} {}

    // Turns a Vulkan result into a bool and notes a failure as a line in the result's messages,
    // which is enough for Collect to mark the run as failed. Anything but VK_SUCCESS is a failure
    // here, including VK_TIMEOUT from a fence wait.
    bool Ok(VkResult r, const char* what) {
        if (r != VK_SUCCESS) {
            result.messages += fmt::format("{} failed: {}\n", what, static_cast<int>(r));
            return false;
        }
        return true;
    }
};

} // namespace

// Leaves the enclosing function with the result so far when a call fails, using the text of the
// call as its name in the message. It needs a local called run and a function returning
// Lavapipe::Result, so the helpers that return bool call Ok directly. The do-while makes it one
// statement, usable after an if without braces.
#define RUN_TRY(expr)                                                                              \
    do {                                                                                           \
        if (!run.Ok((expr), #expr)) {                                                              \
            return std::move(run.result);                                                          \
        }                                                                                          \
    } while (false)

namespace {

// Makes a buffer with its own memory, mapped for the whole run and filled with zeros. On failure
// the parts already made are in the cleanup list, so the caller just returns. The size must not be
// 0, which Vulkan forbids for buffers; this is why callers with possibly empty data ask for at
// least 16 bytes.
bool MakeHostBuffer(Run& run, const Lavapipe::State& state, std::size_t size,
                    VkBufferUsageFlags usage, HostBuffer& out) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    if (!run.Ok(vkCreateBuffer(run.device, &info, nullptr, &out.buffer), "vkCreateBuffer")) {
        return false;
    }
    VkDevice device = run.device;
    VkBuffer buffer = out.buffer;
    // The handles are copied into locals so that the step holds its own values and does not depend
    // on out, which may be gone by then.
    run.cleanup.Add([device, buffer] { vkDestroyBuffer(device, buffer, nullptr); });
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, out.buffer, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // Coherent memory needs no explicit flush or invalidate: what the CPU writes before the submit
    // is seen by the device, and device writes reach the mapping after the host barrier and the
    // fence.
    alloc.memoryTypeIndex = state.FindMemory(
        req.memoryTypeBits,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    // Memory behind a buffer whose address is taken must be allocated with the device address
    // flag, or binding the two is invalid.
    if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) {
        alloc.pNext = &flags;
    }
    if (!run.Ok(vkAllocateMemory(device, &alloc, nullptr, &out.memory), "vkAllocateMemory")) {
        return false;
    }
    VkDeviceMemory memory = out.memory;
    // Freeing the memory also ends its mapping, so no separate unmap step is registered.
    run.cleanup.Add([device, memory] { vkFreeMemory(device, memory, nullptr); });
    if (!run.Ok(vkBindBufferMemory(device, out.buffer, out.memory, 0), "vkBindBufferMemory") ||
        !run.Ok(vkMapMemory(device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped),
                "vkMapMemory")) {
        return false;
    }
    // Fresh device memory has undefined contents. Zeros make bytes that a shader does not write
    // come back the same in each run, and fill the padding after short inputs.
    std::memset(out.mapped, 0, size);
    return true;
}

bool MakeShader(Run& run, std::span<const u32> code, VkShaderModule& out) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the code size in bytes, not in words: a module of 100 words has a code size of
    // 400.
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    if (!run.Ok(vkCreateShaderModule(run.device, &info, nullptr, &out), "vkCreateShaderModule")) {
        return false;
    }
    VkDevice device = run.device;
    VkShaderModule module = out;
    run.cleanup.Add([device, module] { vkDestroyShaderModule(device, module, nullptr); });
    return true;
}

/// Every pipeline has room for the translator's 64-byte push block.
constexpr u32 PushBlockSize = 64;

// Makes a layout with one descriptor set and one push constant range. The set layout must be a
// valid handle even when it has no bindings, which is why MakeResourceSet creates one in that case
// too.
bool MakePipelineLayout(Run& run, VkDescriptorSetLayout set_layout, VkPipelineLayout& layout) {
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &set_layout;
    // Offset, size and stage flags must agree with the vkCmdPushConstants call in PushBlock; a
    // push that names other stages than the range it overlaps is invalid.
    const VkPushConstantRange range{VK_SHADER_STAGE_ALL, 0, PushBlockSize};
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    if (!run.Ok(vkCreatePipelineLayout(run.device, &info, nullptr, &layout),
                "vkCreatePipelineLayout")) {
        return false;
    }
    VkDevice device = run.device;
    VkPipelineLayout made = layout;
    run.cleanup.Add([device, made] { vkDestroyPipelineLayout(device, made, nullptr); });
    return true;
}

// Creates a fresh pool with one command buffer and leaves that buffer in the recording state.
// Destroying the pool frees the buffer too, so only the pool is registered for cleanup.
bool BeginCommands(Run& run, u32 family, VkCommandBuffer& cmd) {
    VkDevice device = run.device;
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool;
    if (!run.Ok(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool")) {
        return false;
    }
    run.cleanup.Add([device, pool] { vkDestroyCommandPool(device, pool, nullptr); });
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (!run.Ok(vkAllocateCommandBuffers(device, &alloc, &cmd), "vkAllocateCommandBuffers")) {
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return run.Ok(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
}

// Ends the recording, submits it and blocks until the device is done. Mapped output may be read
// only after this has returned true.
bool Submit(Run& run, VkQueue queue, VkCommandBuffer cmd) {
    if (!run.Ok(vkEndCommandBuffer(cmd), "vkEndCommandBuffer")) {
        return false;
    }
    VkDevice device = run.device;
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    if (!run.Ok(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence")) {
        return false;
    }
    run.cleanup.Add([device, fence] { vkDestroyFence(device, fence, nullptr); });
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // The fence wait is limited to 60,000,000,000 nanoseconds, which is 60 seconds, so a shader
    // that never ends becomes a failed run instead of a test that hangs. The wait is skipped when
    // the submit itself fails, because the fence would then never signal.
    return run.Ok(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit") &&
           run.Ok(vkWaitForFences(device, 1, &fence, VK_TRUE, 60'000'000'000ull),
                  "vkWaitForFences");
}

// Makes device writes visible to the CPU. Waiting for the fence shows that the work has finished,
// but does not by itself make its writes available to host reads, so this must be recorded after
// the last write to a buffer that is read back. The stages and access given must cover whoever
// wrote it.
void HostReadBarrier(VkCommandBuffer cmd, VkPipelineStageFlags from, VkAccessFlags access) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = access;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, from, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                         nullptr);
}

} // namespace

namespace {

/// The push block: the given bytes, zeros after them.
void PushBlock(VkCommandBuffer cmd, VkPipelineLayout layout, std::span<const u8> push) {
    // A push of 12 bytes leaves bytes 12 to 63 zero; one of 80 bytes is cut to its first 64. The
    // whole block is sent in either case, so that no push constant is left undefined for a shader
    // that reads it.
    std::array<u8, PushBlockSize> bytes{};
    if (!push.empty()) {
        std::memcpy(bytes.data(), push.data(), std::min<std::size_t>(push.size(), bytes.size()));
    }
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, PushBlockSize, bytes.data());
}

/// An image in device memory, destroyed with the run.
bool MakeImage(Run& run, const Lavapipe::State& state, const VkImageCreateInfo& info,
               VkImage& out) {
    // The caller fills in the create info. The image and its memory are registered separately, so
    // a failed allocation still gets the image destroyed.
    VkDevice device = run.device;
    if (!run.Ok(vkCreateImage(device, &info, nullptr, &out), "vkCreateImage")) {
        return false;
    }
    VkImage image = out;
    run.cleanup.Add([device, image] { vkDestroyImage(device, image, nullptr); });
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // No property is required, so the first type the image allows is taken. The CPU never maps
    // this memory: contents go in and out through buffers.
    alloc.memoryTypeIndex = state.FindMemory(req.memoryTypeBits, 0);
    VkDeviceMemory memory;
    if (!run.Ok(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory")) {
        return false;
    }
    run.cleanup.Add([device, memory] { vkFreeMemory(device, memory, nullptr); });
    return run.Ok(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
}

// The image must already be registered with the run, as it is after MakeImage; cleanup then
// destroys the view first.
bool MakeView(Run& run, VkImage image, VkImageViewType type, VkFormat format,
              const VkImageSubresourceRange& range, VkImageView& out) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = type;
    info.format = format;
    info.subresourceRange = range;
    VkDevice device = run.device;
    if (!run.Ok(vkCreateImageView(device, &info, nullptr, &out), "vkCreateImageView")) {
        return false;
    }
    VkImageView view = out;
    run.cleanup.Add([device, view] { vkDestroyImageView(device, view, nullptr); });
    return true;
}

// Only these two formats get the depth aspect; every other format is handled as colour.
bool IsDepthFormat(VkFormat format) {
    return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT;
}

// The size halves with each level, rounded down, and stops at 1: an extent of 5 gives 5, 2, 1, 1.
u32 LevelExtent(u32 extent, u32 level) {
    return std::max(extent >> level, 1u);
}

/// Texels of one level, all layers.
std::size_t LevelTexels(const Lavapipe::Image& image, u32 level) {
    // The layer count does not shrink with the level. A 4x2 image of depth 1 with 3 layers has 2 *
    // 1 * 1 * 3 = 6 texels at level 1. The first factor is widened so that the product is not
    // computed in 32 bits.
    return std::size_t{LevelExtent(image.width, level)} * LevelExtent(image.height, level) *
           LevelExtent(image.depth, level) * image.layers;
}

/// One image of a compute run with its views and the buffer its contents pass through.
struct RunImage {
    VkImage image = VK_NULL_HANDLE;
    // Holds one view of all levels, or one view per level. The number of views becomes the
    // descriptor count of the image's binding.
    std::vector<VkImageView> views;
    // The mapped buffer first holds the contents to upload; for storage images it is later
    // overwritten with what the shaders left.
    HostBuffer staging;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

// Makes the image, its views and a staging buffer already filled with the initial contents.
// Nothing reaches the image yet: UploadImages records that copy once there is a command buffer.
bool MakeRunImage(Run& run, const Lavapipe::State& state, const Lavapipe::Image& desc,
                  RunImage& out) {
    const auto format = static_cast<VkFormat>(desc.format);
    const auto view_type = static_cast<VkImageViewType>(desc.view_type);
    out.aspect = IsDepthFormat(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // The image type is derived from the view type, since the description has only the latter.
    // Arrays of 1D images are still 1D images; 2D, 2D array and cube views all fall through to 2D.
    info.imageType = view_type == VK_IMAGE_VIEW_TYPE_3D   ? VK_IMAGE_TYPE_3D
                     : view_type == VK_IMAGE_VIEW_TYPE_1D ? VK_IMAGE_TYPE_1D
                     : view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY ? VK_IMAGE_TYPE_1D
                                                                : VK_IMAGE_TYPE_2D;
    // A cube view is allowed only on an image created with this flag; its faces are array layers
    // of a 2D image.
    if (view_type == VK_IMAGE_VIEW_TYPE_CUBE || view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
        info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    info.format = format;
    info.extent = {desc.width, desc.height, desc.depth};
    info.mipLevels = desc.levels;
    info.arrayLayers = desc.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Both transfer uses are set for each image because one description serves upload and read
    // back. An image is either storage or sampled, matching the descriptor type chosen in
    // MakeResourceSet.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 (desc.storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
    if (!MakeImage(run, state, info, out.image)) {
        return false;
    }
    // With 3 levels and per_level set, three views cover levels 0, 1 and 2 with one level each.
    // Without it, a single view starts at level 0 and covers all three. All layers are in each
    // view.
    const u32 view_count = desc.per_level ? desc.levels : 1;
    for (u32 v = 0; v < view_count; ++v) {
        const VkImageSubresourceRange range{out.aspect, desc.per_level ? v : 0,
                                            desc.per_level ? 1 : desc.levels, 0, desc.layers};
        VkImageView view;
        if (!MakeView(run, out.image, view_type, format, range, view)) {
            return false;
        }
        out.views.push_back(view);
    }
    const std::size_t bytes = Lavapipe::ImageBytes(desc);
    if (!MakeHostBuffer(run, state, bytes,
                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        out.staging)) {
        return false;
    }
    // Data shorter than the image leaves the rest at the zeros MakeHostBuffer wrote, and data that
    // is too long is cut. Without data the image starts out as zeros.
    if (!desc.data.empty()) {
        std::memcpy(out.staging.mapped, desc.data.data(), std::min(bytes, desc.data.size()));
    }
    return true;
}

/// One copy region per level, between the packed contents and the image.
std::vector<VkBufferImageCopy> LevelCopies(const Lavapipe::Image& desc, VkImageAspectFlags aspect) {
    // Levels lie one after the other without gaps, and within a level its layers do. For a 4x4
    // image with one layer, 4-byte texels and 3 levels, the offsets are 0, 64 and 80 and the end
    // is 84, the same total as ImageBytes. Upload and read back both use this list, so the two
    // agree on the packing.
    std::vector<VkBufferImageCopy> copies;
    VkDeviceSize offset = 0;
    for (u32 level = 0; level < desc.levels; ++level) {
        VkBufferImageCopy copy{};
        copy.bufferOffset = offset;
        copy.imageSubresource = {aspect, level, 0, desc.layers};
        copy.imageExtent = {LevelExtent(desc.width, level), LevelExtent(desc.height, level),
                            LevelExtent(desc.depth, level)};
        copies.push_back(copy);
        offset += LevelTexels(desc, level) * desc.texel_size;
    }
    return copies;
}

// Moves all levels and layers of an image from one layout to another and orders the accesses
// around the change. The old layout must be the one the image is really in, or UNDEFINED when its
// contents may be dropped.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                  VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst,
                  VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src;
    barrier.dstAccessMask = dst;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // No queue family ownership changes hands, as all work runs on one queue.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

/// The descriptor set of a run: storage buffers at bindings 0.., then the images (an array
/// binding for per-level images), then the samplers.
struct ResourceSet {
    std::vector<RunImage> images;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // Stays null when there are no bindings at all; the draw and dispatch code tests for that
    // before binding it.
    VkDescriptorSet set = VK_NULL_HANDLE;
};

// Creates the images and samplers, then the set layout, the pool and the set, and finally writes
// the descriptors. Binding numbers follow from position alone: 2 buffers, one per-level image with
// 3 levels and one sampler give bindings 0 and 1, then 2 with three descriptors, then 3. Shaders
// must be written to this numbering.
bool MakeResourceSet(Run& run, const Lavapipe::State& state, std::span<const VkBuffer> buffers,
                     std::span<const Lavapipe::Image> image_descs,
                     std::span<const Lavapipe::Sampler> sampler_descs, VkShaderStageFlags stages,
                     ResourceSet& out) {
    VkDevice device = run.device;
    // Sized before the loop so that the images keep the indices of their descriptions; the upload,
    // read back and collecting steps pair them by index.
    out.images.resize(image_descs.size());
    for (std::size_t i = 0; i < image_descs.size(); ++i) {
        if (!MakeRunImage(run, state, image_descs[i], out.images[i])) {
            return false;
        }
    }
    std::vector<VkSampler> samplers;
    for (const Lavapipe::Sampler& desc : sampler_descs) {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        const VkFilter filter = desc.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        info.magFilter = filter;
        info.minFilter = filter;
        info.mipmapMode =
            desc.linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info.compareEnable = desc.compare ? VK_TRUE : VK_FALSE;
        // Has an effect only when compareEnable is set.
        info.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
        // No upper limit on the level of detail, so every mip level can be sampled. The zero of an
        // unset field would hold sampling at the first level.
        info.maxLod = VK_LOD_CLAMP_NONE;
        VkSampler sampler;
        if (!run.Ok(vkCreateSampler(device, &info, nullptr, &sampler), "vkCreateSampler")) {
            return false;
        }
        run.cleanup.Add([device, sampler] { vkDestroySampler(device, sampler, nullptr); });
        samplers.push_back(sampler);
    }

    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    std::vector<VkDescriptorPoolSize> sizes;
    // The next binding number is the count of bindings added so far, so the order of the three
    // loops below is what defines the numbering. Each binding also gets its own pool size entry;
    // entries of the same type add up.
    const auto add = [&](VkDescriptorType type, u32 count) {
        const u32 binding = static_cast<u32>(layout_bindings.size());
        layout_bindings.push_back({binding, type, count, stages, nullptr});
        sizes.push_back({type, count});
    };
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1);
    }
    for (std::size_t i = 0; i < out.images.size(); ++i) {
        add(image_descs[i].storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                   : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
            static_cast<u32>(out.images[i].views.size()));
    }
    for (std::size_t i = 0; i < samplers.size(); ++i) {
        add(VK_DESCRIPTOR_TYPE_SAMPLER, 1);
    }
    VkDescriptorSetLayoutCreateInfo layout_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = static_cast<u32>(layout_bindings.size());
    layout_info.pBindings = layout_bindings.data();
    if (!run.Ok(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &out.layout),
                "vkCreateDescriptorSetLayout")) {
        return false;
    }
    VkDescriptorSetLayout set_layout = out.layout;
    run.cleanup.Add(
        [device, set_layout] { vkDestroyDescriptorSetLayout(device, set_layout, nullptr); });
    // A set without bindings has nothing to allocate or write, and a pool for it would have no
    // sizes. The empty layout is kept for the pipeline layout.
    if (layout_bindings.empty()) {
        return true;
    }
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<u32>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkDescriptorPool pool;
    if (!run.Ok(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool),
                "vkCreateDescriptorPool")) {
        return false;
    }
    run.cleanup.Add([device, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_alloc.descriptorPool = pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &out.layout;
    if (!run.Ok(vkAllocateDescriptorSets(device, &set_alloc, &out.set),
                "vkAllocateDescriptorSets")) {
        return false;
    }
    // The write structures below only point to these info lists, so the lists must be complete
    // before the first write is built and must live until vkUpdateDescriptorSets has returned.
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    for (VkBuffer buffer : buffers) {
        buffer_infos.push_back({buffer, 0, VK_WHOLE_SIZE});
    }
    std::vector<std::vector<VkDescriptorImageInfo>> image_infos(out.images.size());
    for (std::size_t i = 0; i < out.images.size(); ++i) {
        // The layout named here must be the one UploadImages leaves the image in; both choose it
        // by the same storage flag.
        const VkImageLayout layout = image_descs[i].storage
                                         ? VK_IMAGE_LAYOUT_GENERAL
                                         : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        for (VkImageView view : out.images[i].views) {
            image_infos[i].push_back({VK_NULL_HANDLE, view, layout});
        }
    }
    std::vector<VkDescriptorImageInfo> sampler_infos;
    for (VkSampler sampler : samplers) {
        sampler_infos.push_back({sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
    }
    std::vector<VkWriteDescriptorSet> writes;
    for (u32 binding = 0; binding < layout_bindings.size(); ++binding) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = out.set;
        write.dstBinding = binding;
        write.descriptorCount = layout_bindings[binding].descriptorCount;
        write.descriptorType = layout_bindings[binding].descriptorType;
        // Turns the binding number back into an index of its list. With 2 buffers and 1 image,
        // binding 2 is image 0 and binding 3 is sampler 0.
        if (binding < buffers.size()) {
            write.pBufferInfo = &buffer_infos[binding];
        } else if (binding < buffers.size() + out.images.size()) {
            write.pImageInfo = image_infos[binding - buffers.size()].data();
        } else {
            write.pImageInfo = &sampler_infos[binding - buffers.size() - out.images.size()];
        }
        writes.push_back(write);
    }
    vkUpdateDescriptorSets(device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);
    return true;
}

/// Copies every image's contents in and leaves it in the layout its descriptor names.
void UploadImages(VkCommandBuffer cmd, std::span<const Lavapipe::Image> specs,
                  const ResourceSet& set, VkPipelineStageFlags used_by) {
    // Record this before the shaders run and outside of rendering, where copies and these layout
    // changes are not allowed.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const RunImage& image = set.images[i];
        // Starting from UNDEFINED drops the old contents, which costs nothing since the copy
        // writes every level and layer.
        ImageBarrier(cmd, image.image, image.aspect, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        const auto copies = LevelCopies(specs[i], image.aspect);
        vkCmdCopyBufferToImage(cmd, image.staging.buffer, image.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<u32>(copies.size()), copies.data());
        // Holds the stages in used_by back until the copy is complete. The stages passed by the
        // caller must therefore include the ones that read the image.
        ImageBarrier(cmd, image.image, image.aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     specs[i].storage ? VK_IMAGE_LAYOUT_GENERAL
                                      : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, used_by);
    }
}

/// Copies every storage image back to its staging buffer once the shaders are done.
void ReadBackImages(VkCommandBuffer cmd, std::span<const Lavapipe::Image> specs,
                    const ResourceSet& set, VkPipelineStageFlags written_by) {
    // Sampled images are skipped, as shaders cannot change them. Storage images move from GENERAL
    // to a copy source and stay there, so no shader may use them after this. The caller still has
    // to record a host barrier for the copies.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!specs[i].storage) {
            continue;
        }
        const RunImage& image = set.images[i];
        ImageBarrier(cmd, image.image, image.aspect, VK_IMAGE_LAYOUT_GENERAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT, written_by, VK_PIPELINE_STAGE_TRANSFER_BIT);
        const auto copies = LevelCopies(specs[i], image.aspect);
        vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               image.staging.buffer, static_cast<u32>(copies.size()),
                               copies.data());
    }
}

/// The storage images' contents after the run (empty for sampled images).
void CollectImages(Lavapipe::Result& result, std::span<const Lavapipe::Image> specs,
                   const ResourceSet& set) {
    // Call only after Submit has succeeded, while the staging memory is still mapped. Sampled
    // images get an empty entry, so that entry i always belongs to image i of the job.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].storage) {
            const auto* data = static_cast<const u8*>(set.images[i].staging.mapped);
            result.images.emplace_back(data, data + Lavapipe::ImageBytes(specs[i]));
        } else {
            result.images.emplace_back();
        }
    }
}

/// A compute pipeline of one module over the set layout, bound with the push block.
bool MakeComputePipeline(Run& run, std::span<const u32> spirv, VkDescriptorSetLayout set_layout,
                         VkPipelineLayout& layout, VkPipeline& pipeline) {
    // The module stays alive until the run ends, though the pipeline no longer needs it once
    // created; that leaves a single place for destruction.
    VkShaderModule module;
    if (!MakeShader(run, spirv, module) || !MakePipelineLayout(run, set_layout, layout)) {
        return false;
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    // The entry point of each module must be called "main", as it is in the shader from
    // TexelFetchShader.
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    if (!run.Ok(vkCreateComputePipelines(run.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                         &pipeline),
                "vkCreateComputePipelines")) {
        return false;
    }
    VkDevice device = run.device;
    VkPipeline made = pipeline;
    run.cleanup.Add([device, made] { vkDestroyPipeline(device, made, nullptr); });
    return true;
}

// Runs one dispatch with the input at binding 0, the output at binding 1, and images and samplers
// after them. The input is copied into mapped memory, address slots are patched there, then the
// commands are recorded, submitted and waited for. It leaves ok to Collect and reports its own
// failures through messages.
Lavapipe::Result ComputeRun(Lavapipe::State* state, const Lavapipe::Compute& job) {
    Run run{state->device};
    HostBuffer in, out;
    // The address usage is added only for jobs with address slots. MakeHostBuffer sees it and
    // allocates the memory to match.
    const VkBufferUsageFlags input_usage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
        (job.input_address_slots.empty() ? 0 : VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
    if (!MakeHostBuffer(run, *state, std::max<std::size_t>(job.input.size(), 16), input_usage,
                        in) ||
        !MakeHostBuffer(run, *state, std::max<std::size_t>(job.output_size, 16),
                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out)) {
        return std::move(run.result);
    }
    if (!job.input.empty()) {
        std::memcpy(in.mapped, job.input.data(), job.input.size());
    }
    // A slot is a byte position in the input whose 8 bytes hold an offset; adding the buffer's
    // address turns it into a pointer the shader can follow. With the buffer at 0x10000, a slot
    // holding 0x20 becomes 0x10020. A slot listed twice gets the address added twice.
    if (!job.input_address_slots.empty()) {
        VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        address_info.buffer = in.buffer;
        const u64 address = vkGetBufferDeviceAddress(state->device, &address_info);
        for (const std::size_t slot : job.input_address_slots) {
            // Checked against the real input and not the buffer padded to 16 bytes, so a job with
            // a wrong slot is reported and not run. For a 16-byte input the last valid slot is 8.
            if (slot + 8 > job.input.size()) {
                run.result.messages += "address slot past the input\n";
                return std::move(run.result);
            }
            u64 value;
            // Copied byte by byte because a slot need not be aligned for a 64-bit access.
            std::memcpy(&value, static_cast<u8*>(in.mapped) + slot, 8);
            value += address;
            std::memcpy(static_cast<u8*>(in.mapped) + slot, &value, 8);
        }
    }
    const VkBuffer buffers[] = {in.buffer, out.buffer};
    ResourceSet set;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    if (!MakeResourceSet(run, *state, buffers, job.images, job.samplers,
                         VK_SHADER_STAGE_COMPUTE_BIT, set) ||
        !MakeComputePipeline(run, job.spirv, set.layout, layout, pipeline)) {
        return std::move(run.result);
    }

    VkCommandBuffer cmd;
    if (!BeginCommands(run, state->queue_family, cmd)) {
        return std::move(run.result);
    }
    // The order of recording is the order of the data: upload, bind, push, dispatch, read back,
    // host barrier. Each barrier covers only what was recorded before it.
    UploadImages(cmd, job.images, set, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set.set, 0,
                            nullptr);
    PushBlock(cmd, layout, job.push);
    vkCmdDispatch(cmd, job.groups_x, 1, 1);
    ReadBackImages(cmd, job.images, set, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    // Two kinds of writes are read by the CPU: the output buffer written by the shader and the
    // staging buffers written by the copies. Both stages and both accesses are therefore named.
    HostReadBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    if (!Submit(run, state->queue, cmd)) {
        return std::move(run.result);
    }
    const auto* bytes = static_cast<const u8*>(out.mapped);
    // Only the size asked for is returned; padding up to the 16-byte minimum is left out.
    run.result.output.assign(bytes, bytes + job.output_size);
    CollectImages(run.result, job.images, set);
    return std::move(run.result);
}

/// Records one dispatch of the pipeline with the set, submits it and waits.
bool Dispatch(Run& run, Lavapipe::State* state, VkPipeline pipeline, VkPipelineLayout layout,
              VkDescriptorSet set, u32 groups_x, std::span<const u8> push) {
    VkCommandBuffer cmd;
    if (!BeginCommands(run, state->queue_family, cmd)) {
        return false;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // The set is null when a run has no buffers, and a null set must not be bound.
    if (set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                nullptr);
    }
    PushBlock(cmd, layout, push);
    vkCmdDispatch(cmd, groups_x, 1, 1);
    HostReadBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    return Submit(run, state->queue, cmd);
}

// Runs one dispatch over any number of storage buffers, bound by their index, and writes the
// results back into the caller's vectors. If a step fails before that, the vectors keep their old
// contents.
Lavapipe::Result BuffersRun(Lavapipe::State* state, std::span<const u32> spirv,
                            std::span<std::vector<u8>> contents, u32 groups_x,
                            std::span<const u8> push) {
    Run run{state->device};
    {
        std::vector<HostBuffer> host(contents.size());
        std::vector<VkBuffer> buffers;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            if (!MakeHostBuffer(run, *state, std::max<std::size_t>(contents[i].size(), 16),
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host[i])) {
                return std::move(run.result);
            }
            if (!contents[i].empty()) {
                std::memcpy(host[i].mapped, contents[i].data(), contents[i].size());
            }
            buffers.push_back(host[i].buffer);
        }
        ResourceSet set;
        VkPipelineLayout layout;
        VkPipeline pipeline;
        if (!MakeResourceSet(run, *state, buffers, {}, {}, VK_SHADER_STAGE_COMPUTE_BIT, set) ||
            !MakeComputePipeline(run, spirv, set.layout, layout, pipeline) ||
            !Dispatch(run, state, pipeline, layout, set.set, groups_x, push)) {
            return std::move(run.result);
        }
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto* bytes = static_cast<const u8*>(host[i].mapped);
            // The vectors keep their sizes; a shader's writes to the padding of a short buffer are
            // dropped.
            std::copy(bytes, bytes + contents[i].size(), contents[i].begin());
        }
        run.result.ok = true;
    }
    return std::move(run.result);
}

/// A shader that writes texel i of the texel buffer at binding 0 as four words to element i
/// of the storage buffer at binding 1, one workgroup per texel.
std::string TexelFetchShader(Lavapipe::TexelKind kind) {
    // The component type has to fit the format's numeric class: float for normalised and float
    // formats, unsigned or signed integer otherwise.
    const char* component = kind == Lavapipe::TexelKind::Float  ? "%f32"
                            : kind == Lavapipe::TexelKind::Uint ? "%u32"
                                                                : "%s32";
    // The type is put in at both places marked {0}, so the image's sampled type and the fetched
    // vector agree. The array stride of 16 is four 32-bit words, which is why TexelRun reserves
    // and reads 16 bytes per texel.
    return fmt::format(R"(
               OpCapability Shader
               OpCapability SampledBuffer
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main" %group %texels %out
               OpExecutionMode %main LocalSize 1 1 1
               OpDecorate %group BuiltIn WorkgroupId
               OpDecorate %texels DescriptorSet 0
               OpDecorate %texels Binding 0
               OpDecorate %array ArrayStride 16
               OpMemberDecorate %block 0 Offset 0
               OpDecorate %block Block
               OpDecorate %out DescriptorSet 0
               OpDecorate %out Binding 1
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
        %f32 = OpTypeFloat 32
        %u32 = OpTypeInt 32 0
        %s32 = OpTypeInt 32 1
      %u32x3 = OpTypeVector %u32 3
       %texel = OpTypeVector {0} 4
      %image = OpTypeImage {0} Buffer 0 0 0 1 Unknown
  %image_ptr = OpTypePointer UniformConstant %image
     %texels = OpVariable %image_ptr UniformConstant
      %array = OpTypeRuntimeArray %texel
      %block = OpTypeStruct %array
  %block_ptr = OpTypePointer StorageBuffer %block
        %out = OpVariable %block_ptr StorageBuffer
  %group_ptr = OpTypePointer Input %u32x3
      %group = OpVariable %group_ptr Input
  %texel_ptr = OpTypePointer StorageBuffer %texel
       %zero = OpConstant %u32 0
       %main = OpFunction %void None %fn
      %entry = OpLabel
         %id = OpLoad %u32x3 %group
          %i = OpCompositeExtract %u32 %id 0
          %t = OpLoad %image %texels
          %v = OpImageFetch %texel %t %i
          %p = OpAccessChain %texel_ptr %out %zero %i
               OpStore %p %v
               OpReturn
               OpFunctionEnd
)",
                       component);
}

// Reads count texels of a format through a uniform texel buffer and returns them as four words
// each, as the device decodes them. The descriptor set is built by hand because MakeResourceSet
// has no texel buffers. The count must be at least 1, since it sizes the output buffer.
Lavapipe::Result TexelRun(Lavapipe::State* state, u32 format, Lavapipe::TexelKind kind,
                          std::span<const u8> bytes, u32 count) {
    Run run{state->device};
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(state->physical, static_cast<VkFormat>(format),
                                        &properties);
    // Support for texel buffers varies by format. An unsupported one ends the run with a message
    // naming it, before any object is made.
    if ((properties.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) == 0) {
        run.result.messages = fmt::format("format {} cannot be read from texel buffers\n", format);
        return std::move(run.result);
    }
    VkDevice device = state->device;
    HostBuffer texels, out;
    if (!MakeHostBuffer(run, *state, std::max<std::size_t>(bytes.size(), 16),
                        VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, texels) ||
        !MakeHostBuffer(run, *state, std::size_t{count} * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        out)) {
        return std::move(run.result);
    }
    std::memcpy(texels.mapped, bytes.data(), bytes.size());
    VkBufferViewCreateInfo view_info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    view_info.buffer = texels.buffer;
    view_info.format = static_cast<VkFormat>(format);
    view_info.range = VK_WHOLE_SIZE;
    VkBufferView view;
    RUN_TRY(vkCreateBufferView(device, &view_info, nullptr, &view));
    run.cleanup.Add([device, view] { vkDestroyBufferView(device, view, nullptr); });

    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo layout_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = 2;
    layout_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout;
    RUN_TRY(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &set_layout));
    run.cleanup.Add(
        [device, set_layout] { vkDestroyDescriptorSetLayout(device, set_layout, nullptr); });
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    VkDescriptorPool pool;
    RUN_TRY(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool));
    run.cleanup.Add([device, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &set_layout;
    VkDescriptorSet set;
    RUN_TRY(vkAllocateDescriptorSets(device, &alloc, &set));
    const VkDescriptorBufferInfo out_info{out.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[2]{{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                   {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    writes[0].dstSet = set;
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    // A texel buffer is written through its view and not through a buffer info; the view carries
    // the format that decodes the bytes.
    writes[0].pTexelBufferView = &view;
    writes[1].dstSet = set;
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &out_info;
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    const std::vector<u32> spirv = AssembleSpirv(TexelFetchShader(kind));
    VkPipelineLayout layout;
    VkPipeline pipeline;
    if (spirv.empty() || !MakeComputePipeline(run, spirv, set_layout, layout, pipeline) ||
        !Dispatch(run, state, pipeline, layout, set, count, {})) {
        return std::move(run.result);
    }
    const auto* read = static_cast<const u8*>(out.mapped);
    run.result.output.assign(read, read + std::size_t{count} * 16);
    run.result.ok = true;
    return std::move(run.result);
}

// Draws one triangle or patch list into a new colour image and returns its pixels, the storage
// images and, if asked, the number of samples passed. The buffers, image, shaders and pipeline are
// all made before recording starts, so a failure there submits nothing. Rendering is dynamic: the
// pipeline is given the colour format instead of a render pass.
Lavapipe::Result DrawRun(Lavapipe::State* state, const Lavapipe::Draw& draw) {
    Run run{state->device};
    VkDevice device = state->device;
    // The control shader alone decides on tessellation; when it is present the evaluation shader
    // is used as well.
    const bool tessellated = !draw.tess_control.empty();
    const auto format = static_cast<VkFormat>(draw.color_format);
    const std::size_t image_bytes = std::size_t{draw.width} * draw.height * draw.texel_size;

    HostBuffer readback, storage;
    if (!MakeHostBuffer(run, *state, image_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback)) {
        return std::move(run.result);
    }
    std::vector<VkBuffer> buffers;
    // The buffer is bound only when there is data, and this shifts the numbering: with storage the
    // images start at binding 1, without it at binding 0.
    if (!draw.storage.empty()) {
        if (!MakeHostBuffer(run, *state, draw.storage.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                            storage)) {
            return std::move(run.result);
        }
        std::memcpy(storage.mapped, draw.storage.data(), draw.storage.size());
        buffers.push_back(storage.buffer);
    }

    VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = {draw.width, draw.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const VkImageSubresourceRange color_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImage image;
    VkImageView view;
    if (!MakeImage(run, *state, image_info, image) ||
        !MakeView(run, image, VK_IMAGE_VIEW_TYPE_2D, format, color_range, view)) {
        return std::move(run.result);
    }

    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // Compiles one stage and appends it. The module handle is a local, but the stage info holds a
    // copy of it and the module itself lives until cleanup.
    const auto add_stage = [&](std::span<const u32> code, VkShaderStageFlagBits stage) {
        VkShaderModule module;
        if (!MakeShader(run, code, module)) {
            return false;
        }
        VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage = stage;
        info.module = module;
        info.pName = "main";
        stages.push_back(info);
        return true;
    };
    // Vertex and fragment stages are always added, the others only when given. The first failure
    // stops the chain, with its message already in the result.
    if (!add_stage(draw.vertex, VK_SHADER_STAGE_VERTEX_BIT) ||
        !add_stage(draw.fragment, VK_SHADER_STAGE_FRAGMENT_BIT) ||
        (tessellated &&
         (!add_stage(draw.tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT) ||
          !add_stage(draw.tess_evaluation, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT))) ||
        (!draw.geometry.empty() && !add_stage(draw.geometry, VK_SHADER_STAGE_GEOMETRY_BIT))) {
        return std::move(run.result);
    }

    ResourceSet set;
    VkPipelineLayout layout;
    if (!MakeResourceSet(run, *state, buffers, draw.images, draw.samplers,
                         VK_SHADER_STAGE_ALL_GRAPHICS, set) ||
        !MakePipelineLayout(run, set.layout, layout)) {
        return std::move(run.result);
    }

    std::vector<HostBuffer> vertex_buffers(draw.vertex_buffers.size());
    std::vector<VkVertexInputBindingDescription> vertex_bindings;
    std::vector<VkVertexInputAttributeDescription> vertex_attributes;
    // The position of a vertex buffer in the job is its binding number; its attributes refer to
    // that number, and the bind call below uses the same order starting at 0.
    for (u32 b = 0; b < draw.vertex_buffers.size(); ++b) {
        const Lavapipe::VertexBuffer& source = draw.vertex_buffers[b];
        if (!MakeHostBuffer(run, *state, std::max<std::size_t>(source.data.size(), 16),
                            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertex_buffers[b])) {
            return std::move(run.result);
        }
        if (!source.data.empty()) {
            std::memcpy(vertex_buffers[b].mapped, source.data.data(), source.data.size());
        }
        vertex_bindings.push_back({b, source.stride, VK_VERTEX_INPUT_RATE_VERTEX});
        for (const Lavapipe::VertexAttribute& attribute : source.attributes) {
            vertex_attributes.push_back(
                {attribute.location, b, static_cast<VkFormat>(attribute.format), attribute.offset});
        }
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<u32>(vertex_bindings.size());
    vertex_input.pVertexBindingDescriptions = vertex_bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(vertex_attributes.size());
    vertex_input.pVertexAttributeDescriptions = vertex_attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology =
        tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineTessellationStateCreateInfo tessellation{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    tessellation.patchControlPoints = draw.patch_control_points;
    // The viewport covers the whole image with a positive height, so y = -1 in clip space (for w =
    // 1) is the top row, the first one in the output.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(draw.width),
                              static_cast<float>(draw.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
    VkPipelineViewportStateCreateInfo viewport_state{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling the winding of the triangles does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays off because the structure is zeroed, so the fragment output is stored as it
    // is. The write mask must be set by hand, as zero would write no channel at all.
    VkPipelineColorBlendAttachmentState blend_attachment{};
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    // Must equal the format of the view rendered to, which is made from the same variable.
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.pNext = &rendering;
    pipeline_info.stageCount = static_cast<u32>(stages.size());
    pipeline_info.pStages = stages.data();
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    // The tessellation state accompanies the patch topology chosen above; both hang on the same
    // flag.
    pipeline_info.pTessellationState = tessellated ? &tessellation : nullptr;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.layout = layout;
    VkPipeline pipeline;
    RUN_TRY(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                      &pipeline));
    run.cleanup.Add([device, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    VkQueryPool queries = VK_NULL_HANDLE;
    if (draw.count_samples) {
        VkQueryPoolCreateInfo query_info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        query_info.queryType = VK_QUERY_TYPE_OCCLUSION;
        query_info.queryCount = 1;
        RUN_TRY(vkCreateQueryPool(device, &query_info, nullptr, &queries));
        run.cleanup.Add([device, queries] { vkDestroyQueryPool(device, queries, nullptr); });
    }

    VkCommandBuffer cmd;
    if (!BeginCommands(run, state->queue_family, cmd)) {
        return std::move(run.result);
    }
    // A query must be reset before use, and the reset is not allowed inside rendering, so it is
    // recorded early.
    if (queries) {
        vkCmdResetQueryPool(cmd, queries, 0, 1);
    }
    UploadImages(cmd, draw.images, set,
                 VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The new image has no contents worth keeping, hence the undefined old layout and no source
    // access to wait for.
    VkImageMemoryBarrier to_target{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    to_target.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_target.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_target.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    to_target.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_target.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_target.image = image;
    to_target.subresourceRange = color_range;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &to_target);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear value is left at zero, so pixels that no triangle covers read back as zero.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering_info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering_info.renderArea = scissor;
    rendering_info.layerCount = 1;
    rendering_info.colorAttachmentCount = 1;
    rendering_info.pColorAttachments = &attachment;
    vkCmdBeginRendering(cmd, &rendering_info);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (set.set) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set.set, 0,
                                nullptr);
    }
    PushBlock(cmd, layout, draw.push);
    if (!vertex_buffers.empty()) {
        std::vector<VkBuffer> handles;
        for (const HostBuffer& buffer : vertex_buffers) {
            handles.push_back(buffer.buffer);
        }
        // Each buffer is read from its start; the bind call needs one offset per handle.
        const std::vector<VkDeviceSize> offsets(handles.size(), 0);
        vkCmdBindVertexBuffers(cmd, 0, static_cast<u32>(handles.size()), handles.data(),
                               offsets.data());
    }
    if (queries) {
        // Precise gives the exact number of samples. Without it the device may return any non-zero
        // value once a sample passes. Begin and end both lie inside the rendering, as a query may
        // not cross its edge.
        vkCmdBeginQuery(cmd, queries, 0, VK_QUERY_CONTROL_PRECISE_BIT);
    }
    vkCmdDraw(cmd, draw.vertex_count, 1, 0, 0);
    if (queries) {
        vkCmdEndQuery(cmd, queries, 0);
    }
    vkCmdEndRendering(cmd);
    // Starts as a copy of the first barrier to keep its image, range and queue fields; only the
    // accesses and layouts change.
    VkImageMemoryBarrier to_copy = to_target;
    to_copy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_copy);
    // The zero row length and image height mean tightly packed rows, which matches image_bytes: a
    // 16x8 image with 4-byte texels gives 512 bytes.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = image_info.extent;
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                           &copy);
    ReadBackImages(cmd, draw.images, set, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // All data for the CPU arrives by copies here, so the transfer stage alone is enough.
    HostReadBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    if (!Submit(run, state->queue, cmd)) {
        return std::move(run.result);
    }
    if (queries) {
        u64 passed = 0;
        // Read only after the fence wait. The flags ask for a 64-bit value to match the variable,
        // and for the call to wait until it is available.
        RUN_TRY(vkGetQueryPoolResults(device, queries, 0, 1, sizeof(passed), &passed,
                                      sizeof(passed),
                                      VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
        run.result.samples_passed = passed;
    }
    const auto* bytes = static_cast<const u8*>(readback.mapped);
    run.result.output.assign(bytes, bytes + image_bytes);
    CollectImages(run.result, draw.images, set);
    return std::move(run.result);
}

/// One 1x1 layer per colour, each cleared with its colour, copied out layer after layer.
Lavapipe::Result ClearRun(Lavapipe::State* state, u32 format, u32 texel_size,
                          std::span<const std::array<float, 4>> colours) {
    Run run{state->device};
    // Vulkan allows no image with zero layers, so an empty list ends here with an empty output.
    if (colours.empty()) {
        return std::move(run.result);
    }
    const u32 layers = static_cast<u32>(colours.size());
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = static_cast<VkFormat>(format);
    info.extent = {1, 1, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image;
    if (!MakeImage(run, *state, info, image)) {
        return std::move(run.result);
    }
    // One texel per layer: with 3 colours and 4-byte texels the output has 12 bytes, and colour i
    // starts at byte 4 * i.
    const std::size_t bytes = std::size_t{texel_size} * layers;
    HostBuffer readback;
    if (!MakeHostBuffer(run, *state, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback)) {
        return std::move(run.result);
    }
    VkCommandBuffer cmd;
    if (!BeginCommands(run, state->queue_family, cmd)) {
        return std::move(run.result);
    }
    ImageBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Each clear names a single layer by its range, so one image and one submit serve all colours.
    // The clears touch different layers and need no barrier between them.
    for (u32 layer = 0; layer < layers; ++layer) {
        VkClearColorValue value{};
        // The four floats are passed unchanged; the device converts them to the image format, and
        // that conversion is what the output shows.
        std::memcpy(value.float32, colours[layer].data(), sizeof(value.float32));
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
        vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    }
    ImageBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    copy.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                           &copy);
    HostReadBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    if (!Submit(run, state->queue, cmd)) {
        return std::move(run.result);
    }
    const auto* out = static_cast<const u8*>(readback.mapped);
    run.result.output.assign(out, out + bytes);
    return std::move(run.result);
}

/// Runs one job with the device's messages cleared first and added after every object of the
/// job is gone, so messages from their destruction count too.
template <typename Job>
Lavapipe::Result Collect(Lavapipe::State* state, Job&& job) {
    // The lock is held for the whole job because the queue and the message buffer are shared, and
    // messages could otherwise end up in another thread's result.
    std::scoped_lock guard{state->lock};
    state->messages.clear();
    // The job's local Run is destroyed before this call returns, so the messages read next include
    // those from its cleanup.
    Lavapipe::Result result = job();
    // This decides ok, whatever the job set: a single warning is enough to fail a run. It has to
    // come before the device's messages are appended, which keeps the job's own failure lines
    // first.
    result.ok = result.messages.empty() && state->messages.empty();
    result.messages += state->messages;
    return result;
}

} // namespace

Lavapipe::Result Lavapipe::RunCompute(std::span<const u32> spirv, std::span<const u8> input,
                                      std::size_t output_size, u32 groups_x,
                                      std::span<const u8> push) {
    // A short form for jobs with one input and one output; fields not set here keep the defaults
    // of Compute. The spans are not copied, so the caller's data must live until the call returns,
    // which it does as the run is synchronous.
    Compute job;
    job.spirv = spirv;
    job.input = input;
    job.output_size = output_size;
    job.groups_x = groups_x;
    job.push = push;
    return RunCompute(job);
}

Lavapipe::Result Lavapipe::RunCompute(const Compute& job) {
    return Collect(state.get(), [&] { return ComputeRun(state.get(), job); });
}

std::size_t Lavapipe::ImageBytes(const Image& image) {
    std::size_t texels = 0;
    // Adds up the levels as LevelCopies packs them, so this is both the size of the staging buffer
    // and of the contents returned. An image with 0 levels gives 0.
    for (u32 level = 0; level < image.levels; ++level) {
        texels += LevelTexels(image, level);
    }
    return texels * image.texel_size;
}

Lavapipe::Result Lavapipe::RunComputeBuffers(std::span<const u32> spirv,
                                             std::span<std::vector<u8>> buffers, u32 groups_x,
                                             std::span<const u8> push) {
    // The caller's vectors are changed in place, so they must not be touched by another thread
    // during the call.
    return Collect(state.get(),
                   [&] { return BuffersRun(state.get(), spirv, buffers, groups_x, push); });
}

Lavapipe::Result Lavapipe::RunTexelFetch(u32 format, TexelKind kind, std::span<const u8> bytes,
                                         u32 count) {
    return Collect(state.get(), [&] { return TexelRun(state.get(), format, kind, bytes, count); });
}

Lavapipe::Result Lavapipe::RunClear(u32 format, u32 texel_size,
                                    std::span<const std::array<float, 4>> colours) {
    return Collect(state.get(), [&] { return ClearRun(state.get(), format, texel_size, colours); });
}

Lavapipe::Result Lavapipe::RunDraw(const Draw& draw) {
    return Collect(state.get(), [&] { return DrawRun(state.get(), draw); });
}

} // namespace Test

#if defined(VANTOR_SANITIZED) && !defined(VANTOR_TSAN)
// The CPU driver keeps small allocations of its own past the end of the process; they are
// not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    // One rule per line: leaks whose stack passes through a library with such a name are not
    // reported. Other leaks, including those of the tests themselves, still are.
    return "leak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n";
}
#endif
