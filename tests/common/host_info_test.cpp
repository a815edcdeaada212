// The host lines of the run's log from the host's information files.
#include "common/host/host_info.h"
#include <gtest/gtest.h>

namespace {

TEST(HostInfo, ProcessorPackagesFromCpuInfo) {
    // Two packages of two cores with two threads each; the blocks of one package repeat it.
    std::string text;
    for (int cpu = 0; cpu < 8; ++cpu) {
        text += "processor\t: " + std::to_string(cpu) + "\n";
        text += std::string{"model name\t: "} + (cpu < 4 ? "Alpha 9000" : "Beta 3") + "\n";
        text += "physical id\t: " + std::to_string(cpu / 4) + "\n";
        text += "siblings\t: 4\ncpu cores\t: 2\n\n";
    }
    const auto packages = Common::Host::ParseCpuInfo(text);
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].model, "Alpha 9000");
    EXPECT_EQ(packages[0].physical_cores, 2u);
    EXPECT_EQ(packages[0].logical_cores, 4u);
    EXPECT_EQ(packages[1].model, "Beta 3");
    // A file without a package id (some virtual machines) is one package.
    EXPECT_EQ(Common::Host::ParseCpuInfo("model name : X\nsiblings : 2\n\nmodel name : X\n").size(),
              1u);
    EXPECT_TRUE(Common::Host::ParseCpuInfo("").empty());
}

TEST(HostInfo, SystemNameAndMemory) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME='Other'\n", "Other"},
        {"ID=x\n", "Linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Host::ParseOsName(c.text), c.name);
    }
    EXPECT_EQ(Common::Host::ParseTotalMemory("MemFree: 1 kB\nMemTotal:   16384 kB\n"),
              16384u * 1024);
    EXPECT_EQ(Common::Host::ParseTotalMemory("MemFree: 1 kB\n"), 0u);
}

} // namespace
