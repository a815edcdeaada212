/*
 * Runs the device info program named by VK_DEVICE_INFO as a child process and holds its output
 * against what vulkaninfo reports on the same machine. One test compares single values from the
 * text summary; the other works out, from vulkaninfo's JSON and the LiverpoolToVK format tables,
 * which format warnings are due and compares them with those printed. Both tests get their text
 * and exit status through RunCommand, and both skip instead of failing where vulkaninfo gives them
 * nothing to compare with.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "render/vulkan/vk_instance.h"

namespace {

// The command goes through the shell, and only its standard output is returned, so a caller that
// wants standard error too has to add 2>&1. The status is the raw wait status from pclose, which
// is 0 only after a normal exit with code 0; it is left untouched if popen fails.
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
    // The space after the key keeps a longer key with the same beginning from matching.
    const auto at = summary.find(key + " ");
    if (at == std::string::npos) {
        return {};
    }
    const auto eq = summary.find("= ", at);
    const auto end = summary.find('\n', eq);
    // Steps over the two characters of "= " and stops before the line break. In "deviceName =
    // ABC\n" eq is 11 and end is 16, so 3 characters are taken from position 13.
    return summary.substr(eq + 2, end - eq - 2);
}

TEST(VkDeviceInfo, AgreesWithTheSystemDeviceListing) {
    const std::string summary = RunCommand("vulkaninfo --summary 2>/dev/null");
    const std::string model = SummaryValue(summary, "deviceName");
    if (model.empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: vulkaninfo lists no Vulkan device";
    }
    // Starts as a failure, since RunCommand does not write it when the pipe cannot be opened.
    int status = -1;
    const std::string out = RunCommand(std::string(VK_DEVICE_INFO) + " --validation 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // The line breaks on both sides make this a whole-line match, so a printed name that merely
    // begins with the model fails.
    EXPECT_NE(out.find("\nGPU_Model: " + model + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nGPU_Vulkan_Version: " + SummaryValue(summary, "apiVersion") + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("GPU_Vendor: " + SummaryValue(summary, "driverName")), std::string::npos);
    EXPECT_NE(out.find("Enabled device extensions: VK_KHR_swapchain, VK_KHR_push_descriptor"),
              std::string::npos);
    EXPECT_NE(out.find("Present queue: "), std::string::npos);
    EXPECT_NE(out.find("VRAM budget: "), std::string::npos);
    // Validation messages carry identifiers that begin with "VUID-". The 2>&1 above brings in
    // those written to standard error as well.
    EXPECT_EQ(out.find("VUID-"), std::string::npos) << "validation messages:\n" << out;
}

// "VK_FORMAT_R8_UNORM" and "VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT" as the bindings spell them
// ("R8Unorm", "SampledImage"): the prefix and a "_BIT" suffix dropped, each word capitalised,
// with a letter after a digit kept upper case ("R8G8B8A8", "Bc6H").
std::string BindingsName(std::string name, const std::string& prefix) {
    if (name.rfind(prefix, 0) == 0) {
        name.erase(0, prefix.size());
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_BIT") == 0) {
        name.erase(name.size() - 4);
    }
    std::string out;
    // True when the next character is to stay as it is: at the start, after an underscore and
    // after a digit. "BC6H_UFLOAT" keeps B, lowers C, keeps H because of the 6, and keeps U
    // because of the underscore, giving "Bc6HUfloat".
    bool keep = true;
    for (const char c : name) {
        if (c == '_') {
            keep = true;
            continue;
        }
        // tolower and isdigit are undefined for negative values, which a plain char can hold.
        const auto u = static_cast<unsigned char>(c);
        out += keep ? c : static_cast<char>(std::tolower(u));
        keep = std::isdigit(u) != 0;
    }
    return out;
}

// The warning lines the device's format listing calls for: a table row whose format lacks
// some of the row's features (optimal tiling and buffer features together).
std::set<std::string> ExpectedFormatWarnings(const nlohmann::json& formats) {
    std::map<std::string, std::set<std::string>> features;
    for (const auto& [name, entry] : formats.items()) {
        auto& set = features[BindingsName(name, "VK_FORMAT_")];
        const auto& props = entry["VkFormatProperties3"];
        for (const char* list : {"optimalTilingFeatures", "bufferFeatures"}) {
            for (const auto& feature : props[list]) {
                set.insert(BindingsName(feature.get<std::string>(), "VK_FORMAT_FEATURE_2_"));
            }
        }
    }
    std::set<std::string> lines;
    const auto check = [&](const std::string& row, VkFormat format, VkFormatFeatureFlags2 need) {
        if (format == VK_FORMAT_UNDEFINED) {
            return;
        }
        const std::string name = vk::to_string(static_cast<vk::Format>(format));
        // A format the listing does not name gets an empty set here, so all the features its row
        // needs count as missing.
        const auto& have = features[name];
        VkFormatFeatureFlags2 missing = 0;
        // Goes bit by bit because the set holds the names of single features; the missing bits are
        // gathered again so that the warning can print them as one flags value.
        for (u32 bit = 0; bit < 64; ++bit) {
            const VkFormatFeatureFlags2 flag = 1ull << bit;
            if ((need & flag) &&
                !have.count(vk::to_string(static_cast<vk::FormatFeatureFlagBits2>(flag)))) {
                missing |= flag;
            }
        }
        if (missing != 0) {
            lines.insert(fmt::format("{} is not fully supported (vk_format={}, missing features={})",
                                     row, name, vk::to_string(vk::FormatFeatureFlags2(missing))));
        }
    };
    using namespace Render::Vk::LiverpoolToVK;
    for (const auto& row : surface_format_table) {
        check(fmt::format("Surface format data_format={}, number_format={}", row.data_format,
                          row.number_format),
              row.vk_format, row.required);
    }
    for (const auto& row : depth_format_table) {
        check(fmt::format("Depth format z_format={}, stencil_format={}", row.z_format,
                          row.stencil_format),
              row.vk_format, row.required);
    }
    return lines;
}

TEST(VkDeviceInfo, FormatWarningsAgreeWithTheSystemFormatListing) {
    // One file per process: test runs of other build trees may run this test at the same time.
    const std::string json_path =
        ::testing::TempDir() + fmt::format("vk_device_info_formats.{}.json", getpid());
    // Removes a leftover from an earlier process with the same id, so that a file which opens
    // below was written by this run.
    std::remove(json_path.c_str());
    int status = -1;
    RunCommand("vulkaninfo --json -o " + json_path + " >/dev/null 2>&1", &status);
    std::ifstream file{json_path};
    if (status != 0 || !file) {
        GTEST_SKIP() << "Vulkan tests skipped: vulkaninfo writes no device profile";
    }
    // The last argument turns parse exceptions off; malformed text gives a discarded value
    // instead, which the next line checks.
    const auto profile = nlohmann::json::parse(file, nullptr, false);
    ASSERT_FALSE(profile.is_discarded());
    const auto& formats = profile["capabilities"]["device"]["formats"];
    ASSERT_TRUE(formats.is_object() && !formats.empty());
    const std::set<std::string> expected = ExpectedFormatWarnings(formats);

    const std::string out = RunCommand(std::string(VK_DEVICE_INFO) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> printed;
    std::istringstream lines{out};
    for (std::string line; std::getline(lines, line);) {
        // npos is the largest value, so the minimum picks whichever prefix the line contains and
        // is npos only when it has neither.
        const auto at = std::min(line.find("Surface format "), line.find("Depth format "));
        const auto end = line.find(") (", at); // the source position follows
        if (at != std::string::npos && line.find("is not fully supported", at) != std::string::npos) {
            // Cuts away any log prefix before the warning and the source position after it, but
            // keeps the closing parenthesis, so the text has the form built in
            // ExpectedFormatWarnings.
            printed.insert(line.substr(at, end == std::string::npos ? end : end + 1 - at));
        }
    }
    // Comparing sets ignores order and repeats, but fails for a missing warning as well as for an
    // extra one.
    EXPECT_EQ(printed, expected);
    std::remove(json_path.c_str());
}

} // namespace
