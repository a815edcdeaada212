/*
 * Checks the decisions made before a Vulkan device exists: which GPU, how much video memory to
 * budget, which queues, which extensions and which instance layers. The tests hand plain records,
 * name lists and feature answers to the choosing functions, so no test here makes an instance or a
 * device. Most are tables whose rows change a few inputs and state the expected result. Where a
 * choice is also reported, the test reads the captured log as well, so the wording of those
 * messages is part of what is checked. Tests that depend on environment switches must clear the
 * switch cache after setting them and again at the end.
 */
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/throw_scope.h"
#include "render/vulkan/vk_instance.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

namespace Render::Vk {
namespace {

// The 64-bit literal matters: the 64 GiB heap in the ranking table would overflow 32-bit
// arithmetic.
constexpr u64 GiB = 1ull << 30;
constexpr u32 V12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr u32 V13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// The rules are strict tiers, not a score: a larger heap counts only between devices equal in
// version and type. A 1.3 integrated GPU with 1 GiB therefore beats a 1.2 discrete one with 16
// GiB.
TEST(DeviceRanking, ChoosesByVersionThenTypeThenHeap) {
    struct Case {
        const char* what;
        std::vector<RankingRecord> records;
        // Expected return value of ChooseDevice. In every row the last number of a record equals
        // its position in the list, so the two can be read as the same index.
        std::size_t chosen;
    };
    // The first two rows hold the same pair in both orders, so a result that merely follows list
    // order fails one of them.
    const std::vector<Case> cases = {
        {"discrete beats integrated, integrated first",
         {{V13, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 16 * GiB, 0},
          {V13, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4 * GiB, 1}},
         1},
        {"discrete beats integrated, discrete first",
         {{V13, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4 * GiB, 0},
          {V13, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 16 * GiB, 1}},
         0},
        {"Vulkan 1.3 beats a 1.2 discrete GPU",
         {{V12, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 16 * GiB, 0},
          {V13, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 1 * GiB, 1}},
         1},
        {"two discrete: larger local heap",
         {{V13, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4 * GiB, 0},
          {V13, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB, 1}},
         1},
        {"a CPU device comes after a virtual GPU with no heap",
         {{V13, VK_PHYSICAL_DEVICE_TYPE_CPU, 64 * GiB, 0},
          {V13, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 0, 1}},
         1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseDevice(c.records), c.chosen) << c.what;
    }
}

TEST(DeviceRanking, BudgetAndDriverVersionText) {
    // The three discrete results fit a cut of one eighth of the heap, capped at 1 GiB: 8 GiB loses
    // 1, 4 GiB loses one half, and 16 GiB would lose 2 but loses 1.
    EXPECT_EQ(ComputeVramBudget(false, 8 * GiB, 0), 7 * GiB);
    EXPECT_EQ(ComputeVramBudget(false, 4 * GiB, 0), 3 * GiB + GiB / 2);
    EXPECT_EQ(ComputeVramBudget(false, 16 * GiB, 0), 15 * GiB); // the cut is at most 1 GiB
    EXPECT_EQ(ComputeVramBudget(true, 9 * GiB, 0), 2 * GiB);    // floor for integrated GPUs
    EXPECT_EQ(ComputeVramBudget(true, 20 * GiB, 2 * GiB), 10 * GiB);

    // The same 32-bit number is split differently per driver. This one packs four parts in 10, 8,
    // 8 and 6 bits, the Intel Windows one below has two parts split at bit 14, and the Mesa one
    // uses Vulkan's standard major, minor and patch layout.
    const u32 v = (535u << 22) | (98u << 14) | (1u << 6) | 2u;
    EXPECT_EQ(DriverVersionText(VK_DRIVER_ID_NVIDIA_PROPRIETARY, v), "535.98.1.2");
    EXPECT_EQ(DriverVersionText(VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, (101u << 14) | 4032u),
              "101.4032");
    EXPECT_EQ(DriverVersionText(VK_DRIVER_ID_MESA_LLVMPIPE, VK_MAKE_VERSION(22, 3, 6)), "22.3.6");
}

TEST(DeviceQueues, FamilyChoiceAndSharing) {
    // The entries are value-initialised, so the queue counts stay zero and only the flags tell the
    // families apart.
    std::vector<VkQueueFamilyProperties> families(3);
    families[0].queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    families[1].queueFlags = VK_QUEUE_TRANSFER_BIT;
    families[2].queueFlags = VK_QUEUE_GRAPHICS_BIT;
    // Families 0 and 2 both offer graphics and 2 is expected, so taking the first match would fail
    // here.
    EXPECT_EQ(PickGraphicsFamily(families), 2);
    // With no graphics bit left in any family the answer is -1, so callers need a signed result
    // and must test it before using it as an index.
    families[0].queueFlags = families[2].queueFlags = VK_QUEUE_COMPUTE_BIT;
    EXPECT_EQ(PickGraphicsFamily(families), -1);

    struct Case {
        u32 n, streamline;
        bool fsr3;
        u32 own, s, f, first, requested;
    };
    // Each group of extra queues is granted whole or not at all. With 16 queues, 3 own, 2
    // Streamline and 3 FSR 3 queues give 8, and FSR 3 starts at index 3 + 2 = 5. With 12 and 7
    // asked for, 3 + 7 = 10 fits but 3 more would make 13, so FSR 3 gets none and its first index
    // is 0. In the last row 3 + 10 = 13 fits the family but not the limit of 12, so the 10 are
    // dropped.
    const Case cases[] = {
        {1, 0, false, 1, 0, 0, 0, 1},   {16, 2, true, 3, 2, 3, 5, 8},
        {4, 2, true, 3, 0, 0, 0, 3},    {12, 7, true, 3, 7, 0, 0, 10},
        {12, 9, false, 3, 9, 0, 0, 12}, {13, 10, false, 3, 0, 0, 0, 3},
    };
    for (const auto& c : cases) {
        const auto plan = PlanQueues(c.n, c.streamline, c.fsr3);
        EXPECT_EQ(plan.own, c.own) << c.n;
        EXPECT_EQ(plan.streamline, c.s) << c.n;
        EXPECT_EQ(plan.fsr3, c.f) << c.n;
        EXPECT_EQ(plan.fsr3_first_index, c.first) << c.n;
        EXPECT_EQ(plan.requested, c.requested) << c.n;
        EXPECT_LE(plan.requested, 12u);
    }
    ::Test::LogCapture log;
    // Called only for its message: 3 own queues plus 2 exceed the family's 4.
    PlanQueues(4, 2, false);
    EXPECT_TRUE(log.Contains("DLSS: 2 more queues don't fit the family's 4"));
}

// The least a device must offer. Order matters to the callers: one test erases the second entry by
// position, and another compares the enabled list with this one element by element.
std::vector<std::string> BaseExtensions() {
    return {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_vertex_attribute_divisor",
            "VK_EXT_robustness2"};
}

// Answers yes to the three robustness features and leaves every other query at its default, so a
// test switches on just the optional features it needs.
ExtensionQueries Robust() {
    ExtensionQueries q;
    q.robust_buffer_access2 = q.robust_image_access2 = q.null_descriptor = true;
    return q;
}

bool Has(const ExtensionDecision& d, std::string_view name) {
    return std::find(d.enabled.begin(), d.enabled.end(), name) != d.enabled.end();
}

TEST(DeviceExtensions, RequiredExtensionsAndFeaturesStop) {
    {
        // Turns a failed assertion into an exception for this block, so the stop can be caught and
        // its message read instead of ending the test program.
        TestCommon::ThrowOnAssertScope throwing;
        auto missing = BaseExtensions();
        // Removes VK_KHR_push_descriptor, the name the message must contain.
        missing.erase(missing.begin() + 1);
        try {
            DecideExtensions(missing, Robust());
            ADD_FAILURE() << "no stop";
        } catch (const Common::AssertFailure& f) {
            EXPECT_NE(
                f.Message().find("Required Vulkan extension unavailable: VK_KHR_push_descriptor"),
                std::string::npos);
        }
        // The extension list is complete this time, so only the missing feature can cause the
        // stop.
        auto q = Robust();
        q.null_descriptor = false;
        try {
            DecideExtensions(BaseExtensions(), q);
            ADD_FAILURE() << "no stop";
        } catch (const Common::AssertFailure& f) {
            EXPECT_NE(f.Message().find("Required Vulkan feature unavailable: nullDescriptor"),
                      std::string::npos);
        }
    }
    const auto d = DecideExtensions(BaseExtensions(), Robust());
    EXPECT_EQ(d.enabled, BaseExtensions());
}

// FSR's extensions follow what the device offers and answers, FP8 only with cooperative
// matrices, and the log line says what was found.
TEST(DeviceExtensions, FsrTakesCooperativeMatricesThenFp8) {
    const std::string matrix = CooperativeMatrixExtensionName, fp8 = ShaderFloat8ExtensionName;
    struct Case {
        const char* what;
        std::vector<std::string> offered;
        CooperativeFeatureQueries answers;
        std::size_t names_before;
        bool matrices, float8;
    };
    // The rows with 64 and 63 names pin the limit of the enabled list at 64: from 64 nothing is
    // added, and from 63 the matrices take the last place and FP8 is left out. The third row shows
    // that FP8 falls with the matrices even when its own answers are yes.
    const Case cases[] = {
        {"both", {matrix, fp8}, {true, true, true}, 4, true, true},
        {"neither offered", {}, {true, true, true}, 4, false, false},
        {"matrices without the feature", {matrix, fp8}, {false, true, true}, 4, false, false},
        {"FP8 without matrices in FP8", {matrix, fp8}, {true, true, false}, 4, true, false},
        {"FP8 not offered", {matrix}, {true, true, true}, 4, true, false},
        {"no room for matrices", {matrix, fp8}, {true, true, true}, 64, false, false},
        {"room for matrices only", {matrix, fp8}, {true, true, true}, 63, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::Test::LogCapture log;
        std::vector<std::string> available = BaseExtensions();
        available.insert(available.end(), c.offered.begin(), c.offered.end());
        // Placeholder names set only how full the list is before the call.
        std::vector<std::string> enabled(c.names_before, "VK_KHR_other");
        const auto got = AddFsrExtensions(available, c.answers, enabled);
        EXPECT_EQ(got.cooperative_matrices, c.matrices);
        EXPECT_EQ(got.fp8, c.float8);
        std::vector<std::string> expect(c.names_before, "VK_KHR_other");
        if (c.matrices) {
            expect.push_back(matrix);
        }
        if (c.float8) {
            expect.push_back(fp8);
        }
        EXPECT_EQ(enabled, expect);
        const auto text = [](bool on) { return on ? "on" : "not on this GPU"; };
        EXPECT_TRUE(log.Contains(fmt::format(
            "FSR: cooperative matrices {}, FP8 {} (FSR 4 needs the first)", text(c.matrices),
            text(c.float8))));
    }
}

TEST(DeviceExtensions, SwitchesAndExclusions) {
    auto all = BaseExtensions();
    for (const char* name :
         {"VK_EXT_attachment_feedback_loop_layout", "VK_AMD_shader_explicit_vertex_parameter",
          "VK_KHR_fragment_shader_barycentric", "VK_EXT_primitive_topology_list_restart",
          "VK_EXT_multi_draw", "VK_NV_device_diagnostic_checkpoints", "VK_EXT_device_fault",
          "VK_EXT_memory_budget"}) {
        all.emplace_back(name);
    }
    {
        ::Test::ScopedEnv alone{"VANTOR_FEEDBACK_LAYOUT_ALONE", std::nullopt};
        ::Test::ScopedEnv draw{"VANTOR_MULTI_DRAW", std::nullopt};
        ::Test::ScopedEnv diag{"VANTOR_GPU_DIAG", std::nullopt};
        // Switch values are cached, so without this the decision could use values read before the
        // variables above were changed.
        Common::ClearEnvSwitchCache();
        ::Test::LogCapture log;
        auto q = Robust();
        q.multi_draw = true;
        const auto d = DecideExtensions(all, q);
        EXPECT_TRUE(d.flags.attachment_feedback_loop_layout);
        EXPECT_TRUE(
            log.Contains("Attachment feedback loop layout: on, in every graphics pipeline"));
        EXPECT_TRUE(d.flags.amd_shader_explicit_vertex_parameter);
        // The device offers both barycentric extensions, and the AMD one excludes the KHR one.
        EXPECT_FALSE(d.flags.fragment_shader_barycentric);
        EXPECT_FALSE(Has(d, "VK_KHR_fragment_shader_barycentric"));
        EXPECT_TRUE(d.flags.list_restart);
        EXPECT_TRUE(d.flags.multi_draw);
        EXPECT_FALSE(d.flags.gpu_checkpoints); // only with the diagnostic switch
        EXPECT_FALSE(d.flags.device_fault);    // the feature query said no
        // This extension is not offered either, yet its absence is not logged while the diagnostic
        // switch is unset, unlike the depth clip one below.
        EXPECT_FALSE(log.Contains("Extension VK_EXT_device_address_binding_report unavailable."));
        EXPECT_TRUE(log.Contains("Extension VK_EXT_depth_clip_control unavailable."));
        EXPECT_TRUE(d.flags.memory_budget);
        // Each missing extension at Info, one warning with how many.
        std::vector<std::string> warnings;
        for (const auto& line : log.Lines()) {
            if (line.level >= Common::Log::Level::Warning) {
                warnings.push_back(line.text);
            }
        }
        // The full stop in the pattern keeps the summary warning out of the count, which must
        // equal the number that warning quotes.
        const std::size_t missing = log.Count(" unavailable.");
        EXPECT_GT(missing, 10u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(
            warnings[0].find(fmt::format("{} optional device extensions unavailable", missing)),
            std::string::npos)
            << warnings[0];
    }
    {
        ::Test::ScopedEnv alone{"VANTOR_FEEDBACK_LAYOUT_ALONE", "0"};
        ::Test::ScopedEnv draw{"VANTOR_MULTI_DRAW", "0"};
        ::Test::ScopedEnv diag{"VANTOR_GPU_DIAG", "1"};
        Common::ClearEnvSwitchCache();
        ::Test::LogCapture log;
        auto q = Robust();
        q.multi_draw = q.device_fault = true;
        q.driver_id = static_cast<VkDriverId>(28);
        const auto d = DecideExtensions(all, q);
        EXPECT_FALSE(d.flags.attachment_feedback_loop_layout);
        EXPECT_FALSE(Has(d, "VK_EXT_attachment_feedback_loop_layout"));
        EXPECT_TRUE(log.Contains("Attachment feedback loop layout: off"));
        // Still offered, as in the first block where it was enabled, and no switch set here names
        // it; the driver id is among the inputs that changed.
        EXPECT_FALSE(d.flags.list_restart);
        EXPECT_FALSE(Has(d, "VK_EXT_primitive_topology_list_restart"));
        // The extension is offered and the feature query says yes, so the switch alone turns it
        // off.
        EXPECT_FALSE(d.flags.multi_draw);
        EXPECT_TRUE(d.flags.gpu_checkpoints);
        EXPECT_TRUE(d.flags.device_fault);
    }
    // Values cached while the scoped variables were set would otherwise carry over into later
    // tests in the same process.
    Common::ClearEnvSwitchCache();
}

TEST(InstanceChoice, LayersAndExtensions) {
    ::Test::LogCapture log;
    const std::vector<std::string> layers = {"VK_LAYER_MESA_device_select"};
    EXPECT_TRUE(ChooseInstanceLayers(layers, true, false).empty());
    EXPECT_TRUE(log.Contains("Requested layer VK_LAYER_KHRONOS_validation is not available"));
    const std::vector<std::string> both = {"VK_LAYER_LUNARG_crash_diagnostic",
                                           "VK_LAYER_KHRONOS_validation"};
    // The result has validation first although the available list has it second, so the order does
    // not come from the driver's list.
    EXPECT_EQ(ChooseInstanceLayers(both, true, true),
              (std::vector<std::string>{"VK_LAYER_KHRONOS_validation",
                                        "VK_LAYER_LUNARG_crash_diagnostic"}));
    EXPECT_TRUE(ChooseInstanceLayers({}, true, true).empty());

    const std::vector<std::string> exts = {"VK_KHR_surface", "VK_KHR_xlib_surface",
                                           "VK_EXT_debug_utils"};
    // Headless: no window-system extension, but the generic surface one that the device's
    // swapchain extension depends on.
    EXPECT_EQ(ChooseInstanceExtensions(exts, WindowSystem::Headless, {}, false),
              (std::vector<std::string>{"VK_KHR_surface", "VK_EXT_debug_utils"}));
    const std::vector<std::string> window = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    EXPECT_EQ(
        ChooseInstanceExtensions(exts, WindowSystem::Sdl, window, true),
        (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils"}));
    EXPECT_TRUE(
        log.Contains("Candidate instance extension VK_EXT_swapchain_colorspace is not available"));
    // With nothing available even the names the window asks for are left out, and the call returns
    // an empty list rather than stopping.
    EXPECT_TRUE(ChooseInstanceExtensions({}, WindowSystem::Sdl, window, false).empty());
}

} // namespace
} // namespace Render::Vk
