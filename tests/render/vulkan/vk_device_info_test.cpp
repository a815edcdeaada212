#include <array>
#include <cstdio>
#include <string>
#include <gtest/gtest.h>

namespace {

std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> chunk;
    std::size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        out.append(chunk.data(), n);
    }
    const int rc = pclose(pipe);
    if (status) {
        *status = rc;
    }
    return out;
}

// The value after "key = " in vulkaninfo's summary, for its first device.
std::string SummaryValue(const std::string& summary, const std::string& key) {
    const auto at = summary.find(key + " ");
    if (at == std::string::npos) {
        return {};
    }
    const auto eq = summary.find("= ", at);
    const auto end = summary.find('\n', eq);
    return summary.substr(eq + 2, end - eq - 2);
}

TEST(VkDeviceInfo, AgreesWithTheSystemDeviceListing) {
    const std::string summary = RunCommand("vulkaninfo --summary 2>/dev/null");
    const std::string model = SummaryValue(summary, "deviceName");
    if (model.empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: vulkaninfo lists no Vulkan device";
    }
    int status = -1;
    const std::string out = RunCommand(std::string(VK_DEVICE_INFO) + " --validation 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\nGPU_Model: " + model + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nGPU_Vulkan_Version: " + SummaryValue(summary, "apiVersion") + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("GPU_Vendor: " + SummaryValue(summary, "driverName")), std::string::npos);
    EXPECT_NE(out.find("Enabled device extensions: VK_KHR_swapchain, VK_KHR_push_descriptor"),
              std::string::npos);
    EXPECT_NE(out.find("Present queue: "), std::string::npos);
    EXPECT_NE(out.find("VRAM budget: "), std::string::npos);
    EXPECT_EQ(out.find("VUID-"), std::string::npos) << "validation messages:\n" << out;
}

} // namespace
